// In a sanitizer build: a launcher that a sanitizer stops fails the test that ran it, also a
// test that expected the launcher to fail.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/support.hpp"

namespace {

// A test that asks only that the games edition's verb is refused.
void expect_a_refusal(const std::map<std::string, std::optional<std::string>>& env) {
  const auto r = zt::run_app({"--other", "--check"}, env);
  EXPECT_NE(r.code, 0);
}

}  // namespace

TEST(SanitizerReport, FailsATestThatExpectedTheLauncherToFail) {
  expect_a_refusal({});
  EXPECT_NONFATAL_FAILURE(expect_a_refusal({{"ZARN_TEST_SANITIZER_FAULT", "1"}}), "was stopped by a sanitizer");
}
