cmake_minimum_required(VERSION 3.25)

# Checks that a shipped Windows image imports from system libraries only, so
# that it runs on a machine with nothing installed beside it: the C, C++ and
# thread runtimes of the compiler (libstdc++-6.dll, libgcc_s_*.dll,
# libwinpthread-1.dll) must be linked in, never imported. EXTRA names further
# modules the image may import (KYRPRO.DLL for the driver).
# Usage: cmake -DOBJDUMP=x86_64-w64-mingw32-objdump -DIMAGE=mokta.exe [-DEXTRA=KYRPRO.DLL]
#              -P CheckPeImports.cmake

# The system's libraries, matched without regard to case.
set(system_modules
    kernel32.dll
    kernelbase.dll
    ntdll.dll
    msvcrt.dll
    ucrtbase.dll
    advapi32.dll
    user32.dll
    gdi32.dll
    shell32.dll
    ole32.dll
    oleaut32.dll
    version.dll
    winmm.dll
    ws2_32.dll
    bcrypt.dll
    setupapi.dll
    cfgmgr32.dll)
# api-ms-win-crt-runtime-l1-1-0.dll and the rest of the API sets.
set(system_pattern "^api-ms-win-[a-z0-9-]+\\.dll$")

execute_process(COMMAND ${OBJDUMP} -p ${IMAGE} OUTPUT_VARIABLE dump RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} failed on ${IMAGE}")
endif()

string(REGEX MATCHALL "DLL Name: [^\n]+" lines "${dump}")
set(imports "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^DLL Name: " "" module "${line}")
  string(STRIP "${module}" module)
  list(APPEND imports "${module}")
endforeach()
if(NOT imports)
  message(FATAL_ERROR "${IMAGE} shows no import table: not a Windows image?")
endif()

string(TOLOWER "${EXTRA}" extra)
set(refused "")
foreach(module IN LISTS imports)
  string(TOLOWER "${module}" name)
  if(NOT name IN_LIST system_modules AND NOT name MATCHES "${system_pattern}" AND NOT name IN_LIST extra)
    list(APPEND refused "${module}")
  endif()
endforeach()

get_filename_component(image_name ${IMAGE} NAME)
if(refused)
  # One line each, unwrapped, for people and for the test of this check.
  foreach(module IN LISTS refused)
    message("${image_name} must not import ${module}")
  endforeach()
  list(JOIN refused ", " refused_text)
  message(FATAL_ERROR "${image_name} imports ${refused_text}, which a Windows machine does not "
                      "have: link the runtimes statically (-static); imports: ${imports}")
endif()
list(JOIN imports ", " imports_text)
message(STATUS "${image_name} imports only ${imports_text}")
