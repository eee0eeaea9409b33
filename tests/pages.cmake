# Main-window pages in Debian's Chromium (node --test + playwright-core). Each test file
# sets its tests' time limits itself, so the command uses only options Debian 12's
# Node.js 18 knows. Nothing is skipped: without node, its packages (scripts/bootstrap
# runs npm ci) or the browser the suite fails.
find_program(ZARN_NODE_EXE node)
set(ZARN_PAGE_TEST_DIR ${CMAKE_CURRENT_SOURCE_DIR}/pages)
file(GLOB ZARN_PAGE_TESTS CONFIGURE_DEPENDS ${ZARN_PAGE_TEST_DIR}/*.test.js)

if(NOT ZARN_NODE_EXE)
  message(WARNING "node was not found: pages.suite fails until scripts/bootstrap has run")
  add_test(NAME pages.suite COMMAND ${CMAKE_COMMAND} -E false)
else()
  add_test(NAME pages.suite
    COMMAND ${ZARN_NODE_EXE} --test --test-concurrency=1 ${ZARN_PAGE_TESTS}
    WORKING_DIRECTORY ${ZARN_PAGE_TEST_DIR})
endif()
set_tests_properties(pages.suite PROPERTIES TIMEOUT 1500)

# The pages and the built-in catalog of this build carry this build's addresses.
add_test(NAME pages.built
  COMMAND ${CMAKE_COMMAND}
    -DPAGES=${CMAKE_BINARY_DIR}/generated/zarn_pages/pages
    -DTABLE=${CMAKE_BINARY_DIR}/generated/zarn_pages/page_table.cpp
    -DCATALOG=${CMAKE_BINARY_DIR}/generated/embedded_catalog.json
    -DZARN_STOREFRONT_ORIGIN=${ZARN_STOREFRONT_ORIGIN} -DZARN_WEB_HOST=${ZARN_WEB_HOST}
    -DZARN_LEARNING_ORIGIN=${ZARN_LEARNING_ORIGIN}
    -DZARN_STORAGE_ORIGIN=${ZARN_STORAGE_ORIGIN} -DZARN_STORAGE_BUCKET=${ZARN_STORAGE_BUCKET}
    -P ${ZARN_PAGE_TEST_DIR}/built_pages.cmake)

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
