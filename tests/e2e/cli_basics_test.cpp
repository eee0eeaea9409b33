// The executable's usage, version and refusal of the other edition's verbs.
#include <gtest/gtest.h>

#include "lib/cli.hpp"
#include "support/support.hpp"

namespace {

// Joins the two usage parts, each ending in a newline. Help prints exactly this on stdout, and
// each refusal prints it after its message on stderr.
std::string usage() {
  return std::string(lib::kUsageFirst) + "\n" + std::string(lib::kUsageSecond) + "\n";
}

TEST(CliBasics, UsageTextIsExact) {
  // Pinning both lengths makes any edit to either usage text fail here first.
  EXPECT_EQ(lib::kUsageFirst.size(), 606u);
  EXPECT_EQ(lib::kUsageSecond.size(), 279u);
  // Help wins wherever it appears: before --version, and after an unknown word.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"-h", "--version"}, {"x", "-h"}}) {
    auto r = zt::run_app(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, usage());
    EXPECT_EQ(r.err, "");
  }
}

TEST(CliBasics, Version) {
  auto r = zt::run_app({"--version"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "0.3.1\n");
}

TEST(CliBasics, GamesEditionVerbsAreRefused) {
  // Even the bare prefix "--sync-" is refused, and so is a verb that follows another flag.
  for (const std::string verb : {"--check", "--sync-saves", "--sync-"}) {
    auto r = zt::run_app({"--other", verb});
    EXPECT_EQ(r.code, 1) << verb;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, verb + " is an Zarn Library verb (save data); Zarn Suite has no games\n" + usage());
  }
}

}  // namespace
