/*
 * Tests for the scan module's version comparison, build-number parsing and update decision, each
 * driven by a table of inputs and expected results. Each table row is run through the function,
 * and a failing row prints its inputs.
 */
#include <gtest/gtest.h>

#include "scan/scan.hpp"

namespace {

// Parts compare as numbers, so "1.10" beats "1.9". Leading zeros, a "v" prefix or a trailing ".0"
// give no order either way, and an overflowing part makes the result false.
TEST(VersionIsNewer, ComparesPartByPart) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  const Case cases[] = {
      {"1.10", "1.9", true},         {"1.9", "1.10", false},
      {"v1.2", "1.2", false},        {"1.2", "v1.2", false},
      {"1.2.0", "1.2", false},       {"1.2", "1.2.0", false},
      {"vv1.3", "1.2", true},        {"01.2", "1.2", false},
      {"1.2", "01.2", false},        {"1.2.0-beta", "1.2.0", true},
      {"1.2.0+5", "1.2.0", true},    {"1.2a", "1.2b", false},
      {"1.2b", "1.2a", true},        {"1.10a", "1.9a", false},
      {"V2", "10", true},            {"", "0", false},
      {"0", "", true},               {"1.2.", "1.2", false},
      {"1.2", "1.2.", true},         {"1..2", "1.0.2", false},
      {"2.0", "2.0", false},         {"18446744073709551616", "9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scan::version_is_newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
  }
}

// Surrounding ASCII, no-break or em spaces are trimmed and leading zeros accepted. Anything above
// 1000000000, any sign or letter, blank text or a missing value gives no number.
TEST(BuildNumber, AcceptsOnlyBoundedDigits) {
  EXPECT_EQ(scan::build_number(std::string(" 42 ")), 42u);
  EXPECT_EQ(scan::build_number(std::string("007")), 7u);
  EXPECT_EQ(scan::build_number(std::string("1000000000")), 1000000000u);
  EXPECT_EQ(scan::build_number(std::string("\u00a042\u2003")), 42u);
  for (const char* bad : {"1000000001", "42a", "+5", "-1", "", "   ", "99999999999999999999999"}) {
    EXPECT_FALSE(scan::build_number(std::string(bad))) << bad;
  }
  EXPECT_FALSE(scan::build_number(std::nullopt));
}

// With 2.0 build 14 installed and build 15 offered, an update is reported. A receipt naming
// exactly "2.0", build 15 and build 14 turns this into build_unverified instead. Any mismatching
// receipt field, including "2.0.0", leaves the update.
TEST(UpdateCheck, FourOutcomes) {
  using R = scan::InstallReceipt;
  const auto o = [](const char* s) { return std::optional<std::string>(s); };
  const std::optional<std::string> none;
  struct Case {
    const char* latest;
    std::optional<std::string> latest_build;
    const char* installed;
    std::optional<std::string> installed_build;
    std::optional<R> receipt;
    bool update, unverified;
  };
  const Case cases[] = {
      {"2.0", o("15"), "2.0", o("14"), std::nullopt, true, false},
      {"2.0", o("15"), "2.0", o("14"), R{"2.0", o("15"), o("14")}, false, true},
      {"2.0", o("15"), "2.0", o("14"), R{"2.0", none, o("14")}, true, false},
      {"2.0", o("15"), "2.0", o("14"), R{"2.0", o("15"), o("13")}, true, false},
      {"2.0", o("15"), "2.0", o("14"), R{"2.0.0", o("15"), o("14")}, true, false},
      {"2.0", o("15"), "2.0", o("15"), std::nullopt, false, false},
      {"2.0", o("15"), "2.0", o("16"), std::nullopt, false, false},
      {"2.0", o("99"), "2.1", o("1"), std::nullopt, false, false},
      {"2.0", o("x"), "2.0", o("14"), std::nullopt, false, false},
      {"2.0", none, "2.0", none, std::nullopt, false, false},
      {"2.1", o("1"), "2.0", o("99"), R{"2.1", o("1"), o("99")}, true, false},
  };
  for (const auto& c : cases) {
    const auto d = scan::update_check(c.latest, c.latest_build, c.installed, c.installed_build,
                                      c.receipt ? &*c.receipt : nullptr);
    EXPECT_EQ(d.update_available, c.update) << c.latest << " vs " << c.installed;
    EXPECT_EQ(d.build_unverified, c.unverified) << c.latest << " vs " << c.installed;
  }
}

}  // namespace
