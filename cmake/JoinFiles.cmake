# SPDX-License-Identifier: GPL-3.0-or-later
# Run with cmake -P: writes OUTPUT as the files directly under FOLDER put end
# to end in sorted name order, byte for byte, nothing between them.
#   -DFOLDER=<folder> -DOUTPUT=<file>
cmake_minimum_required(VERSION 3.25)

foreach(var FOLDER OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "JoinFiles: ${var} is not set")
  endif()
endforeach()
file(GLOB names RELATIVE "${FOLDER}" LIST_DIRECTORIES false "${FOLDER}/*")
list(SORT names)
if(NOT names)
  message(FATAL_ERROR "JoinFiles: no file in ${FOLDER} to make ${OUTPUT} of")
endif()
set(parts)
foreach(name IN LISTS names)
  list(APPEND parts "${FOLDER}/${name}")
endforeach()
get_filename_component(folderOfOutput "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${folderOfOutput}")
execute_process(COMMAND ${CMAKE_COMMAND} -E cat ${parts} OUTPUT_FILE "${OUTPUT}.part" RESULT_VARIABLE failed)
if(failed)
  file(REMOVE "${OUTPUT}.part")
  message(FATAL_ERROR "JoinFiles: could not put the files of ${FOLDER} together: ${failed}")
endif()
file(RENAME "${OUTPUT}.part" "${OUTPUT}")
