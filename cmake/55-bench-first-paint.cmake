# The first-paint benchmark looks at the windows through X11 and compares the launcher's
# window with a bare web view (first_paint_bare) loading the page files as served.
function(zarn_link_first_paint_bench)
  if(TARGET bench_first_paint)
    pkg_check_modules(ZARN_BENCH_PAINT_X11 REQUIRED IMPORTED_TARGET GLOBAL x11)
    add_executable(first_paint_bare ${CMAKE_SOURCE_DIR}/bench/first_paint_bare.c)
    target_link_libraries(first_paint_bare PRIVATE PkgConfig::GTK PkgConfig::WEBKIT)
    set_target_properties(first_paint_bare PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
    target_link_libraries(bench_first_paint PRIVATE PkgConfig::ZARN_BENCH_PAINT_X11)
    target_compile_definitions(bench_first_paint PRIVATE ZARN_BARE_VIEW="$<TARGET_FILE:first_paint_bare>"
                               ZARN_PAGES_DIR="${CMAKE_BINARY_DIR}/generated/zarn_pages/pages")
    add_dependencies(bench_first_paint first_paint_bare zarn-library-app zarn_pages)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zarn_link_first_paint_bench)
