# SPDX-License-Identifier: GPL-3.0-or-later
# The files written from the program's own sources, all at configure time: an
# edit of a source configures again, and a file is written only when it
# changes, so nothing is built again for nothing. They live in the build tree.
#
# write_script_values(OUTPUT HEADING ENTRY...)
# A part of the front end's script, below the comment HEADING, with one
# "var kName = N;" for each value of the program's headers that the pages need,
# so that the pages know it by the name the program gives it. An ENTRY "HEADER"
# takes every "inline constexpr int kName = N;" line of HEADER (params/ParamIds.h);
# "HEADER@kName" the one constexpr kName of HEADER; "HEADER@kName=kOther" the same
# under the name kOther.
#
# write_with_values(OUTPUT TEMPLATE ENTRY...)
# TEMPLATE (the client core, web/files/shared/client-core.js) with each
# placeholder "@kName@" the value of an ENTRY "HEADER@kName". A placeholder no
# ENTRY gives, or an ENTRY no placeholder takes, stops the configure step.
#
# write_layout(OUTPUT TEMPLATE ROWS_HEADER)
# The front end's layout.json: TEMPLATE, whose list of destination rows holds the
# first row alone, with that row repeated for the kRows rows of ROWS_HEADER
# (params/DestinationRows.h), each id ("addWidget", "deleteWidget", "widget") one
# higher than the row above.
#
# write_widget_types_header(SCRIPT OUTPUT)
# A header with web::WidgetType::NAME for every "WIDGETTYPE.NAME = N;" line of
# SCRIPT (web/content/widget-script.js), so that the record writers take the
# pages' numbers.
#
# Also usable from a script run with cmake -P (the tests'), where nothing
# configures again.

# The sources of a written file: an edit of one configures again.
function(written_from)
  if(NOT CMAKE_SCRIPT_MODE_FILE)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ARGN})
  endif()
endfunction()

function(write_if_changed output text)
  get_filename_component(folder "${output}" DIRECTORY)
  file(MAKE_DIRECTORY "${folder}")
  file(CONFIGURE OUTPUT "${output}" CONTENT "${text}" @ONLY)
endfunction()

