# 64-bit Windows (x86-64) with mingw-w64; see MingwToolchain.cmake.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(PSD_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/MingwToolchain.cmake)
