# SPDX-License-Identifier: GPL-3.0-or-later
# Run with cmake -P: writes OUTPUT, a part of the front end's script, with one
# "var kName = N;" for each value of the program's headers that the pages need,
# so that the pages know it by the name the program gives it.
#   -DOUTPUT=<file> -DHEADING=<the part's comment line>
#   -DVALUES=<entry>|<entry>...: "HEADER" takes every "inline constexpr int kName = N;"
#   line of HEADER (params/ParamIds.h); "HEADER@kName" the one constexpr kName of
#   HEADER; "HEADER@kName=kOther" the same under the name kOther.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/ScriptHelpers.cmake)

require_defined(WriteScriptValues OUTPUT HEADING VALUES)
set(text "  // ${HEADING}\n")
string(REPLACE "|" ";" entries "${VALUES}")
foreach(entry IN LISTS entries)
  if(NOT entry MATCHES "^([^@]+)(@(k[A-Za-z0-9]+)(=(k[A-Za-z0-9]+))?)?$")
    message(FATAL_ERROR "WriteScriptValues: \"${entry}\" is no HEADER[@kName[=kOther]]")
  endif()
  set(header "${CMAKE_MATCH_1}")
  set(name "${CMAKE_MATCH_3}")
  set(shown "${CMAKE_MATCH_5}")
  if(name STREQUAL "")
    file(STRINGS "${header}" lines REGEX "^inline constexpr int k[A-Za-z0-9]+ = [0-9]+;")
    if(NOT lines)
      message(FATAL_ERROR "WriteScriptValues: no id in ${header}")
    endif()
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^inline constexpr int (k[A-Za-z0-9]+) = ([0-9]+);.*$" "  var \\1 = \\2;\n" declaration "${line}")
      string(APPEND text "${declaration}")
    endforeach()
    continue()
  endif()
  if(shown STREQUAL "")
    set(shown "${name}")
  endif()
  header_constant("${header}" ${name} value)
  string(APPEND text "  var ${shown} = ${value};\n")
endforeach()
get_filename_component(folderOfOutput "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${folderOfOutput}")
# Written only when it changes: the joined script and the table are not made again for nothing.
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT "${text}" @ONLY)
