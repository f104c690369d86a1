# SPDX-License-Identifier: GPL-3.0-or-later
# Run with cmake -P: writes OUTPUT, the front end's layout.json, from TEMPLATE,
# whose list of destination rows holds the first row alone: the rows after it
# repeat it, each id ("addWidget", "deleteWidget", "widget") one higher than
# the row above, up to the kRows rows of ROWS_HEADER (params/DestinationRows.h).
#   -DTEMPLATE=<layout.json> -DROWS_HEADER=<header> -DOUTPUT=<file>
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/ScriptHelpers.cmake)

require_defined(WriteLayout TEMPLATE ROWS_HEADER OUTPUT)
header_constant("${ROWS_HEADER}" kRows rows)

file(READ "${TEMPLATE}" text)
# The first row: from the "{" before its "addWidget" to the "}" at the same indentation.
string(FIND "${text}" "\"addWidget\": " at)
if(at EQUAL -1)
  message(FATAL_ERROR "WriteLayout: no row in ${TEMPLATE}")
endif()
string(SUBSTRING "${text}" 0 ${at} before)
string(FIND "${before}" "{" start REVERSE)
string(SUBSTRING "${text}" 0 ${start} before)
string(FIND "${before}" "\n" lineStart REVERSE)
math(EXPR indentLength "${start} - ${lineStart} - 1")
math(EXPR indentStart "${lineStart} + 1")
string(SUBSTRING "${text}" ${indentStart} ${indentLength} indent)
if(NOT indent MATCHES "^ *$")
  message(FATAL_ERROR "WriteLayout: the first row of ${TEMPLATE} does not start a line")
endif()
string(SUBSTRING "${text}" ${start} -1 fromRow)
string(FIND "${fromRow}" "\n${indent}}" rowLength)
math(EXPR rowLength "${rowLength} + ${indentLength} + 2")
string(SUBSTRING "${fromRow}" 0 ${rowLength} row)
string(SUBSTRING "${fromRow}" ${rowLength} -1 after)
if(NOT after MATCHES "^\n *\\]")
  message(FATAL_ERROR "WriteLayout: the list of ${TEMPLATE} holds more than its first row")
endif()
string(REGEX MATCHALL "\"(addWidget|deleteWidget|widget)\": [0-9]+[,\n]" ids "${row}")

set(all "${row}")
math(EXPR last "${rows} - 1")
foreach(n RANGE 1 ${last})
  set(next "${row}")
  foreach(id IN LISTS ids)
    string(REGEX MATCH "^(\"[A-Za-z]+\": )([0-9]+)(.)$" whole "${id}")
    math(EXPR moved "${CMAKE_MATCH_2} + ${n}")
    string(REPLACE "${id}" "${CMAKE_MATCH_1}${moved}${CMAKE_MATCH_3}" next "${next}")
  endforeach()
  string(APPEND all ",\n${indent}${next}")
endforeach()
string(SUBSTRING "${text}" 0 ${start} head)
get_filename_component(folderOfOutput "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${folderOfOutput}")
# Written only when it changes.
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT "${head}${all}${after}" @ONLY)
