# A small program around the update plug-in's swap, traced and killed by the swap kill test.
add_executable(updater-swap-probe ${CMAKE_CURRENT_SOURCE_DIR}/probe/updater_swap_probe.cpp)
target_link_libraries(updater-swap-probe PRIVATE zarn_core)
if(TARGET e2e_update_swap_kill_test)
  target_compile_definitions(e2e_update_swap_kill_test PRIVATE ZARN_SWAP_PROBE="$<TARGET_FILE:updater-swap-probe>")
  add_dependencies(e2e_update_swap_kill_test updater-swap-probe)
endif()
