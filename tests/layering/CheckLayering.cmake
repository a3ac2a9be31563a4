# Builds one layering probe and checks the outcome: with EXPECT=fail the build
# must fail because HEADER is not found; with EXPECT=pass it must succeed.
#
#   cmake -DBUILD_DIR=... -DTARGET=... -DHEADER=... -DEXPECT=fail|pass -P CheckLayering.cmake

execute_process(
  COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${TARGET}
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)

if(EXPECT STREQUAL "pass")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${TARGET}: including ${HEADER} should build, and did not:\n${output}")
  endif()
  message(STATUS "${TARGET}: ${HEADER} is reachable, as it should be")
  return()
endif()

if(result EQUAL 0)
  message(FATAL_ERROR "${TARGET}: including ${HEADER} built, but the layer may not reach it")
endif()
string(REPLACE "." "\\." header_pattern "${HEADER}")
if(NOT output MATCHES "${header_pattern}[:'\"]? *(No such file|file not found)")
  message(FATAL_ERROR "${TARGET}: the build failed, but not for want of ${HEADER}:\n${output}")
endif()
message(STATUS "${TARGET}: ${HEADER} is out of reach, as it should be")
