# The window memory benchmark looks at the windows through X11.
function(zarn_link_window_bench)
  if(TARGET bench_window_memory)
    pkg_check_modules(ZARN_BENCH_X11 REQUIRED IMPORTED_TARGET GLOBAL x11)
    target_link_libraries(bench_window_memory PRIVATE PkgConfig::ZARN_BENCH_X11)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zarn_link_window_bench)
