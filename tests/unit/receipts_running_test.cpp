/*
 * Tests install receipts and running-program detection, each under a temporary home folder. The
 * Receipts fixture points HOME at a fresh temporary folder, so record_install and load_receipts
 * read and write a JSON file inside it and never touch the user's own. The receipt tests check
 * that entries come out pretty-printed and ordered by key, that a damaged file loads as empty and
 * is overwritten by the next recording, that parallel recordings all survive, and that a failure
 * carries the system's error text. RunningApp spawns a copy of sleep inside a bundle whose name
 * holds regex characters, so is_running can be checked for literal matching.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <thread>

#include "scan/scan.hpp"
#include "support/support.hpp"
#include "scan/updates.hpp"

namespace {

namespace fs = std::filesystem;

class Receipts : public ::testing::Test {
 protected:
  zt::TempDir tmp;
  // This depends on tmp, which is declared first and so is constructed first, because members
  // initialize in declaration order.
  fs::path dir = tmp.path() / "Library/Application Support/studio.zarn.suite";
  // The third argument 1 overwrites any existing HOME, and nothing restores the old value after
  // the test.
  void SetUp() override { setenv("HOME", tmp.path().c_str(), 1); }
};

TEST_F(Receipts, RecordsPrettyWithoutFinalNewline) {
  ASSERT_TRUE(scan::record_install("b", {"1.0", std::nullopt, "7"}));
  ASSERT_TRUE(scan::record_install("a", {"2.0", "15", std::nullopt}));
  // Recording "b" again replaces its earlier receipt, so two entries remain, with "a" ahead of "b"
  // even though "b" was recorded first.
  ASSERT_TRUE(scan::record_install("b", {"1.1", "3", "3"}));
  EXPECT_EQ(zt::read_file(dir / "install-receipts.json"),
            "{\n"
            "  \"a\": {\n"
            "    \"version\": \"2.0\",\n"
            "    \"build\": \"15\",\n"
            "    \"installed_build\": null\n"
            "  },\n"
            "  \"b\": {\n"
            "    \"version\": \"1.1\",\n"
            "    \"build\": \"3\",\n"
            "    \"installed_build\": \"3\"\n"
            "  }\n"
            "}");
  const auto loaded = scan::load_receipts();
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded.at("a").build, "15");
  EXPECT_FALSE(loaded.at("a").installed_build);
  // A successful write must leave no .tmp sibling behind.
  EXPECT_FALSE(fs::exists(dir / "install-receipts.json.tmp"));
}

TEST_F(Receipts, DamagedFileCountsAsEmptyAndIsReplaced) {
  // Each sample is wrong in one way: a missing version, a non-string version, an array root, a
  // non-string build, trailing text, or a lone 0xFF byte.
  for (const char* bad : {R"({"a": {"build": "1"}})", R"({"a": {"version": 2}})", "[]", R"({"a": {"version": "1", "build": 5}})",
                          R"({"a": {"version": "1"}} x)", "\xff"}) {
    zt::write_file(dir / "install-receipts.json", bad);
    EXPECT_TRUE(scan::load_receipts().empty()) << bad;
  }
  // Nested deeper than any outside document may be.
  zt::write_file(dir / "install-receipts.json",
                 R"({"a": {"version": "1", "x": )" + std::string(64, '[') + std::string(64, ']') + "}}");
  EXPECT_TRUE(scan::load_receipts().empty());
  // One valid and one invalid entry: the whole file counts as empty, so after recording only "n"
  // is left.
  zt::write_file(dir / "install-receipts.json", R"({"a": {"version": "1", "extra": true}, "old": {"build": "1"}})");
  ASSERT_TRUE(scan::record_install("n", {"3", std::nullopt, std::nullopt}));
  const auto loaded = scan::load_receipts();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded.at("n").version, "3");
}

TEST_F(Receipts, ConcurrentRecordingsKeepEveryReceipt) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    // A failed ASSERT inside this lambda only returns from the lambda, but gtest still records the
    // failure.
    threads.emplace_back([i] { ASSERT_TRUE(scan::record_install("id" + std::to_string(i), {"1", std::nullopt, std::nullopt})); });
  }
  for (auto& t : threads) t.join();
  // All sixteen ids are distinct, so any lost update shows up as a count below 16.
  EXPECT_EQ(scan::load_receipts().size(), 16u);
}

TEST_F(Receipts, FailureReportsTheSystemError) {
  // A file where the data folder should be.
  zt::write_file(tmp.path() / "Library/Application Support", "x");
  // Creating the data folder fails with ENOTDIR, and the expected text is that error's system
  // message.
  const auto r = scan::record_install("a", {"1", std::nullopt, std::nullopt});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not a directory");
}

// A process whose command line lies inside a bundle whose name holds regular-expression characters.
class RunningApp {
 public:
  // The copy makes the process's executable path, which is also argv[0], lie inside the bundle,
  // and "30" keeps it alive long enough to be seen. If the spawn fails, pid_ is -1, so started()
  // is false and the destructor skips the kill.
  explicit RunningApp(const fs::path& exe) {
    fs::create_directories(exe.parent_path());
    fs::copy_file("/bin/sleep", exe);
    std::string path = exe.string(), arg = "30";
    char* argv[] = {path.data(), arg.data(), nullptr};
    if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~RunningApp() {
    if (pid_ > 0) {
      // SIGKILL followed by waitpid also reaps the child, so no zombie outlives the test.
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

TEST(IsRunning, MatchesThePathLiterally) {
  zt::TempDir tmp;
  const auto app = tmp.path() / "Foo (1)+.app";
  RunningApp running(app / "Contents/MacOS/Foo");
  ASSERT_TRUE(running.started());
  EXPECT_TRUE(scan::is_running(app.string()));
  // Trailing slashes on the query are ignored.
  EXPECT_TRUE(scan::is_running(app.string() + "//"));
  // Same text read as a pattern would match these; literally it does not.
  EXPECT_FALSE(scan::is_running((tmp.path() / "Foo 1+.app").string()));
  EXPECT_FALSE(scan::is_running((tmp.path() / "Foo (1)+Xapp").string()));
  EXPECT_FALSE(scan::is_running((tmp.path() / "Bar.app").string()));
}

}  // namespace
