# What the Windows build ships, checked, and the host tool run end to end.
#
# Included from tests/CMakeLists.txt in a Windows build, both architectures:
# - dll_interface: LORVANT.dll's exports and imports (cmake/CheckDllInterface.cmake);
# - pe_imports.*: every shipped image (LORVANT.dll, KYRPRO.DLL, mokta.exe)
#   imports system libraries only, plus KYRPRO.DLL for the driver
#   (cmake/CheckPeImports.cmake); pe_imports_refuse.* shows that the check
#   refuses each compiler runtime DLL, on an image linked with them;
# - version_resource: LORVANT.dll's version resource (cmake/CheckVersionResource.cmake).
# - wine_e2e: mokta.exe, LORVANT.dll and KYRPRO.DLL under wine against the
#   native simulator on a pseudo-terminal mapped as COM7 (tests/e2e/wine_test.py):
#   the 64-bit build's bin/ under wine64; the 32-bit build's ZIP (wine32_zip
#   makes it) under wine32; each in the build's prefix, of the fixture wine
#   (tests/wine/WineTests.cmake).

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(lorvant_pe_format pei-x86-64)
else()
  set(lorvant_pe_format pei-i386)
endif()

add_test(NAME dll_interface
         COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${LORVANT_OBJDUMP} -DDRIVER=$<TARGET_FILE:LORVANT>
                 -DFORMAT=${lorvant_pe_format} -P ${PROJECT_SOURCE_DIR}/cmake/CheckDllInterface.cmake)

set(lorvant_shipped LORVANT KYRPRO)
if(TARGET mokta)
  list(APPEND lorvant_shipped mokta)
endif()
foreach(image IN LISTS lorvant_shipped)
  set(extra "")
  if(image STREQUAL "LORVANT")
    set(extra KYRPRO.DLL)
  endif()
  add_test(NAME pe_imports.${image}
           COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${LORVANT_OBJDUMP} -DIMAGE=$<TARGET_FILE:${image}>
                   -DEXTRA=${extra} -P ${PROJECT_SOURCE_DIR}/cmake/CheckPeImports.cmake)
endforeach()

find_package(Threads REQUIRED)

# The probe links the compiler's runtimes as DLLs, as a build without -static
# does; the check must name each of them.
add_executable(import_probe ${CMAKE_CURRENT_LIST_DIR}/import_probe.cpp)
set_target_properties(import_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
target_compile_features(import_probe PRIVATE cxx_std_20)
target_link_libraries(import_probe PRIVATE Threads::Threads)
foreach(runtime libstdc++-6 libgcc_s libwinpthread-1)
  string(REPLACE "+" "\\+" pattern "${runtime}")
  if(runtime STREQUAL "libgcc_s")
    # libgcc_s_seh-1.dll (64-bit) or libgcc_s_dw2-1.dll (32-bit).
    string(APPEND pattern "_[a-z0-9]+-1")
  endif()
  add_test(NAME pe_imports_refuse.${runtime}
           COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${LORVANT_OBJDUMP} -DIMAGE=$<TARGET_FILE:import_probe>
                   -P ${PROJECT_SOURCE_DIR}/cmake/CheckPeImports.cmake)
  set_tests_properties(pe_imports_refuse.${runtime} PROPERTIES PASS_REGULAR_EXPRESSION
                                                               "import_probe.exe must not import ${pattern}\\.dll")
endforeach()

add_test(NAME version_resource COMMAND ${CMAKE_COMMAND} -DIMAGE=$<TARGET_FILE:LORVANT> -DVERSION=${PROJECT_VERSION}
                                       -P ${PROJECT_SOURCE_DIR}/cmake/CheckVersionResource.cmake)

# A host that closes and reopens its port, which the host tool cannot do. It
# lies beside the driver in bin/ so that LoadLibrary finds LORVANT.dll there;
# it is a test program and not installed.
add_executable(reopen_host ${CMAKE_CURRENT_LIST_DIR}/reopen_host.cpp)
target_compile_features(reopen_host PRIVATE cxx_std_20)
target_include_directories(reopen_host PRIVATE ${PROJECT_SOURCE_DIR}/driver/include)
target_link_libraries(reopen_host PRIVATE lorvant::warnings)
target_link_options(reopen_host PRIVATE -static)
add_dependencies(reopen_host LORVANT KYRPRO)

# The sample host that the ZIP ships (examples/host.c), built as its comment
# tells an integrator to build it, and run end to end by wine_test.py.
add_executable(example_host ${PROJECT_SOURCE_DIR}/examples/host.c)
set_target_properties(example_host PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_include_directories(example_host PRIVATE ${PROJECT_SOURCE_DIR}/driver/include)
target_compile_options(example_host PRIVATE -Wall -Wextra -Wpedantic $<$<BOOL:${LORVANT_WERROR}>:-Werror>)
target_link_options(example_host PRIVATE -static)

if(TARGET mokta)
  find_package(Python3 COMPONENTS Interpreter)
  # The simulator is a Linux program: the native build's (the default preset's
  # folder unless told otherwise), and its mokta for the time of a read on Linux.
  set(LORVANT_NATIVE_SIM
      ${PROJECT_SOURCE_DIR}/build/default/bin/mokta-sim
      CACHE FILEPATH "the native mokta-sim that the Windows end-to-end test talks to")
  if(NOT Python3_FOUND)
    message(WARNING "No Python 3 on this machine: the Windows end-to-end test is not registered")
  elseif(CMAKE_SIZEOF_VOID_P EQUAL 8)
    add_test(NAME wine_e2e
             COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tests/e2e/wine_test.py --prefix
                     ${LORVANT_WINE_PREFIX} --mokta $<TARGET_FILE:mokta> --reopen-host $<TARGET_FILE:reopen_host>
                     --example-host $<TARGET_FILE:example_host> --sim ${LORVANT_NATIVE_SIM})
    # The limit only catches a hang.
    set_tests_properties(wine_e2e PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900 LABELS wine FIXTURES_REQUIRED wine)
  else()
    # The product as its users get it: the ZIP made by CPack (stripped, as
    # scripts/package.sh makes it), unpacked by the test into an empty folder,
    # run under wine32 in the build's 32-bit prefix.
    set(lorvant_e2e_packages ${CMAKE_BINARY_DIR}/e2e-packages)
    add_test(NAME wine32_zip COMMAND ${CMAKE_CPACK_COMMAND} --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake -B
                                     ${lorvant_e2e_packages})
    set_tests_properties(wine32_zip PROPERTIES FIXTURES_SETUP win32_zip LABELS wine)
    add_test(NAME wine_e2e
             COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tests/e2e/wine_test.py --arch win32 --prefix
                     ${LORVANT_WINE_PREFIX} --zip ${lorvant_e2e_packages}/lorvant-${PROJECT_VERSION}-win32.zip
                     --reopen-host $<TARGET_FILE:reopen_host> --example-host $<TARGET_FILE:example_host>
                     --sim ${LORVANT_NATIVE_SIM})
    set_tests_properties(wine_e2e PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 1200 LABELS wine FIXTURES_REQUIRED
                                             "wine;win32_zip")
  endif()
endif()
