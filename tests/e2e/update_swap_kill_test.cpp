// The self-update's bundle swap is crash-safe: killed at any system call from the swap on,
// the bundle's path holds the old or the new app whole (or, where the exchange is refused and
// the kill falls between the two renames, nothing until the next start puts the old app
// back), and the next start leaves no staging folder. strace stops the probe exactly at the
// Nth call of a kind; only its main thread is traced.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>

#include <fstream>
#include <mutex>
#include <regex>

#include <nlohmann/json.hpp>

#include "support/bundles.hpp"
#include "support/support.hpp"
#include "support/traced.hpp"

namespace fs = std::filesystem;

namespace {

// Runs a swap probe under strace. A reference run records every rename, unlink and rmdir the
// install makes, then strace is told to inject SIGKILL at each chosen call in turn. After each
// kill the bundle tree is compared with the old or new snapshot. The probe's start step then runs,
// and the tree is checked again, along with Applications holding nothing but the bundle. SetUp
// builds both versions, packs and signs the new one with minisign, and serves the archive and a
// manifest from a loopback server. restore puts the old snapshot back before every run, so each
// kill starts from the same state.
constexpr const char* kStrace = "/usr/bin/strace";
// strace's inject when= counts calls of one syscall name, so reference numbers each name
// separately to match that count.
const char* const kCalls = "rename,renameat,renameat2,unlink,unlinkat,rmdir";

// Maps each path relative to dir to the file's bytes, or to "<dir>", so equality compares both
// structure and content; a missing dir gives an empty map, which kill_at reads as nothing at the
// path.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    out[fs::relative(e.path(), dir).string()] = e.is_regular_file() ? zt::read_file(e.path()) : "<dir>";
  return out;
}

// nth is the 1-based count among calls of the same name, for example 2 for the second unlinkat
// line; line feeds SCOPED_TRACE and the text searches in find.
struct Call {
  std::string name, line;
  int nth = 0;
};

class UpdateSwapKillTest : public ::testing::Test {
 protected:
  zt::TempDir tmp;
  fs::path apps = tmp.path() / "Applications";
  fs::path bundle = apps / "Zarn Suite.app";
  fs::path exe = bundle / "Contents/MacOS/zarn-library-app";
  fs::path snapshot = tmp.path() / "snapshot";
  std::map<std::string, std::string> old_tree, new_tree;
  std::string pubkey, archive;
  std::mutex mu;
  std::string manifest;  // under `mu`: written once the server runs
  zt::LoopbackServer server{-1};
  std::optional<zt::LoopbackServer::Serving> serving;

  // The version goes both into the plist and into the executable's and resources' contents, so
  // every file differs between the old and new trees.
  static fs::path make(const fs::path& dir, const std::string& version) {
    const fs::path b = zt::make_bundle(dir, "Zarn Suite.app", {{"CFBundleShortVersionString", version}});
    zt::write_file(b / "Contents/MacOS/zarn-library-app", "executable " + version);
    // Enough files that removing a copy takes many calls.
    for (int i = 0; i < 6; ++i) zt::write_file(b / ("Contents/Resources/r" + std::to_string(i)), version);
    return b;
  }

