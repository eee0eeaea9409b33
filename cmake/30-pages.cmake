# The page table: every file of a frontend folder, with the build's addresses written in,
# Brotli-compressed (window 22 bits) at build time and compiled in, with the SHA-256 hashes
# of the four scripts (as served, addresses included) for the policy.
find_program(ZARN_BROTLI brotli REQUIRED)

# The addresses the pages carry come from the same settings as the native side's:
#   @ZARN_STOREFRONT_ORIGIN@  the art resolver's origin (the policy's img-src names it too)
#   @ZARN_WEB_HOST@           the catalog web host's name, shown in the loading and error views
#   @ZARN_LEARNING_ORIGIN@    the learning service, whose "/login" page a banner opens
# Art loads over HTTPS only, or from a loopback server of a test build.
if(NOT ZARN_STOREFRONT_ORIGIN MATCHES "^(https://[^/?#@]+|http://(127\\.0\\.0\\.1|localhost)(:[0-9]+)?)$")
  message(FATAL_ERROR "ZARN_STOREFRONT_ORIGIN (${ZARN_STOREFRONT_ORIGIN}) must be https://host[:port], or http:// on 127.0.0.1 or localhost")
endif()
foreach(setting ZARN_WEB_ORIGIN ZARN_LEARNING_ORIGIN)
  if(NOT ${setting} MATCHES "^https?://[^/?#@]+$")
    message(FATAL_ERROR "${setting} (${${setting}}) must be an origin: scheme://host[:port], no path")
  endif()
endforeach()
string(REGEX REPLACE "^[a-z]+://([^:/]+).*$" "\\1" ZARN_WEB_HOST "${ZARN_WEB_ORIGIN}")
set(ZARN_PAGE_SETTINGS
  -DNAMES=ZARN_STOREFRONT_ORIGIN|ZARN_WEB_HOST|ZARN_LEARNING_ORIGIN
  -DZARN_STOREFRONT_ORIGIN=${ZARN_STOREFRONT_ORIGIN}
  -DZARN_WEB_HOST=${ZARN_WEB_HOST}
  -DZARN_LEARNING_ORIGIN=${ZARN_LEARNING_ORIGIN})

# zarn_page_table(<name> <folder> [OBJECT]): a library <name> defining
# lib::embedded_page_table() from the files of <folder> (which may be empty
# or missing; names beginning with a dot are left out). The pages as served are written to
# <build>/generated/<name>/pages. An OBJECT table linked into an executable takes the place
# of the one the application layer carries.
function(zarn_page_table name folder)
  set(kind STATIC)
  if(ARGN STREQUAL "OBJECT")
    set(kind OBJECT)
  endif()
  set(out_dir ${CMAKE_BINARY_DIR}/generated/${name})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS RELATIVE ${folder} ${folder}/*)
  list(FILTER files EXCLUDE REGEX "(^|/)\\.")
  list(SORT files)
  set(compressed "")
  foreach(rel IN LISTS files)
    set(page ${out_dir}/pages/${rel})
    set(br ${out_dir}/br/${rel}.br)
    get_filename_component(br_dir ${br} DIRECTORY)
    add_custom_command(OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -DIN=${folder}/${rel} -DOUT=${page} ${ZARN_PAGE_SETTINGS}
              -P ${CMAKE_SOURCE_DIR}/cmake/scripts/configure_text.cmake
      DEPENDS ${folder}/${rel} ${CMAKE_SOURCE_DIR}/cmake/scripts/configure_text.cmake
      COMMENT "Configuring ${rel}" VERBATIM)
    add_custom_command(OUTPUT ${br}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${br_dir}
      COMMAND ${ZARN_BROTLI} --force --quality=11 --lgwin=22 --output=${br} ${page}
      DEPENDS ${page}
      COMMENT "Compressing ${rel}" VERBATIM)
    list(APPEND compressed ${br})
  endforeach()
  string(REPLACE ";" "|" files_arg "${files}")
  add_custom_command(OUTPUT ${out_dir}/page_table.cpp
    COMMAND ${CMAKE_COMMAND} -DOUT=${out_dir}/page_table.cpp -DROOT=${out_dir}/pages -DBR_DIR=${out_dir}/br
            "-DFILES=${files_arg}" -P ${CMAKE_SOURCE_DIR}/cmake/scripts/embed_pages.cmake
    DEPENDS ${compressed} ${CMAKE_SOURCE_DIR}/cmake/scripts/embed_pages.cmake
            ${CMAKE_SOURCE_DIR}/cmake/scripts/base64.cmake
    COMMENT "Embedding the page table of ${folder}" VERBATIM)
  add_library(${name} ${kind} ${out_dir}/page_table.cpp)
  target_link_libraries(${name} PRIVATE zarn_platform_headers nlohmann_json::nlohmann_json)
endfunction()

zarn_page_table(zarn_pages ${CMAKE_SOURCE_DIR}/dist-suite)
target_link_libraries(zarn_lib PUBLIC zarn_pages)
