# SPDX-License-Identifier: GPL-3.0-or-later
# The functions that write the program's values into the pages' files follow
# a changed value of its header: the script part takes the new number, the
# client core its record end where its source names it, the layout as many
# rows as the header's kRows, each one id above the row before; a header
# without the value, or a name in the source that no header gives, stops the
# configure step.
#   cmake -DWRITTEN_VALUES=<cmake/WrittenValues.cmake> -DTEMPLATE=<layout.json> -DWORK=<scratch folder>
#         -P SharedValues_test.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

# Runs one call of the module in a cmake of its own, so that a stop is seen as a failed run.
function(run_written call)
  file(WRITE "${WORK}/call.cmake" "cmake_minimum_required(VERSION 3.25)\ninclude(${WRITTEN_VALUES})\n${call}\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -P "${WORK}/call.cmake" RESULT_VARIABLE rc ERROR_VARIABLE err)
  set(rc "${rc}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

file(WRITE "${WORK}/Rows.h" "namespace destination_rows {\nconstexpr int kRows = 3;\n}\n")
file(WRITE "${WORK}/Silence.h" "inline constexpr int kSilentDbfs = -45;\ninline constexpr int kSilentSeconds = 20;\n")
run_written("write_script_values(${WORK}/values.js values ${WORK}/Rows.h@kRows=kDestinationRows ${WORK}/Silence.h@kSilentDbfs ${WORK}/Silence.h@kSilentSeconds)")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "writing the values failed: ${err}")
endif()
file(READ "${WORK}/values.js" values)
set(expected "  // values\n  var kDestinationRows = 3;\n  var kSilentDbfs = -45;\n  var kSilentSeconds = 20;\n")
if(NOT values STREQUAL expected)
  message(SEND_ERROR "the script part is not the header's values:\n${values}")
endif()

run_written("write_script_values(${WORK}/none.js values ${WORK}/Rows.h@kPort)")
if(rc EQUAL 0 OR NOT err MATCHES "0 integer constants kPort")
  message(SEND_ERROR "a value the header does not hold was written: ${err}")
endif()

# The client core: each marked name takes its header's value, and again when the header changes.
file(WRITE "${WORK}/core.js" "var TERMINATOR = @kRecordEnd@;\nif (start >= @kEmptyMin@) stop(TERMINATOR);\n")
file(WRITE "${WORK}/Empty.h" "struct Raster {\n    static constexpr int32_t kEmptyMin = 4095;\n};\n")
foreach(end 9999 512)
  file(WRITE "${WORK}/Record.h" "inline constexpr uint16_t kEntries = 2048;\ninline constexpr uint16_t kRecordEnd = ${end};\n")
  run_written("write_with_values(${WORK}/core-out.js ${WORK}/core.js ${WORK}/Record.h@kRecordEnd ${WORK}/Empty.h@kEmptyMin)")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "writing the client core failed: ${err}")
  endif()
  file(READ "${WORK}/core-out.js" core)
  if(NOT core STREQUAL "var TERMINATOR = ${end};\nif (start >= 4095) stop(TERMINATOR);\n")
    message(SEND_ERROR "the client core does not end records at ${end}:\n${core}")
  endif()
endforeach()

# A name the source marks that no header gives would be written as nothing; one given and unused is a slip.
function(expect_core_refused message)
  file(REMOVE "${WORK}/core-refused.js")
  run_written("write_with_values(${WORK}/core-refused.js ${WORK}/core.js ${ARGN})")
  # CMake breaks the message's lines: compare it with the breaks as spaces.
  string(REGEX REPLACE "[ \n]+" " " flat "${err}")
  string(FIND "${flat}" "${message}" found)
  if(rc EQUAL 0 OR found EQUAL -1 OR EXISTS "${WORK}/core-refused.js")
    message(SEND_ERROR "write_with_values with ${ARGN} was not refused with \"${message}\": ${err}")
  endif()
endfunction()
expect_core_refused("no header gives @kEmptyMin@" ${WORK}/Record.h@kRecordEnd)
expect_core_refused("core.js has no @kEntries@" ${WORK}/Record.h@kRecordEnd ${WORK}/Empty.h@kEmptyMin
                    ${WORK}/Record.h@kEntries)
expect_core_refused("0 integer constants kRecordEnd" ${WORK}/Empty.h@kRecordEnd ${WORK}/Empty.h@kEmptyMin)

run_written("write_layout(${WORK}/layout.json ${TEMPLATE} ${WORK}/Rows.h)")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "writing the layout failed: ${err}")
endif()
file(READ "${WORK}/layout.json" layout)
string(JSON rows GET "${layout}" contents 0 contents 2 widgets 1 group widgets)
string(JSON count LENGTH "${rows}")
if(NOT count EQUAL 3)
  message(SEND_ERROR "the layout has ${count} rows, not 3")
endif()
# The first row's ids, as params/ParamIds.h numbers them: "+", "-", on, host, port, interface.
set(first 11815 11915 4217 4317 4417 4653)
foreach(n RANGE 0 2)
  string(JSON add GET "${rows}" ${n} addWidget)
  string(JSON delete GET "${rows}" ${n} deleteWidget)
  set(ids ${add} ${delete})
  foreach(w RANGE 0 3)
    string(JSON id GET "${rows}" ${n} widgets ${w} widget)
    list(APPEND ids ${id})
  endforeach()
  set(want)
  foreach(id IN LISTS first)
    math(EXPR moved "${id} + ${n}")
    list(APPEND want ${moved})
  endforeach()
  if(NOT ids STREQUAL want)
    message(SEND_ERROR "row ${n} has ids ${ids}, not ${want}")
  endif()
endforeach()
