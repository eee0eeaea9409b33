// Replacing an installed app is crash-safe: `--install --force` killed at the system calls of
// the swap always leaves a complete copy under the app's name, and the next run leaves no
// hidden copy behind. strace stops the launcher exactly at the Nth call of a kind; only the
// launcher's main thread is traced, so the counts are its own and not its children's.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/mac_world.hpp"
#include "support/traced.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kStrace = "/usr/bin/strace";
const char* const kCalls = "rename,renameat,renameat2,unlink,unlinkat,rmdir";

// Every file of a bundle with its content, by relative path.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    out[rel] = e.is_regular_file() ? zt::read_file(e.path()) : std::string("<dir>");
  }
  return out;
}

// One system call of the launcher as strace names it, and its number among calls of that name.
struct Call {
  std::string name;
  std::string line;
  int nth = 0;
};

class ReplaceKillTest : public ::testing::Test {
 protected:
  zt::MacWorld world;
  zt::DownloadServer server{-1};
  fs::path snapshot = world.base() / "snapshot";  // the installed old copy
  std::map<std::string, std::string> old_tree, new_tree;

  fs::path app() const { return world.applications() / "App.app"; }
  fs::path hidden_new() const { return world.applications() / ".App.app.zarn-new"; }
  fs::path hidden_old() const { return world.applications() / ".App.app.zarn-old"; }

  json serve(const std::string& file, const std::string& version, const std::vector<std::string>& markers = {}) {
    const fs::path src = world.base() / ("src-" + version);
    zt::BundleSpec spec;
    spec.version = version;
    spec.quarantined = false;
    spec.markers = markers;
    // Enough files that removing a copy takes many calls.
    for (int i = 0; i < 12; ++i) spec.contents["Resources/r" + std::to_string(i)] = version + "/" + std::to_string(i);
    zt::make_bundle(src, spec);
    const std::string bytes = zt::tar_gz_of(src);
    server.put(file, bytes);
    // Kept from an earlier run: every run reuses it and so makes the same calls.
    zt::write_file(world.downloads() / file, bytes);
    return {{"platform", "darwin-aarch64"}, {"url", server.url(file)}, {"file", file}, {"kind", "tar.gz"},
            {"size", bytes.size()}, {"sha256", zt::sha256_hex(bytes)}, {"signing", "estate-notarized"}};
  }

  void SetUp() override {
    if (zt::run(kStrace, {"-qq", "-o", "/dev/null", "/bin/true"}).code != 0) GTEST_SKIP() << "strace cannot trace here";
    world.write_catalog(json::array({zt::download_entry("app", "App", serve("App1.tar.gz", "1.0"))}));
    auto r = world.app({"--install", "app"});
    ASSERT_EQ(r.code, 0) << r.err;
    old_tree = tree_of(app());
    fs::create_directories(snapshot);
    fs::copy(app(), snapshot / "App.app", fs::copy_options::recursive);

    world.write_catalog(json::array({zt::download_entry("app", "App", serve("App2.tar.gz", "2.0"))}));
    new_tree = tree_of(world.base() / "src-2.0/App.app");
    ASSERT_FALSE(new_tree.empty());
    ASSERT_NE(old_tree, new_tree);
  }

  // The installed old copy, the new build still to come.
  void restore() {
    for (const auto& e : fs::directory_iterator(world.applications())) fs::remove_all(e.path());
    fs::copy(snapshot, world.applications(), fs::copy_options::recursive);
  }

  // Injections act only on traced calls, and the last "trace=" counts: one set for all runs.
  zt::RunResult traced(const std::vector<std::string>& strace_args) {
    std::vector<std::string> args = {"-qq", "-o", (world.base() / "trace").string(), "-e",
                                     std::string("trace=") + kCalls};
    args.insert(args.end(), strace_args.begin(), strace_args.end());
    args.insert(args.end(), {"--", ZARN_APP_EXE, "--install", "app", "--force"});
    return zt::run(kStrace, args, zt::under_ptrace(world.env()));
  }

