# SPDX-License-Identifier: GPL-3.0-or-later
# add_embedded_file_table(TARGET SYMBOL FOLDER [BUILT NAME FILE]...)
# Builds every file under FOLDER into TARGET as the table web::SYMBOL (see
# web/server/EmbeddedFiles.h), and each BUILT file (made by the build, for
# example by add_joined_file) under its NAME. The glob is checked at every
# build, so added, removed and edited files all rebuild the table.
#
# add_joined_file(OUTPUT FOLDER [PARTS file...])
# Makes OUTPUT at build time from the files directly under FOLDER and the
# PARTS (written elsewhere, for example by write_script_values), put end to end in the order of their file names;
# an added, removed or edited file makes it again.
enable_language(ASM)
set(TESSAREL_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/GenerateEmbeddedFileTable.cmake)
set(TESSAREL_JOIN_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/JoinFiles.cmake)

function(add_embedded_file_table target symbol folder)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "" "BUILT")
  list(LENGTH arg_BUILT builtLength)
  math(EXPR odd "${builtLength} % 2")
  if(odd OR arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "add_embedded_file_table ${symbol}: BUILT takes pairs of a name and a file")
  endif()
  set(builtFiles)
  set(pairs ${arg_BUILT})
  while(pairs)
    list(POP_FRONT pairs name file)
    list(APPEND builtFiles "${file}")
  endwhile()
  get_filename_component(folder "${folder}" ABSOLUTE)
  # Also for a folder not made yet: the check then notices its first file.
  file(GLOB_RECURSE files CONFIGURE_DEPENDS FOLLOW_SYMLINKS LIST_DIRECTORIES false "${folder}/*")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded/${symbol})
  # A removed file changes no input's time: the list's hash in the command line
  # makes the step run again all the same.
  string(SHA1 listHash "${files}")
  # The pairs travel as one argument, "|" between items.
  string(REPLACE ";" "|" built "${arg_BUILT}")
  add_custom_command(
    OUTPUT ${out}.S ${out}.cpp
    COMMAND ${CMAKE_COMMAND} -DFOLDER=${folder} -DSYMBOL=${symbol} -DOUTPUT=${out} -DFILE_LIST_HASH=${listHash}
            "-DBUILT=${built}" -P ${TESSAREL_EMBED_SCRIPT}
    DEPENDS ${files} ${builtFiles} ${TESSAREL_EMBED_SCRIPT}
    COMMENT "Embedding ${folder} as ${symbol}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out}.S ${out}.cpp)
endfunction()

# add_embedded_file(TARGET SYMBOL FILE)
# Builds FILE into TARGET as the bytes of the C symbol SYMBOL, ended by a 0
# byte (extern "C" const char SYMBOL[]); an edit of the file rebuilds it.
function(add_embedded_file target symbol file)
  get_filename_component(file "${file}" ABSOLUTE)
  if(NOT symbol MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    message(FATAL_ERROR "add_embedded_file: \"${symbol}\" is not a C name")
  endif()
  string(REPLACE "\\" "\\\\" asmPath "${file}")
  string(REPLACE "\"" "\\\"" asmPath "${asmPath}")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded/${symbol}.S)
  file(CONFIGURE OUTPUT ${out} @ONLY CONTENT
"/* Generated: the bytes of ${file}, then a 0 byte. */
    .section .rodata.${symbol},\"a\"
    .globl ${symbol}
    .hidden ${symbol}
${symbol}:
    .incbin \"${asmPath}\"
    .byte 0
    .section .note.GNU-stack,\"\",@progbits
")
  set_source_files_properties(${out} PROPERTIES OBJECT_DEPENDS ${file})
  target_sources(${target} PRIVATE ${out})
endfunction()

function(add_joined_file output folder)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "PARTS")
  get_filename_component(folder "${folder}" ABSOLUTE)
  file(GLOB parts CONFIGURE_DEPENDS LIST_DIRECTORIES false "${folder}/*")
  string(SHA1 listHash "${parts}")
  # The parts travel as one argument, "|" between them.
  string(REPLACE ";" "|" built "${arg_PARTS}")
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DFOLDER=${folder} -DOUTPUT=${output} -DFILE_LIST_HASH=${listHash} "-DPARTS=${built}"
            -P ${TESSAREL_JOIN_SCRIPT}
    DEPENDS ${parts} ${arg_PARTS} ${TESSAREL_JOIN_SCRIPT}
    COMMENT "Joining ${folder} into ${output}"
    VERBATIM)
endfunction()
