# The page table: every file of a frontend folder Brotli-compressed (window 22 bits) at
# build time and compiled in, with the SHA-256 hashes of the four scripts for the policy.
find_program(ZARN_BROTLI brotli REQUIRED)

# zarn_page_table(<name> <folder> [OBJECT]): a library <name> defining
# zarn_library_app::embedded_page_table() from the files of <folder> (which may be empty
# or missing; names beginning with a dot are left out). An OBJECT table linked into an
# executable takes the place of the one zarn_core carries.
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
    set(br ${out_dir}/br/${rel}.br)
    get_filename_component(br_dir ${br} DIRECTORY)
    add_custom_command(OUTPUT ${br}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${br_dir}
      COMMAND ${ZARN_BROTLI} --force --quality=11 --lgwin=22 --output=${br} ${folder}/${rel}
      DEPENDS ${folder}/${rel}
      COMMENT "Compressing ${rel}" VERBATIM)
    list(APPEND compressed ${br})
  endforeach()
  string(REPLACE ";" "|" files_arg "${files}")
  add_custom_command(OUTPUT ${out_dir}/page_table.cpp
    COMMAND ${CMAKE_COMMAND} -DOUT=${out_dir}/page_table.cpp -DROOT=${folder} -DBR_DIR=${out_dir}/br
            "-DFILES=${files_arg}" -P ${CMAKE_SOURCE_DIR}/cmake/scripts/embed_pages.cmake
    DEPENDS ${compressed} ${CMAKE_SOURCE_DIR}/cmake/scripts/embed_pages.cmake
    COMMENT "Embedding the page table of ${folder}" VERBATIM)
  add_library(${name} ${kind} ${out_dir}/page_table.cpp)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE nlohmann_json::nlohmann_json)
endfunction()

zarn_page_table(zarn_pages ${CMAKE_SOURCE_DIR}/dist-suite)
target_link_libraries(zarn_core PUBLIC zarn_pages)
