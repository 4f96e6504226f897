# Installation and packaging: the module, the stand-in host's library, the
# host headers, a CMake package (find_package(psdfilter)), a pkg-config file,
# the command-line tool with its man page and the host guide; CPack makes
# Debian packages of it (cpack -G DEB, one package per install component).
#
# Layout (Linux):
#   lib/libhostkit.so.0                the host services (the stand-in host)
#   lib/psdfilter/libpsdfilter.so      the filter module, a plug-in
#   lib/psdfilter/psdfilter            the tool, beside the module it loads
#   bin/psdfilter -> ../lib/psdfilter/psdfilter
#   include/psdfilter/host/*.h         the records and services of the host
#   include/psdfilter/hostkit/Hostkit.h  the stand-in host's own API (C++)
#   include/psdfilter/hostkit/HostkitC.h its bitmap helpers for C hosts
#   include/psdfilter/hostkit/MemoryFiles.h  in-memory files (C)
# On Windows everything that runs goes to bin/ (a program finds its DLLs
# beside it) and the import libraries to lib/.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(PSD_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/psdfilter)
set(PSD_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/psdfilter)
if(WIN32)
  set(PSD_INSTALL_MODULEDIR ${CMAKE_INSTALL_BINDIR})
else()
  set(PSD_INSTALL_MODULEDIR ${CMAKE_INSTALL_LIBDIR}/psdfilter)
endif()

target_include_directories(psdfilter_module INTERFACE $<INSTALL_INTERFACE:${PSD_INSTALL_INCLUDEDIR}>)
target_include_directories(hostkit INTERFACE $<INSTALL_INTERFACE:${PSD_INSTALL_INCLUDEDIR}>)
set_target_properties(psdfilter_module PROPERTIES EXPORT_NAME psdfilter)
set_target_properties(hostkit PROPERTIES EXPORT_NAME hostkit)
if(NOT WIN32)
  # The module and the tool find the host's library one level up.
  set_target_properties(psdfilter_module PROPERTIES INSTALL_RPATH "$ORIGIN/..")
endif()

# Install components (each a Debian package, cmake/DebianPackage.cmake):
# hostkit (the library with its SONAME), module (the filter module), tool
# (the command and its man page), development (headers, the library's
# unversioned link, the CMake and pkg-config files, the host guide); the
# hosts add gdk-pixbuf and python.
install(TARGETS hostkit EXPORT psdfilterTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT hostkit NAMELINK_COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT hostkit
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(TARGETS psdfilter_module EXPORT psdfilterTargets
  LIBRARY DESTINATION ${PSD_INSTALL_MODULEDIR} COMPONENT module
  RUNTIME DESTINATION ${PSD_INSTALL_MODULEDIR} COMPONENT module
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)

install(FILES host/FilterRecords.h host/HostColor.h host/HostKernel.h host/HostTypes.h
  DESTINATION ${PSD_INSTALL_INCLUDEDIR}/host COMPONENT development)
install(FILES hostkit/Hostkit.h hostkit/HostkitC.h hostkit/MemoryFiles.h DESTINATION ${PSD_INSTALL_INCLUDEDIR}/hostkit COMPONENT development)

install(EXPORT psdfilterTargets NAMESPACE psdfilter:: DESTINATION ${PSD_INSTALL_CMAKEDIR}
  COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/psdfilterConfig.cmake.in
  ${PROJECT_BINARY_DIR}/psdfilterConfig.cmake INSTALL_DESTINATION ${PSD_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/psdfilterConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/psdfilterConfig.cmake ${PROJECT_BINARY_DIR}/psdfilterConfigVersion.cmake
  DESTINATION ${PSD_INSTALL_CMAKEDIR} COMPONENT development)

# pkg-config: relative to the prefix the .pc file is found in.
file(RELATIVE_PATH PSD_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
if(WIN32)
  set(PSD_PC_RPATH "")
else()
  # The module's folder is no system library folder: programs linked with it
  # find it there through their run path.
  set(PSD_PC_RPATH " -Wl,-rpath,\${moduledir} -Wl,-rpath,\${libdir}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/psdfilter.pc.in ${PROJECT_BINARY_DIR}/psdfilter.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/psdfilter.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)

# The host guide with the headers, in the documentation folder of the
# development package.
install(FILES docs/host-guide.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/psdfilter-dev COMPONENT development)

if(TARGET psdfilter_tool)
  install(TARGETS psdfilter_tool RUNTIME DESTINATION ${PSD_INSTALL_MODULEDIR} COMPONENT tool)
  # The man page, compressed as man-db and Debian expect.
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/psdfilter.1.gz
    COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/docs/psdfilter.1 > ${PROJECT_BINARY_DIR}/psdfilter.1.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/docs/psdfilter.1 VERBATIM)
  add_custom_target(psdfilter_man_page ALL DEPENDS ${PROJECT_BINARY_DIR}/psdfilter.1.gz)
  install(FILES ${PROJECT_BINARY_DIR}/psdfilter.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
  if(NOT WIN32)
    set_target_properties(psdfilter_tool PROPERTIES INSTALL_RPATH "$ORIGIN/..")
    # The command in bin/ is a link to the tool beside its module (the tool
    # looks for the module next to its own resolved location).
    file(RELATIVE_PATH PSD_TOOL_LINK ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_PREFIX}/${PSD_INSTALL_MODULEDIR}/psdfilter)
    install(CODE "
      set(link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/psdfilter\")
      file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
      file(CREATE_LINK \"${PSD_TOOL_LINK}\" \"\${link}\" SYMBOLIC)
      message(STATUS \"Installing: \${link} -> ${PSD_TOOL_LINK}\")" COMPONENT tool)
  endif()
endif()

