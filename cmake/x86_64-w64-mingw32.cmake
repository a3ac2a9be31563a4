# Cross build for 64-bit Windows with mingw-w64 (Debian: g++-mingw-w64-x86-64):
# the same sources, to run under wine64 where 32-bit programs cannot run.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(LORVANT_MINGW_PREFIX x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
