cmake_minimum_required(VERSION 3.25)

# Checks the driver's version resource by reading the image's bytes: the
# fixed file information carries the project's version as FILEVERSION and
# PRODUCTVERSION, and the string table (UTF-16) names the file and product.
# Reading bytes instead of asking a program keeps the check the same for the
# 32-bit image, which nothing here can run, and the 64-bit one.
# Usage: cmake -DIMAGE=LORVANT.dll -DVERSION=0.1.0 -P CheckVersionResource.cmake

if(NOT VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
  message(FATAL_ERROR "VERSION must be MAJOR.MINOR.PATCH, got '${VERSION}'")
endif()
set(major ${CMAKE_MATCH_1})
set(minor ${CMAKE_MATCH_2})
set(patch ${CMAKE_MATCH_3})

file(READ ${IMAGE} image HEX)

# A 16-bit number as its two bytes, low first, in lower-case hexadecimal.
function(little_endian_16 value out)
  set(digits 0123456789abcdef)
  set(text "")
  foreach(shift 0 8)
    math(EXPR byte "(${value} >> ${shift}) & 255")
    math(EXPR high "${byte} / 16")
    math(EXPR low "${byte} % 16")
    string(SUBSTRING ${digits} ${high} 1 h)
    string(SUBSTRING ${digits} ${low} 1 l)
    string(APPEND text "${h}${l}")
  endforeach()
  set(${out} ${text} PARENT_SCOPE)
endfunction()

# Text as the resource holds it: UTF-16, little-endian, in hexadecimal.
function(utf16 text out)
  string(HEX "${text}" hex)
  string(REGEX REPLACE "(..)" "\\100" hex "${hex}")
  set(${out} ${hex} PARENT_SCOPE)
endfunction()

set(failed FALSE)

# VS_FIXEDFILEINFO: signature, structure version, then the file version and
# the product version, each as two 32-bit words (major.minor, patch.0).
little_endian_16(${major} major16)
little_endian_16(${minor} minor16)
little_endian_16(${patch} patch16)
set(version_words "${minor16}${major16}0000${patch16}")
if(NOT image MATCHES "bd04effe00000100${version_words}${version_words}")
  message(SEND_ERROR "${IMAGE}: no fixed file information with FILEVERSION and PRODUCTVERSION "
                     "${major},${minor},${patch},0")
  set(failed TRUE)
endif()

# Each string of the table: its key, NUL, padding to 32 bits, its value, NUL.
foreach(
  pair
  "FileVersion=${VERSION}"
  "ProductVersion=${VERSION}"
  "ProductName=LORVANT"
  "OriginalFilename=LORVANT.dll"
  "FileDescription=LORVANT serial driver for 6000-series temperature controllers")
  string(FIND "${pair}" "=" equals)
  string(SUBSTRING "${pair}" 0 ${equals} key)
  math(EXPR start "${equals} + 1")
  string(SUBSTRING "${pair}" ${start} -1 value)
  utf16("${key}" key_hex)
  utf16("${value}" value_hex)
  if(NOT image MATCHES "${key_hex}0000(0000)?${value_hex}0000")
    message(SEND_ERROR "${IMAGE}: the version resource lacks ${key} \"${value}\"")
    set(failed TRUE)
  endif()
endforeach()

if(failed)
  message(FATAL_ERROR "version resource check failed")
endif()
message(STATUS "${IMAGE}: version resource ${VERSION}, LORVANT.dll, LORVANT")
