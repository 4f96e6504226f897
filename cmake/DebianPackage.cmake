# CPack: one Debian package (cpack -G DEB in a build folder) with the tool,
# the module, the stand-in host's library (SONAME libhostkit.so.0, with its
# shlibs file and ldconfig trigger), the headers and the hosts that were
# built; the binaries stripped, their debug symbols in a -dbgsym package;
# copyright and changelog in the documentation folder. lintian checks it
# (scripts/test-cross, stage consumer). Included after every folder that
# installs something, so that the hosts built are known here.
set(PSD_PACKAGE_MAINTAINER "Seed 75f5880c maintainers <maintainers@users.noreply.c-seed-75f5880c.example>"
    CACHE STRING "The Maintainer field of the Debian package")

# The changelog of a native package, compressed; the copyright file as is.
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/changelog.gz
  COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/packaging/debian/changelog > ${PROJECT_BINARY_DIR}/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog VERBATIM)
add_custom_target(psdfilter_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/changelog.gz ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)

set(CPACK_PACKAGE_NAME psdfilter)
set(CPACK_PACKAGE_VENDOR "psdfilter developers")
set(CPACK_PACKAGE_CONTACT "${PSD_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PSD_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "PSD image filter module with a command-line tool and host libraries")
# The extended description; CPack puts the summary above it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "A file-format filter module that probes, loads and saves Photoshop
document (PSD) images, the stand-in host library that provides the
module's file, memory, bitmap and colour services, and the psdfilter
command, which converts PSD files to and from PNG and PAM.
.
Where they were built, the package also holds a gdk-pixbuf loader, so
that GNOME image viewers and thumbnailers open PSD files, and the
psdfilter Python module, which loads PSD files as numpy arrays.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_INSTALL_DIRECTORY psdfilter)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The debug-info step splits the symbols off and strips the binaries itself.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# Our own libraries are found in the package itself.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  ${PROJECT_BINARY_DIR} ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
if(TARGET _psdfilter)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3, python3-numpy")
endif()
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# ldconfig runs through its trigger; the maintainer scripts given here keep
# CPack from adding its own calls of ldconfig.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/triggers
  ${PROJECT_SOURCE_DIR}/packaging/debian/postinst ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
include(CPack)
