# zarn_embed(<target> <symbol> <file>): compiles the file's bytes into the target as
# `extern "C" const char <symbol>[]` (NUL-terminated) and `const unsigned long <symbol>_size`.
function(zarn_embed target symbol file)
  set(out ${CMAKE_BINARY_DIR}/generated/embed_${symbol}.c)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${file} -DOUT=${out} -DSYM=${symbol} -P ${CMAKE_SOURCE_DIR}/cmake/scripts/embed_file.cmake
    DEPENDS ${file} ${CMAKE_SOURCE_DIR}/cmake/scripts/embed_file.cmake
    COMMENT "Embedding ${file}")
  target_sources(${target} PRIVATE ${out})
endfunction()

zarn_embed(zarn_core zarn_embedded_catalog ${CMAKE_SOURCE_DIR}/src/catalog/embedded_catalog.json)
