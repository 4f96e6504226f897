# CPack: Debian packages (cpack -G DEB in a build folder), one per install
# component, split as Debian splits a library and its users:
#
#   libhostkit0              the stand-in host's library (SONAME
#                            libhostkit.so.0) with its shlibs file and an
#                            ldconfig trigger
#   psdfilter-module         the filter module in its module folder (it is
#                            loaded, not linked)
#   psdfilter                the command-line tool and its man page
#   psdfilter-dev            the host headers, the library's unversioned link,
#                            the CMake and pkg-config files, the host guide
#   psdfilter-pixbuf-loader  the gdk-pixbuf loader (when built)
#   python3-psdfilter        the Python module (when built)
#
# The binaries are stripped, their debug symbols in a -dbgsym package each;
# every package has the copyright file and the changelog in its documentation
# folder. packaging/make-debian-packages builds them and runs lintian
# (scripts/test-cross, stage consumer). Included after every folder that
# installs something, so that the hosts built are known here.

# The one place of the maintainer: the Maintainer field of every package,
# the changelog's trailer and the copyright file's contact.
set(PSD_PACKAGE_MAINTAINER "psdfilter developers <psdfilter@users.noreply.invalid>"
    CACHE STRING "The maintainer of the Debian packages: NAME <ADDRESS>")
set(PSD_PACKAGE_DATE "Thu, 24 Dec 2026 19:00:00 +0000"
    CACHE STRING "The date of the release in the Debian changelog (RFC 5322)")

# The changelog of a native package, compressed; the copyright file.
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/copyright.in ${PROJECT_BINARY_DIR}/packaging/copyright @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/changelog.gz
  COMMAND gzip -9 -n -c ${PROJECT_BINARY_DIR}/packaging/changelog > ${PROJECT_BINARY_DIR}/changelog.gz
  DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog VERBATIM)
add_custom_target(psdfilter_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/changelog.gz)

# component  package name
set(PSD_DEB_PACKAGES
  hostkit libhostkit0
  module psdfilter-module
  development psdfilter-dev)
if(TARGET psdfilter_tool)
  list(APPEND PSD_DEB_PACKAGES tool psdfilter)
endif()
if(TARGET pixbufloader_psd)
  list(APPEND PSD_DEB_PACKAGES gdk-pixbuf psdfilter-pixbuf-loader)
endif()
if(TARGET _psdfilter)
  list(APPEND PSD_DEB_PACKAGES python python3-psdfilter)
endif()

set(CPACK_COMPONENTS_ALL)
set(version ${PROJECT_VERSION})
while(PSD_DEB_PACKAGES)
  list(POP_FRONT PSD_DEB_PACKAGES component package)
  string(TOUPPER ${component} upper)
  list(APPEND CPACK_COMPONENTS_ALL ${component})
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package})
  set(CPACK_DEBIAN_${upper}_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_${upper}_DEBUGINFO_PACKAGE ON)
  install(FILES ${PROJECT_BINARY_DIR}/changelog.gz ${PROJECT_BINARY_DIR}/packaging/copyright
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endwhile()

set(CPACK_DEBIAN_HOSTKIT_DESCRIPTION "stand-in host services for the PSD filter module
The library that provides the PSD filter module's host services: files
(also in-memory files), memory with accounting, bitmaps with depth
conversion and bitmap lists, and CMYK and Lab colour conversion.")
set(CPACK_DEBIAN_HOSTKIT_PACKAGE_SECTION libs)
# ldconfig runs through its trigger (CPack's own maintainer scripts calling
# it are left out by packaging/make-debian-packages).
set(CPACK_DEBIAN_HOSTKIT_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/triggers)

set(CPACK_DEBIAN_MODULE_DESCRIPTION "PSD file-format filter module
A file-format filter module that probes, loads and saves Photoshop
document (PSD) images: composites and layers, 1 to 16 bits per channel,
RAW, RLE and ZIP channel data. Host programs load it from its module
folder (pkg-config variable moduledir) and give it their file, memory,
bitmap and colour services.")
set(CPACK_DEBIAN_MODULE_PACKAGE_DEPENDS "libhostkit0 (= ${version})")

set(CPACK_DEBIAN_TOOL_DESCRIPTION "convert PSD images from the command line
The psdfilter command prints what a Photoshop document (PSD) holds,
converts its composite or its layers to PNG or PAM, and saves PNG, JPEG,
TIFF, PNM and PAM pictures as PSD files, through the PSD filter module.")
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "psdfilter-module (= ${version}), libhostkit0 (= ${version})")

set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "PSD filter module - development files
The headers of the host interface (records and services the module
calls) and of the stand-in host's library, its unversioned link, the
CMake package and the pkg-config file, and the guide for host authors.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libhostkit0 (= ${version}), psdfilter-module (= ${version})")

set(CPACK_DEBIAN_GDK-PIXBUF_DESCRIPTION "gdk-pixbuf loader for PSD images
A gdk-pixbuf loader module, so that GNOME image viewers and thumbnailers
open Photoshop documents (PSD and PSB composites) through the PSD filter
module.")
set(CPACK_DEBIAN_GDK-PIXBUF_PACKAGE_DEPENDS "psdfilter-module (= ${version}), libhostkit0 (= ${version})")

set(CPACK_DEBIAN_PYTHON_DESCRIPTION "Python module for PSD images
The psdfilter Python module loads Photoshop documents (PSD) and their
layers as numpy arrays and saves arrays as PSD files, through the PSD
filter module; psdfilter.batch converts whole folder trees.")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
  "python3, python3-numpy, psdfilter-module (= ${version}), libhostkit0 (= ${version})")

set(CPACK_PACKAGE_NAME psdfilter)
set(CPACK_PACKAGE_VENDOR "psdfilter developers")
set(CPACK_PACKAGE_CONTACT "${PSD_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PSD_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_INSTALL_DIRECTORY psdfilter)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The debug-info step splits the symbols off and strips the binaries itself.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
# Dependencies on the system's libraries from dpkg-shlibdeps; those among
# our own packages are the Depends above.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# Our own libraries are found in the build folder.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  ${PROJECT_BINARY_DIR} ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
