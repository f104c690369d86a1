# SPDX-License-Identifier: GPL-3.0-or-later
# Run with cmake -P: writes OUTPUT, a part of the front end's script, with one
# "var kName = N;" for every "inline constexpr int kName = N;" of HEADER, so that
# the pages know each parameter by the name the program gives it.
#   -DHEADER=<params/ParamIds.h> -DOUTPUT=<file>
cmake_minimum_required(VERSION 3.25)

foreach(var HEADER OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "WriteParamIds: ${var} is not set")
  endif()
endforeach()
file(STRINGS "${HEADER}" lines REGEX "^inline constexpr int k[A-Za-z0-9]+ = [0-9]+;")
if(NOT lines)
  message(FATAL_ERROR "WriteParamIds: no id in ${HEADER}")
endif()
set(text "  // The parameter ids, as params/ParamIds.h names them (written by the build).\n")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^inline constexpr int (k[A-Za-z0-9]+) = ([0-9]+);.*$" "  var \\1 = \\2;\n" declaration "${line}")
  string(APPEND text "${declaration}")
endforeach()
get_filename_component(folderOfOutput "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${folderOfOutput}")
# Written only when it changes: the joined script and the table are not made again for nothing.
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT "${text}" @ONLY)
