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

# The compiled-in catalog names its feeds and downloads on the build's release storage
# (@ZARN_STORAGE_ORIGIN@, @ZARN_STORAGE_BUCKET@), so a test build's copy points at its
# loopback server.
set(ZARN_EMBEDDED_CATALOG ${CMAKE_BINARY_DIR}/generated/embedded_catalog.json)
add_custom_command(OUTPUT ${ZARN_EMBEDDED_CATALOG}
  COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_SOURCE_DIR}/src/catalog/embedded_catalog.json -DOUT=${ZARN_EMBEDDED_CATALOG}
          -DNAMES=ZARN_STORAGE_ORIGIN|ZARN_STORAGE_BUCKET
          -DZARN_STORAGE_ORIGIN=${ZARN_STORAGE_ORIGIN} -DZARN_STORAGE_BUCKET=${ZARN_STORAGE_BUCKET}
          -P ${CMAKE_SOURCE_DIR}/cmake/scripts/configure_text.cmake
  DEPENDS ${CMAKE_SOURCE_DIR}/src/catalog/embedded_catalog.json ${CMAKE_SOURCE_DIR}/cmake/scripts/configure_text.cmake
  COMMENT "Configuring the built-in catalog" VERBATIM)
zarn_embed(zarn_catalog zarn_embedded_catalog ${ZARN_EMBEDDED_CATALOG})
