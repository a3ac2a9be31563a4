# What both mingw-w64 cross builds share; the toolchain file of each target
# sets LORVANT_MINGW_PREFIX and CMAKE_SYSTEM_PROCESSOR, then includes this.
set(CMAKE_SYSTEM_NAME Windows)

# The -posix compilers: their C++ runtime has std::thread, which the host
# tool's poll uses; it is linked in statically, so nothing needs its DLL.
find_program(CMAKE_C_COMPILER NAMES ${LORVANT_MINGW_PREFIX}-gcc-posix ${LORVANT_MINGW_PREFIX}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${LORVANT_MINGW_PREFIX}-g++-posix ${LORVANT_MINGW_PREFIX}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${LORVANT_MINGW_PREFIX}-windres)
find_program(LORVANT_OBJDUMP NAMES ${LORVANT_MINGW_PREFIX}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${LORVANT_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
