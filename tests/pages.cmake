# Main-window pages in Debian's Chromium (node --test + playwright-core).
# Nothing is skipped: without node, its packages (scripts/bootstrap runs npm ci) or
# the browser the suite fails.
find_program(ZARN_NODE_EXE node)
set(ZARN_PAGE_TEST_DIR ${CMAKE_CURRENT_SOURCE_DIR}/pages)
file(GLOB ZARN_PAGE_TESTS CONFIGURE_DEPENDS ${ZARN_PAGE_TEST_DIR}/*.test.js)

if(NOT ZARN_NODE_EXE)
  message(WARNING "node was not found: pages.suite fails until scripts/bootstrap has run")
  add_test(NAME pages.suite COMMAND ${CMAKE_COMMAND} -E false)
else()
  add_test(NAME pages.suite
    COMMAND ${ZARN_NODE_EXE} --test --test-concurrency=1 --test-timeout=60000 ${ZARN_PAGE_TESTS}
    WORKING_DIRECTORY ${ZARN_PAGE_TEST_DIR})
endif()
set_tests_properties(pages.suite PROPERTIES TIMEOUT 900)

# The kit's settings and progress pages against a stand-in for the kit's scheme; one case a
# file, and no runner options that Debian's Node.js lacks (time-outs are in the files).
file(GLOB ZARN_KIT_PAGE_TESTS CONFIGURE_DEPENDS ${ZARN_PAGE_TEST_DIR}/kit/*.test.js)
foreach(src IN LISTS ZARN_KIT_PAGE_TESTS)
  get_filename_component(name ${src} NAME_WE)
  if(ZARN_NODE_EXE)
    add_test(NAME pages.kit.${name} COMMAND ${ZARN_NODE_EXE} --test ${src} WORKING_DIRECTORY ${ZARN_PAGE_TEST_DIR})
  else()
    add_test(NAME pages.kit.${name} COMMAND ${CMAKE_COMMAND} -E false)
  endif()
  set_tests_properties(pages.kit.${name} PROPERTIES TIMEOUT 600
    ENVIRONMENT "ZARN_ARTIFACTS_DIR=${CMAKE_BINARY_DIR}/artifacts")
endforeach()