  void SetUp() override {
    // Skips when strace cannot run a trivial program, for example where ptrace is not allowed.
    if (zt::run(kStrace, {"-qq", "-o", "/dev/null", "/bin/true"}).code != 0) GTEST_SKIP() << "strace cannot trace here";
    ASSERT_GE(sodium_init(), 0);
    old_tree = tree_of(make(snapshot, "0.3.1"));
    const fs::path src = tmp.path() / "src";
    new_tree = tree_of(make(src, "0.3.2"));
    const fs::path tgz = tmp.path() / "u.tar.gz";
    ASSERT_EQ(zt::run("/usr/bin/tar", {"-czf", tgz.string(), "-C", src.string(), "Zarn Suite.app"}).code, 0);
    const fs::path key = tmp.path() / "k.key", pub = tmp.path() / "k.pub";
    // -W makes a key without a password so signing needs no input; signing writes
    // u.tar.gz.minisig, which the manifest embeds below.
    ASSERT_EQ(zt::run("/usr/bin/minisign", {"-G", "-W", "-p", pub.string(), "-s", key.string()}).code, 0);
    ASSERT_EQ(zt::run("/usr/bin/minisign", {"-S", "-s", key.string(), "-m", tgz.string()}).code, 0);
    pubkey = zt::base64(zt::read_file(pub));
    archive = zt::read_file(tgz);
    server.raw().Get("/u.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(archive, "application/gzip");
    });
    server.raw().Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu);
      res.set_content(manifest, "application/json");
    });
    serving.emplace(server.start());
    // The handlers read it when asked; the address is known once the server runs.
    std::lock_guard lock(mu);
    manifest = nlohmann::json{{"version", "0.3.2"},
                              {"platforms",
                               {{"darwin-aarch64",
                                 {{"url", server.origin() + "/u.tar.gz"},
                                  {"signature", zt::base64(zt::read_file(tgz.string() + ".minisig"))}}}}}}
                   .dump();
  }

  void restore() {
    fs::remove_all(apps);
    fs::create_directories(apps);
    // Applications ends up holding only the old Zarn Suite.app from the snapshot.
    fs::copy(snapshot, apps, fs::copy_options::recursive);
  }

  zt::RunResult traced(const std::vector<std::string>& strace_args) {
    std::vector<std::string> args = {"-qq", "-o", (tmp.path() / "trace").string(), "-e",
                                     std::string("trace=") + kCalls};
    args.insert(args.end(), strace_args.begin(), strace_args.end());
    // The probe installs over exe from the manifest URL, checking against pubkey, with 0.3.1 as
    // the current version.
    args.insert(args.end(), {"--", ZARN_SWAP_PROBE, "install", exe.string(), server.origin() + "/latest.json", pubkey,
                             "0.3.1"});
    return zt::run(kStrace, args, zt::under_ptrace({}));
  }

  // The uninjected run must finish with the new tree and only the bundle in Applications, so the
  // recorded calls are those of a good swap.
  std::vector<Call> reference(const std::vector<std::string>& extra = {}) {
    restore();
    auto r = traced(extra);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(tree_of(bundle), new_tree);
    EXPECT_EQ(names(), std::vector<std::string>{"Zarn Suite.app"});
    std::vector<Call> calls;
    std::map<std::string, int> counts;
    std::ifstream in(tmp.path() / "trace");
    // Only lines that begin with a syscall name and "(" are counted; other trace lines, such as
    // ones starting with "<", are skipped.
    const std::regex head(R"(^([a-z0-9_]+)\()");
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (std::regex_search(line, m, head)) calls.push_back({m[1], line, ++counts[m[1]]});
    }
    return calls;
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(apps)) out.push_back(e.path().filename());
    return out;
  }

  // Kills the probe at the call, checks the bundle, then "starts" and checks again.
  void kill_at(const Call& call, bool old_expected, const std::vector<std::string>& extra = {},
               bool may_be_missing = false) {
    SCOPED_TRACE(call.line);
    restore();
    // Only the Nth call with this name is hit, using the count that reference worked out.
    std::vector<std::string> args = {"-e", "inject=" + call.name + ":signal=SIGKILL:when=" + std::to_string(call.nth)};
    args.insert(args.end(), extra.begin(), extra.end());
    auto killed = traced(args);
    // zt::run gives -1 here for a probe that was ended by the signal rather than exiting.
    ASSERT_EQ(killed.code, -1) << "the probe was not killed\n" << killed.err;
    const auto left = tree_of(bundle);
    // An empty path is tolerated only when the caller allows it, which is the kill between the two
    // fallback renames.
    if (!(may_be_missing && left.empty())) {
      EXPECT_EQ(left, old_expected ? old_tree : new_tree);
    }

    // The start step must succeed, leave the expected whole app, and remove any staging folder, so
    // names lists only the bundle.
    auto start = zt::run(ZARN_SWAP_PROBE, {"start", exe.string()});
    ASSERT_EQ(start.code, 0) << start.err;
    EXPECT_EQ(tree_of(bundle), old_expected ? old_tree : new_tree);
    EXPECT_EQ(names(), std::vector<std::string>{"Zarn Suite.app"});
  }

  // The first call of a name starting with `kind` whose line holds the text.
  static std::size_t find(const std::vector<Call>& calls, const std::string& text, const std::string& kind) {
    for (std::size_t i = 0; i < calls.size(); ++i)
      if (calls[i].name.starts_with(kind) && calls[i].line.find(text) != std::string::npos) return i;
    // With no match the function returns calls.size(), which the callers' ASSERT_LT then rejects.
    ADD_FAILURE() << "no " << kind << " call with " << text;
    return calls.size();
  }
};

TEST_F(UpdateSwapKillTest, KilledAtTheExchangeOrTheCleanUpLeavesAWholeApp) {
  const auto calls = reference();
  const std::size_t exchange = find(calls, "RENAME_EXCHANGE", "renameat2");
  ASSERT_LT(exchange, calls.size());
  ASSERT_GT(calls.size(), exchange + 4) << "the clean-up after the exchange";
  // A kill at the exchange leaves the old app, and a kill at any later clean-up call leaves the
  // new one.
  kill_at(calls[exchange], true);
  for (std::size_t i = exchange + 1; i < calls.size(); ++i) kill_at(calls[i], false);
}

TEST_F(UpdateSwapKillTest, RefusedExchangeBetweenTheRenamesIsRepairedAtTheNextStart) {
  // Making every renameat2 fail with EINVAL forces the fallback path: the old app is renamed aside
  // to previous, then the new one is renamed into place.
  const std::vector<std::string> refuse = {"-e", "inject=renameat2:error=EINVAL"};
  const auto calls = reference(refuse);
  const std::size_t aside = find(calls, "/previous\"", "rename");
  // The call right after the aside rename must be the second rename, where the path is briefly
  // empty.
  ASSERT_LT(aside + 1, calls.size());
  EXPECT_TRUE(calls[aside + 1].name.starts_with("rename")) << calls[aside + 1].line;
  kill_at(calls[aside], true, refuse);
  kill_at(calls[aside + 1], true, refuse, true);
  // Once both renames are done, every later kill leaves the new app.
  for (std::size_t i = aside + 2; i < calls.size(); ++i) kill_at(calls[i], false, refuse);
}

}  // namespace
