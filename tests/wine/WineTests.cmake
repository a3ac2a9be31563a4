# The Windows builds of the unit tests, run under wine.
#
# Included from tests/CMakeLists.txt in a Windows build. It builds GoogleTest
# from its sources with the cross compiler and defines lorvant_add_wine_gtest,
# which lorvant_add_gtest calls there: it links a test program statically (so
# that it needs no libstdc++ or winpthread DLL; KYRPRO.DLL lies beside it in
# bin/) and registers it with ctest as one test, run by winerun.py: a 64-bit
# program under wine64, a 32-bit one under wine32 (through qemu-i386 on these
# machines), each in the build's one prefix, which the fixture wine starts
# before the first of them and removes after the last (tests wine.prefix and
# wine.remove), so that the slow prefix set-up is paid once. Every Windows
# unit test runs on both builds; none is left out of the 32-bit one. The test
# `winerun` checks the runner itself where wine is missing or broken.

set(LORVANT_GTEST_SOURCE
    /usr/src/googletest
    CACHE PATH "GoogleTest's sources, built with the cross compiler for the Windows unit tests")
if(NOT EXISTS ${LORVANT_GTEST_SOURCE}/CMakeLists.txt OR NOT EXISTS ${LORVANT_GTEST_SOURCE}/googlemock)
  message(
    FATAL_ERROR
      "The Windows unit tests build GoogleTest and GoogleMock from their sources, and "
      "LORVANT_GTEST_SOURCE=${LORVANT_GTEST_SOURCE} holds none. Install the Debian package "
      "googletest (it puts them in /usr/src/googletest), point LORVANT_GTEST_SOURCE at a copy, "
      "or configure with -DLORVANT_BUILD_TESTS=OFF.")
endif()

# Static libraries with the same compiler and threading model as the tests, not
# installed. SYSTEM keeps GoogleTest's headers out of our warnings.
set(BUILD_SHARED_LIBS OFF)
set(BUILD_GMOCK ON)
set(INSTALL_GTEST OFF)
add_subdirectory(${LORVANT_GTEST_SOURCE} ${CMAKE_CURRENT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
foreach(library gtest gtest_main gmock gmock_main)
  if(NOT TARGET GTest::${library})
    add_library(GTest::${library} ALIAS ${library})
  endif()
endforeach()

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(LORVANT_WINE_ARCH win64)
else()
  set(LORVANT_WINE_ARCH win32)
endif()
# The build's one prefix, which the fixture wine starts before the first
# program and removes after the last.
set(LORVANT_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)

find_package(Python3 COMPONENTS Interpreter)
if(Python3_FOUND)
  # The runner's answers when wine is missing or broken, with stand-ins for wine.
  add_test(NAME winerun COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/winerun_test.py)
  add_test(NAME wine.prefix COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/winerun.py --arch
                                    ${LORVANT_WINE_ARCH} --make-prefix ${LORVANT_WINE_PREFIX})
  add_test(NAME wine.remove COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/winerun.py --arch
                                    ${LORVANT_WINE_ARCH} --remove-prefix ${LORVANT_WINE_PREFIX})
  # A prefix takes half a minute to set up emulated, two minutes for a 64-bit
  # one beside wine32 (it sets up its 32-bit half emulated too); the runner
  # tries a hung set-up again from nothing, and this limit holds its attempts.
  set_tests_properties(wine.prefix PROPERTIES FIXTURES_SETUP wine SKIP_RETURN_CODE 77 TIMEOUT 900 LABELS wine)
  set_tests_properties(wine.remove PROPERTIES FIXTURES_CLEANUP wine LABELS wine)
else()
  message(WARNING "No Python 3 on this machine: the Windows unit tests are built but not registered with ctest, "
                  "since tests/wine/winerun.py runs them under wine.")
endif()

# lorvant_add_wine_gtest(<target> [LABELS <label>...] [PROPERTIES <name> <value>...])
#
# Links a test program for running under wine and registers it with ctest as
# one test, labelled wine and the LABELS given, with the PROPERTIES given on
# top of its own. With LORVANT_SKIP_WINE=1 in the environment
# (LORVANT_SKIP_WINE32=1 for the 32-bit build alone), a machine without a
# working wine reports the test as skipped instead of failed.
function(lorvant_add_wine_gtest target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LABELS;PROPERTIES")
  # The whole C++ runtime and winpthread inside the program.
  target_link_options(${target} PRIVATE -static)
  if(target STREQUAL "alloc_tests")
    # Counts the C allocation functions through the linker, since msvcrt.dll's
    # cannot be replaced (see alloc_test.cpp). Without a definition of malloc
    # in sight, the compiler would drop the test's own malloc and free pair.
    target_link_options(${target} PRIVATE "LINKER:--wrap=malloc,--wrap=calloc,--wrap=realloc")
    target_compile_options(${target} PRIVATE -fno-builtin-malloc)
  endif()
  if(NOT Python3_FOUND)
    return()
  endif()
  add_test(NAME ${target} COMMAND Python3::Interpreter ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/winerun.py --arch
                                  ${LORVANT_WINE_ARCH} --prefix ${LORVANT_WINE_PREFIX} $<TARGET_FILE:${target}>)
  set(labels wine ${arg_LABELS})
  # The limit only catches a hang.
  set_tests_properties(${target} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900 LABELS "${labels}"
                                            FIXTURES_REQUIRED wine ${arg_PROPERTIES})
endfunction()
