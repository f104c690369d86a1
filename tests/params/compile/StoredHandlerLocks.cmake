# SPDX-License-Identifier: GPL-3.0-or-later
# cmake -DCOMPILER=clang++ -DSOURCE=StoredHandlerLocks.cpp -DROOT=<source tree> -DGENERATED=<build>/generated
#       -P StoredHandlerLocks.cmake
# Cases 1 and 2 must build; 3 to 5 must be refused by the lock checks, and for
# that reason alone (a fault of the snippet would fail them as well).
foreach(case 1 2 3 4 5)
  set(command ${COMPILER} -std=c++20 -fsyntax-only -Wthread-safety -Werror=thread-safety -DCASE=${case}
      -I${ROOT} -I${GENERATED})
  execute_process(COMMAND ${command} ${SOURCE} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(case LESS 3)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "case ${case} should build:\n${out}")
    endif()
  elseif(result EQUAL 0)
    message(FATAL_ERROR "case ${case} built: a stored handler's further lock went unchecked")
  elseif(NOT out MATCHES "requires holding mutex '[a-zA-Z:]*(other|serverLock)'")
    message(FATAL_ERROR "case ${case} failed for another reason:\n${out}")
  else()
    string(REGEX MATCH "calling function [^\n]*" why "${out}")
    message(STATUS "case ${case} refused: ${why}")
  endif()
endforeach()
