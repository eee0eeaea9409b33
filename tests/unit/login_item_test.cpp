// The login item and the programs the kit's actions start, against a Mac root.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/process.hpp"
#include "support/mac_world.hpp"
#include "zarn-updater/autostart.hpp"

namespace fs = std::filesystem;
namespace autostart = zarn_updater::autostart;

// The escape covers all five XML special characters. It is not idempotent: an already escaped
// "&amp;" has its ampersand escaped again, so text must be escaped exactly once. Empty input gives
// empty output.
TEST(LoginItem, XmlEscape) {
  EXPECT_EQ(autostart::xml_escape("a<b>\"c'&d"), "a&lt;b&gt;&quot;c&apos;&amp;d");
  EXPECT_EQ(autostart::xml_escape("&amp;"), "&amp;amp;");
  EXPECT_EQ(autostart::xml_escape(""), "");
}

// The expected text fixes the agent's exact layout. The label goes in Label, the escaped
// executable is the only ProgramArguments entry, and RunAtLoad is true. Any change of spacing or
// order in agent_plist breaks this comparison.
TEST(LoginItem, AgentText) {
  EXPECT_EQ(autostart::agent_plist("studio.zarn.suite", "/Applications/A & B.app/Contents/MacOS/a<b>"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "  <key>Label</key><string>studio.zarn.suite</string>\n"
            "  <key>ProgramArguments</key><array><string>/Applications/A &amp; B.app/Contents/MacOS/a&lt;b&gt;</string></array>\n"
            "  <key>RunAtLoad</key><true/>\n"
            "</dict>\n"
            "</plist>\n");
}

class MacRootTest : public ::testing::Test {
 protected:
  zt::MacWorld world;
  // ZARN_MAC_ROOT points the code under test at this world's root, so the launchctl and pbcopy it
  // runs are the world's. The last argument 1 overwrites any value already set.
  void SetUp() override { ::setenv("ZARN_MAC_ROOT", world.root().c_str(), 1); }
  // Every variable a test may set is cleared here. A failed ASSERT returns early from the test,
  // and this cleanup keeps a forced launchctl exit or an early pbcopy exit from reaching the next
  // test.
  void TearDown() override {
    for (const char* v : {"ZARN_MAC_ROOT", "ZARN_TEST_LAUNCHCTL_EXIT", "ZARN_TEST_LAUNCHCTL_REMOVES",
                          "ZARN_TEST_PBCOPY_EXIT_EARLY"})
      ::unsetenv(v);
  }
  // The agent's file name is the label passed to set_login_item plus ".plist", under the world's
  // home.
  fs::path agent() const { return world.home() / "Library/LaunchAgents/studio.zarn.suite.plist"; }
};

TEST_F(MacRootTest, LoginItemOutcomes) {
  const std::string exe = "/Applications/Zarn & Co.app/Contents/MacOS/zarn";
  const std::vector<std::string> load = {"load", "-w", agent().string()};
  const std::vector<std::string> unload = {"unload", "-w", agent().string()};

  // Enabled: the file stays, launchctl loaded it.
  EXPECT_TRUE(autostart::set_login_item(world.home(), "studio.zarn.suite", true, exe));
  // The written file must equal agent_plist's text exactly, with the ampersand in the app's folder
  // name escaped.
  EXPECT_EQ(zt::read_file(agent()), autostart::agent_plist("studio.zarn.suite", exe));
  EXPECT_NE(zt::read_file(agent()).find("Zarn &amp; Co.app"), std::string::npos);
  // Enabling must run launchctl exactly once: load -w with the agent's full path.
  EXPECT_EQ(world.calls("launchctl"), (std::vector<std::vector<std::string>>{load}));

  // Disabled: unloaded and removed; with no file launchctl still runs and nothing fails.
  world.clear_calls();
  // The test expects false from both disables, the second with no file left. Each still runs
  // launchctl unload, so exactly two unload calls are recorded.
  EXPECT_FALSE(autostart::set_login_item(world.home(), "studio.zarn.suite", false, exe));
  EXPECT_FALSE(fs::exists(agent()));
  EXPECT_FALSE(autostart::set_login_item(world.home(), "studio.zarn.suite", false, exe));
  EXPECT_EQ(world.calls("launchctl"), (std::vector<std::vector<std::string>>{unload, unload}));

  // launchctl fails: the file is removed.
  ::setenv("ZARN_TEST_LAUNCHCTL_EXIT", "5", 1);
  // A nonzero launchctl exit (5 here) makes enabling fail, and the agent file just written is
  // removed rather than left unloaded.
  EXPECT_FALSE(autostart::set_login_item(world.home(), "studio.zarn.suite", true, exe));
  EXPECT_FALSE(fs::exists(agent()));
  ::unsetenv("ZARN_TEST_LAUNCHCTL_EXIT");

  // launchctl succeeds but the file is gone afterwards.
  ::setenv("ZARN_TEST_LAUNCHCTL_REMOVES", "1", 1);
  // With ZARN_TEST_LAUNCHCTL_REMOVES set, launchctl exits 0 but the agent is gone afterwards, and
  // enabling must still report false.
  EXPECT_FALSE(autostart::set_login_item(world.home(), "studio.zarn.suite", true, exe));
  ::unsetenv("ZARN_TEST_LAUNCHCTL_REMOVES");

  // No executable path, or no launchctl at all.
  world.clear_calls();
  // Without an executable path, enabling fails before launchctl is run at all.
  EXPECT_FALSE(autostart::set_login_item(world.home(), "studio.zarn.suite", true, std::nullopt));
  EXPECT_TRUE(world.calls("launchctl").empty());
  fs::remove(world.root() / "bin/launchctl");
  // With the world's launchctl deleted, the run cannot start; enabling fails and the file written
  // for it is removed.
  EXPECT_FALSE(autostart::set_login_item(world.home(), "studio.zarn.suite", true, exe));
  EXPECT_FALSE(fs::exists(agent()));
}

TEST_F(MacRootTest, LoginItemUnwritableFolder) {
  // A regular file stands where the LaunchAgents folder belongs, so the agent cannot be written,
  // and launchctl must not be called.
  zt::write_file(world.home() / "Library/LaunchAgents", "a file where the folder should be");
  EXPECT_FALSE(autostart::set_login_item(world.home(), "studio.zarn.suite", true, "/x"));
  EXPECT_TRUE(world.calls("launchctl").empty());
}

TEST_F(MacRootTest, FeedingInputSurvivesAReaderThatQuits) {
  const std::string pbcopy = world.root() / "usr/bin/pbcopy";
  // run_attached feeds the given text to the program's standard input and returns its exit status.
  // The world's pbcopy writes what it receives to the clipboard log.
  auto r = platform::process::run_attached(pbcopy, {}, std::string_view("diagnostics\nline 2"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0);
  EXPECT_EQ(zt::read_file(world.root() / "var/log/zarn-mac/clipboard"), "diagnostics\nline 2");

  // Empty input still runs the program and leaves an empty clipboard log.
  r = platform::process::run_attached(pbcopy, {}, std::string_view(""));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0);
  EXPECT_EQ(zt::read_file(world.root() / "var/log/zarn-mac/clipboard"), "");

  // Far more than a pipe holds, to a program that exits without reading: the write breaks,
  // this process lives on, and the status is the program's.
  ::setenv("ZARN_TEST_PBCOPY_EXIT_EARLY", "1", 1);
  // 8 << 20 is 8,388,608 bytes, far more than a pipe buffer. Writing it blocks until the reader
  // exits, and then the write fails with a broken pipe.
  const std::string big(8 << 20, 'x');
  r = platform::process::run_attached(pbcopy, {}, std::string_view(big));
  ASSERT_TRUE(r);
  // The status reported is the program's own exit code (1), not a failure of the write.
  EXPECT_EQ(*r, 1);
  // A SIGPIPE still pending here would be delivered once unblocked, and its default action ends
  // the process.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));

  // A program that does not exist gives an empty result, not an exit status.
  EXPECT_FALSE(platform::process::run_attached((world.root() / "usr/bin/missing").string(), {}, std::string_view("x")));
}
