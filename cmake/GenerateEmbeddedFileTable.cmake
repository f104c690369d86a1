# SPDX-License-Identifier: GPL-3.0-or-later
# Run with cmake -P: writes an assembler file of .incbin directives and a C++
# file of names, offsets and sizes for every file under FOLDER, in sorted name
# order. The program then carries the files inside itself.
#   -DFOLDER=<folder> -DSYMBOL=<C++ name of the table> -DOUTPUT=<path without extension>
#   [-DBUILT=<name>|<file>|<name>|<file>...] files from elsewhere, carried under those names
# Writes OUTPUT.S and OUTPUT.cpp. A folder that does not exist gives an empty table.
cmake_minimum_required(VERSION 3.25)

foreach(var FOLDER SYMBOL OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "GenerateEmbeddedFileTable: ${var} is not set")
  endif()
endforeach()
if(NOT SYMBOL MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
  message(FATAL_ERROR "GenerateEmbeddedFileTable: \"${SYMBOL}\" is not a C++ name")
endif()

set(names)
if(IS_DIRECTORY "${FOLDER}")
  file(GLOB_RECURSE names RELATIVE "${FOLDER}" FOLLOW_SYMLINKS LIST_DIRECTORIES false "${FOLDER}/*")
endif()
string(REPLACE "|" ";" built "${BUILT}")
set(builtNames)
set(builtFiles)
while(built)
  list(POP_FRONT built name file)
  list(APPEND names "${name}")
  list(APPEND builtNames "${name}")
  list(APPEND builtFiles "${file}")
endwhile()
list(SORT names)

# Control bytes: 1 to 31 and 127.
set(controls)
foreach(code RANGE 1 31)
  string(ASCII ${code} c)
  list(APPEND controls "${c}")
endforeach()
string(ASCII 127 c)
list(APPEND controls "${c}")

function(refuse name why)
  message(FATAL_ERROR "Embedded file table ${SYMBOL}: refused name \"${name}\" in ${FOLDER}: ${why}")
endfunction()

set(seen)
set(asm "")
set(nameLines "")
set(offsetLines "")
set(sizeLines "")
set(offset 0)
set(count 0)
foreach(name IN LISTS names)
  # The names are request paths: relative, "/" between folders, nothing that climbs.
  string(FIND "${name}" "\\" backslash)
  if(NOT backslash EQUAL -1)
    refuse("${name}" "backslash")
  endif()
  foreach(c IN LISTS controls)
    string(FIND "${name}" "${c}" at)
    if(NOT at EQUAL -1)
      refuse("${name}" "control byte")
    endif()
  endforeach()
  if(name STREQUAL "" OR name MATCHES "^/" OR name MATCHES "//" OR name MATCHES "/$")
    refuse("${name}" "empty segment")
  endif()
  if(name STREQUAL ".." OR name MATCHES "^\\.\\./" OR name MATCHES "/\\.\\./" OR name MATCHES "/\\.\\.$")
    refuse("${name}" "\"..\" segment")
  endif()
  if(name IN_LIST seen)
    refuse("${name}" "duplicate")
  endif()
  list(APPEND seen "${name}")

  # Symbolic links are read through: the block holds the target's bytes.
  list(FIND builtNames "${name}" builtAt)
  if(builtAt GREATER_EQUAL 0)
    list(GET builtFiles ${builtAt} file)
    file(REAL_PATH "${file}" real)
  else()
    file(REAL_PATH "${FOLDER}/${name}" real)
  endif()
  if(NOT EXISTS "${real}" OR IS_DIRECTORY "${real}")
    refuse("${name}" "not a readable file")
  endif()
  file(SIZE "${real}" size)

  # Assembler string: escape backslash and double quote.
  string(REPLACE "\\" "\\\\" asmPath "${real}")
  string(REPLACE "\"" "\\\"" asmPath "${asmPath}")
  string(APPEND asm "    .incbin \"${asmPath}\"\n")

  # C++ string: every byte outside letters, digits and a few marks as an octal escape.
  set(literal "")
  string(LENGTH "${name}" length)
  math(EXPR last "${length} - 1")
  foreach(i RANGE 0 ${last})
    string(SUBSTRING "${name}" ${i} 1 ch)
    if(ch MATCHES "^[A-Za-z0-9_./ +-]$")
      string(APPEND literal "${ch}")
    else()
      string(HEX "${ch}" hex)
      # A multi-byte character comes back as several bytes.
      string(LENGTH "${hex}" hexLength)
      math(EXPR lastByte "${hexLength} / 2 - 1")
      foreach(b RANGE 0 ${lastByte})
        math(EXPR at "${b} * 2")
        string(SUBSTRING "${hex}" ${at} 2 byte)
        math(EXPR value "0x${byte}" OUTPUT_FORMAT DECIMAL)
        math(EXPR d2 "${value} / 64")
        math(EXPR d1 "(${value} / 8) % 8")
        math(EXPR d0 "${value} % 8")
        string(APPEND literal "\\${d2}${d1}${d0}")
      endforeach()
    endif()
  endforeach()
  string(APPEND nameLines "    \"${literal}\",\n")
  string(APPEND offsetLines "    ${offset}u,\n")
  string(APPEND sizeLines "    ${size}u,\n")
  math(EXPR offset "${offset} + ${size}")
  math(EXPR count "${count} + 1")
endforeach()
if(offset GREATER 4294967295)
  message(FATAL_ERROR "Embedded file table ${SYMBOL}: ${offset} bytes do not fit 32-bit offsets")
endif()

set(block "tessarel_embedded_${SYMBOL}_block")
file(WRITE "${OUTPUT}.S"
"/* Generated from ${FOLDER}: the files of ${SYMBOL}, back to back. */
    .section .rodata.${block},\"a\"
    .balign 16
    .globl ${block}
    .hidden ${block}
${block}:
${asm}    .byte 0
    .section .note.GNU-stack,\"\",@progbits
")

if(count EQUAL 0)
  set(arrays "")
  set(init "0, nullptr, nullptr, nullptr, ${block}")
else()
  set(arrays "const char* const kNames[] = {\n${nameLines}};\nconst uint32_t kOffsets[] = {\n${offsetLines}};\nconst uint32_t kSizes[] = {\n${sizeLines}};\n")
  set(init "${count}, kNames, kOffsets, kSizes, ${block}")
endif()

file(WRITE "${OUTPUT}.cpp"
"// Generated from ${FOLDER}: ${count} files, ${offset} bytes, in sorted name order.
#include <cstdint>

#include \"web/server/EmbeddedFiles.h\"

extern \"C\" const uint8_t ${block}[];

namespace {
${arrays}}  // namespace

namespace web {
extern const EmbeddedFileTable ${SYMBOL};
const EmbeddedFileTable ${SYMBOL}{${init}};
}  // namespace web
")
