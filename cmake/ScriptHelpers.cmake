# SPDX-License-Identifier: GPL-3.0-or-later
# Helpers of the scripts run with cmake -P that write the program's values into the pages' files.
#
# require_defined(SCRIPT VARIABLE...): stops SCRIPT when a -D variable is missing.
function(require_defined script)
  foreach(var IN LISTS ARGN)
    if(NOT DEFINED ${var})
      message(FATAL_ERROR "${script}: ${var} is not set")
    endif()
  endforeach()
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
