# Cross-build for 64-bit Windows with mingw-w64 (Debian's
# g++-mingw-w64-x86-64), run under the 64-bit wine loader: Debian's `wine`
# command takes the 32-bit one whenever wine32 is installed too.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(mingw_prefix x86_64-w64-mingw32)
set(mingw_wine wine64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