  // The launcher's calls of interest during an undisturbed replacement.
  std::vector<Call> reference(const std::vector<std::string>& extra = {}) {
    restore();
    auto r = traced(extra);
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<Call> calls;
    std::map<std::string, int> counts;
    std::ifstream in(world.base() / "trace");
    const std::regex head(R"(^([a-z0-9_]+)\()");
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (!std::regex_search(line, m, head)) continue;
      calls.push_back({m[1], line, ++counts[m[1]]});
    }
    return calls;
  }

  // Kills the launcher at the call, checks what it left, then runs again undisturbed.
  void kill_at(const Call& call, const std::string& label, bool old_expected,
               const std::vector<std::string>& extra = {}, bool app_may_be_missing = false) {
    SCOPED_TRACE(label + ": " + call.line);
    restore();
    std::vector<std::string> args = {"-e", "inject=" + call.name + ":signal=SIGKILL:when=" + std::to_string(call.nth)};
    args.insert(args.end(), extra.begin(), extra.end());
    auto killed = traced(args);
    ASSERT_EQ(killed.code, -1) << "the launcher was not killed\n" << killed.err;
    const auto left = tree_of(app());
    if (!(app_may_be_missing && left.empty())) {
      EXPECT_EQ(left, old_expected ? old_tree : new_tree);
    }

    auto next = world.app({"--install", "app", "--force"});
    ASSERT_EQ(next.code, 0) << next.err;
    EXPECT_EQ(tree_of(app()), new_tree);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(world.applications())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"App.app"});
  }

  // The first call from `from` on whose line holds the text (and of that name, when given).
  static std::size_t find(const std::vector<Call>& calls, std::size_t from, const std::string& text,
                          const std::string& name = "") {
    for (std::size_t i = from; i < calls.size(); ++i)
      if (calls[i].line.find(text) != std::string::npos && (name.empty() || calls[i].name == name)) return i;
    ADD_FAILURE() << "no call with " << text;
    return calls.size() - 1;
  }
};

TEST_F(ReplaceKillTest, KilledAtTheSwapLeavesACompleteApp) {
  const auto calls = reference();
  ASSERT_EQ(tree_of(app()), new_tree);
  const std::size_t exchange = find(calls, 0, "RENAME_EXCHANGE");
  // The exchanged-out old copy is removed last by its own folder.
  std::size_t removed = exchange;
  for (std::size_t i = exchange + 1; i < calls.size(); ++i)
    if (calls[i].line.find(".App.app.zarn-new\"") != std::string::npos) removed = i;
  ASSERT_GT(removed, exchange + 1);
  ASSERT_LT(removed + 1, calls.size());

  kill_at(calls[exchange], "at the exchange", true);
  kill_at(calls[exchange + 1], "removing the old copy", false);
  kill_at(calls[removed], "removing the old copy's folder", false);
  kill_at(calls[removed + 1], "after the swap", false);
}

// Where the file system refuses the exchange the two renames do the work; a kill between
// them is the one point without an app under its name, and the next run puts it back.
TEST_F(ReplaceKillTest, RefusedExchangeFallsBackToTwoRenames) {
  const std::vector<std::string> refuse = {"-e", "inject=renameat2:error=EINVAL"};
  const auto calls = reference(refuse);
  EXPECT_EQ(tree_of(app()), new_tree);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(world.applications())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"App.app"});

  const std::size_t aside = find(calls, 0, ".App.app.zarn-old\")", "rename");
  const std::size_t into_place = find(calls, aside + 1, ".App.app.zarn-new\"", "rename");
  kill_at(calls[aside], "moving the old copy aside", true, refuse);
  kill_at(calls[into_place], "moving the new copy in", true, refuse, true);
}

// Killed between the two renames, the installed app lies only under its hidden old name. The
// next run puts it back before anything else, so one whose copy fails still leaves it there.
TEST_F(ReplaceKillTest, KilledBetweenTheRenamesThenAFailedCopyKeepsTheOldApp) {
  const std::vector<std::string> refuse = {"-e", "inject=renameat2:error=EINVAL"};
  const auto calls = reference(refuse);
  const std::size_t aside = find(calls, 0, ".App.app.zarn-old\")", "rename");
  const Call into_place = calls[find(calls, aside + 1, ".App.app.zarn-new\"", "rename")];
  for (const bool force : {true, false}) {
    SCOPED_TRACE(force ? "--force" : "without --force");
    world.write_catalog(json::array({zt::download_entry("app", "App", serve("App2.tar.gz", "2.0"))}));
    restore();
    std::vector<std::string> args = {"-e", "inject=" + into_place.name + ":signal=SIGKILL:when=" +
                                               std::to_string(into_place.nth)};
    args.insert(args.end(), refuse.begin(), refuse.end());
    ASSERT_EQ(traced(args).code, -1);
    ASSERT_FALSE(fs::exists(app()));
    ASSERT_EQ(tree_of(hidden_old()), old_tree);

    world.write_catalog(
        json::array({zt::download_entry("app", "App", serve("App3.tar.gz", "3.0", {".zarn-ditto-fail"}))}));
    std::vector<std::string> next = {"--install", "app"};
    if (force) next.push_back("--force");
    auto r = world.app(next);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(force ? "ditto failed: " : "App.app already exists"), std::string::npos) << r.err;
    EXPECT_EQ(tree_of(app()), old_tree);
    EXPECT_FALSE(fs::exists(hidden_old()));
  }
}

}  // namespace
