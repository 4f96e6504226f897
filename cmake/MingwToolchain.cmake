# Shared part of the mingw-w64 toolchain files (toolchain-mingw64.cmake,
# toolchain-mingw32.cmake): set PSD_MINGW_TRIPLE before including this.
#
# The POSIX-thread flavour of the compilers (g++-mingw-w64-*-posix) is used,
# since the stand-in host and the tests use std::mutex and std::thread.
# Programs and libraries link the compiler's runtime statically, so a DLL or
# an executable needs nothing beside it but the system's own DLLs. Built
# programs run under Wine (scripts/wine-run), also for ctest and for the
# discovery of GoogleTest cases.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${PSD_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PSD_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${PSD_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${PSD_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${PSD_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${PSD_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Each build folder has a Wine prefix of its own (BUILD/wine-prefix), so that
# builds in other folders or worktrees never remap its drives while its test
# discovery or its tests run.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run --prefix ${CMAKE_BINARY_DIR}/wine-prefix)

# Only the target's pkg-config files (Debian ships none for mingw), never the
# build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/${PSD_MINGW_TRIPLE}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# zlib (libz-mingw-w64-dev) linked statically into the DLL, like the
# compiler's runtime.
set(ZLIB_USE_STATIC_LIBS ON)
