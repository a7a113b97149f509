# Cross-build for 32-bit Windows with mingw-w64 (Debian's
# g++-mingw-w64-i686), run under wine.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(mingw_prefix i686-w64-mingw32)
set(mingw_wine wine)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
