# SPDX-License-Identifier: GPL-3.0-or-later
# add_embedded_file_table(TARGET SYMBOL FOLDER)
# Builds every file under FOLDER into TARGET as the table web::SYMBOL (see
# web/server/EmbeddedFiles.h). The glob is checked at every build, so added,
# removed and edited files all rebuild the table.
enable_language(ASM)
set(TESSAREL_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/GenerateEmbeddedFileTable.cmake)

function(add_embedded_file_table target symbol folder)
  get_filename_component(folder "${folder}" ABSOLUTE)
  # Also for a folder not made yet: the check then notices its first file.
  file(GLOB_RECURSE files CONFIGURE_DEPENDS FOLLOW_SYMLINKS LIST_DIRECTORIES false "${folder}/*")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded/${symbol})
  # A removed file changes no input's time: the list's hash in the command line
  # makes the step run again all the same.
  string(SHA1 listHash "${files}")
  add_custom_command(
    OUTPUT ${out}.S ${out}.cpp
    COMMAND ${CMAKE_COMMAND} -DFOLDER=${folder} -DSYMBOL=${symbol} -DOUTPUT=${out} -DFILE_LIST_HASH=${listHash} -P ${TESSAREL_EMBED_SCRIPT}
    DEPENDS ${files} ${TESSAREL_EMBED_SCRIPT}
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
