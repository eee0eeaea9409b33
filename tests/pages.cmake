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
