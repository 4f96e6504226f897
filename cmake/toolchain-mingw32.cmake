# 32-bit Windows (i686) with mingw-w64; see MingwToolchain.cmake. Pointers
# are 4 bytes, so the host records have the sizes a 32-bit host passes.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(PSD_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/MingwToolchain.cmake)
