# A sanitizer build's own check: a sanitizer's report from the launcher fails the test that ran it.
if(ZARN_SANITIZE)
  add_executable(e2e_sanitizer_report ${CMAKE_CURRENT_SOURCE_DIR}/sanitizers/report_test.cpp)
  target_link_libraries(e2e_sanitizer_report PRIVATE zarn_test_support GTest::gtest_main)
  add_dependencies(e2e_sanitizer_report zarn-library-app)
  gtest_discover_tests(e2e_sanitizer_report TEST_PREFIX "e2e." DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endif()