# header_constant(HEADER NAME VARIABLE): sets VARIABLE to the value of the one
# integer constant NAME of HEADER ("[static |inline ]constexpr <type> NAME = N;").
function(header_constant header name variable)
  set(pattern "^ *(static |inline )?constexpr [A-Za-z0-9_:]+ ${name} = (-?[0-9]+);")
  file(STRINGS "${header}" lines REGEX "${pattern}")
  list(LENGTH lines found)
  if(NOT found EQUAL 1)
    message(FATAL_ERROR "${found} integer constants ${name} in ${header}, not one")
  endif()
  # The line as file(STRINGS) keeps it in a list, its ";" escaped: the number is what follows "= ".
  string(REGEX MATCH "${name} = (-?[0-9]+)" line "${lines}")
  set(${variable} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

# value_entry(CALLER ENTRY): sets header (absolute), name and shown (empty where
# ENTRY has none) from an ENTRY "HEADER[@kName[=kOther]]".
macro(value_entry caller entry)
  if(NOT "${entry}" MATCHES "^([^@]+)(@(k[A-Za-z0-9]+)(=(k[A-Za-z0-9]+))?)?$")
    message(FATAL_ERROR "${caller}: \"${entry}\" is no HEADER[@kName[=kOther]]")
  endif()
  set(header "${CMAKE_MATCH_1}")
  set(name "${CMAKE_MATCH_3}")
  set(shown "${CMAKE_MATCH_5}")
  get_filename_component(header "${header}" ABSOLUTE)
endmacro()

function(write_script_values output heading)
  set(text "  // ${heading}\n")
  set(headers)
  foreach(entry IN LISTS ARGN)
    value_entry(write_script_values "${entry}")
    list(APPEND headers "${header}")
    if(name STREQUAL "")
      file(STRINGS "${header}" lines REGEX "^inline constexpr int k[A-Za-z0-9]+ = [0-9]+;")
      if(NOT lines)
        message(FATAL_ERROR "write_script_values: no id in ${header}")
      endif()
      foreach(line IN LISTS lines)
        string(REGEX REPLACE "^inline constexpr int (k[A-Za-z0-9]+) = ([0-9]+);.*$" "  var \\1 = \\2;\n" declaration
                             "${line}")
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
  written_from(${headers})
  write_if_changed("${output}" "${text}")
endfunction()

function(write_with_values output template)
  file(READ "${template}" text)
  # Every @NAME@ is replaced (an unknown one by nothing): each must be a value given.
  string(REGEX MATCHALL "@[A-Za-z0-9_]+@" placeholders "${text}")
  list(TRANSFORM placeholders REPLACE "@" "")
  list(REMOVE_DUPLICATES placeholders)
  set(sources "${template}")
  set(given)
  foreach(entry IN LISTS ARGN)
    value_entry(write_with_values "${entry}")
    if(name STREQUAL "" OR NOT shown STREQUAL "")
      message(FATAL_ERROR "write_with_values: \"${entry}\" is no HEADER@kName")
    endif()
    list(APPEND sources "${header}")
    if(NOT name IN_LIST placeholders)
      message(FATAL_ERROR "write_with_values: ${template} has no @${name}@")
    endif()
    header_constant("${header}" ${name} ${name})
    list(APPEND given ${name})
  endforeach()
  foreach(placeholder IN LISTS placeholders)
    if(NOT placeholder IN_LIST given)
      message(FATAL_ERROR "write_with_values: no header gives @${placeholder}@ of ${template}")
    endif()
  endforeach()
  written_from(${sources})
  write_if_changed("${output}" "${text}")
endfunction()

function(write_layout output template rowsHeader)
  written_from("${template}" "${rowsHeader}")
  header_constant("${rowsHeader}" kRows rows)
  file(READ "${template}" text)
  # The first row: from the "{" before its "addWidget" to the "}" at the same indentation.
  string(FIND "${text}" "\"addWidget\": " at)
  if(at EQUAL -1)
    message(FATAL_ERROR "write_layout: no row in ${template}")
  endif()
  string(SUBSTRING "${text}" 0 ${at} before)
  string(FIND "${before}" "{" start REVERSE)
  string(SUBSTRING "${text}" 0 ${start} before)
  string(FIND "${before}" "\n" lineStart REVERSE)
  math(EXPR indentLength "${start} - ${lineStart} - 1")
  math(EXPR indentStart "${lineStart} + 1")
  string(SUBSTRING "${text}" ${indentStart} ${indentLength} indent)
  if(NOT indent MATCHES "^ *$")
    message(FATAL_ERROR "write_layout: the first row of ${template} does not start a line")
  endif()
  string(SUBSTRING "${text}" ${start} -1 fromRow)
  string(FIND "${fromRow}" "\n${indent}}" rowLength)
  math(EXPR rowLength "${rowLength} + ${indentLength} + 2")
  string(SUBSTRING "${fromRow}" 0 ${rowLength} row)
  string(SUBSTRING "${fromRow}" ${rowLength} -1 after)
  if(NOT after MATCHES "^\n *\\]")
    message(FATAL_ERROR "write_layout: the list of ${template} holds more than its first row")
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
  write_if_changed("${output}" "${head}${all}${after}")
endfunction()

function(write_widget_types_header script output)
  written_from("${script}")
  file(STRINGS "${script}" lines REGEX "^WIDGETTYPE\\.[A-Z][A-Z0-9_]* *= *[0-9]+;")
  if(NOT lines)
    message(FATAL_ERROR "write_widget_types_header: no widget type in ${script}")
  endif()
  file(RELATIVE_PATH shown "${PROJECT_SOURCE_DIR}" "${script}")
  set(text "// Written by the configure step from ${shown}: its widget types.\n#pragma once\n\n")
  string(APPEND text "#include <cstdint>\n\nnamespace web::WidgetType {\n\n")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^WIDGETTYPE\\.([A-Z0-9_]+) *= *([0-9]+);.*$" "inline constexpr uint16_t \\1 = \\2;\n" declaration
                         "${line}")
    string(APPEND text "${declaration}")
  endforeach()
  string(APPEND text "\n}  // namespace web::WidgetType\n")
  write_if_changed("${output}" "${text}")
endfunction()
