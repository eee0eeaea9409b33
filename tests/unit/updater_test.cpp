/*
 * Runs the updater end to end against a loopback HTTP server. World builds a temporary
 * Applications folder holding a running bundle, makes tar.gz archives signed with minisign, and
 * serves them, redirects and badly behaved bodies from maps guarded by one mutex. check reads and
 * compares the manifest, and download_and_install fetches, verifies, unpacks under limits and
 * swaps bundles through the Moves it is given, so tests can refuse or race each rename. Most cases
 * compare snapshots of Applications from before and after to show that a refused update leaves the
 * bundle as it was and no staging folder behind.
 */
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include <atomic>
#include <fcntl.h>
#include <unistd.h>

#include "platform/http.hpp"
#include "updater/updater.hpp"
#include "support/archives.hpp"
#include "support/bundles.hpp"
#include "support/paced_server.hpp"
#include "support/sanitized.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace up = updater;

// Fails the test with the command's stderr when it exits non-zero. Because this is an ASSERT
// inside a helper, it returns from this function only, and the caller goes on.
void must(const zt::RunResult& r, const std::string& what) {
  ASSERT_EQ(r.code, 0) << what << ": " << r.err;
}

// A minisign key pair made for the test.
struct Keys {
  fs::path sec;
  std::string pubkey;  // Base64 of the public-key file, as the settings hold it
  // -W makes a key with no password, so signing runs without a prompt. The whole public-key file,
  // comment line included, is Base64-encoded to match what Settings carries.
  Keys(const fs::path& dir, const std::string& name) {
    sec = dir / (name + ".key");
    const fs::path pub = dir / (name + ".pub");
    must(zt::run("/usr/bin/minisign", {"-G", "-W", "-p", pub.string(), "-s", sec.string()}), "minisign -G");
    pubkey = zt::base64(zt::read_file(pub));
  }
  // Base64 of the signature file of `file`; legacy: "Ed" over the file, else "ED" over its hash.
  std::string sign(const fs::path& file, bool legacy) const {
    const fs::path sig = file.string() + ".minisig";
    std::vector<std::string> args{"-S", "-s", sec.string(), "-m", file.string(), "-x", sig.string()};
    // -l selects the legacy form, which signs the file itself instead of its hash.
    if (legacy) args.push_back("-l");
    must(zt::run("/usr/bin/minisign", args), "minisign -S");
    // The Base64 covers the whole .minisig, trusted comment included, which the tampered-comment
    // case edits before encoding.
    return zt::base64(zt::read_file(sig));
  }
};

// Every file (its content) and folder ("/") below the root, by relative path.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // Folders map to "/" so that an emptied folder differs from a missing one, while files compare
  // byte for byte. Equal snapshots from before and after are how the cases prove that nothing
  // changed and no staging folder is left.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const auto rel = fs::relative(e.path(), root).string();
    // Paths are relative to the root, so snapshots of different Worlds compare equal when their
    // trees match.
    out[rel] = e.is_directory() ? "/" : zt::read_file(e.path());
  }
  return out;
}

// A temporary world: the running bundle in Applications/, update archives built beside it,
// a key pair, and a loopback server answering from what put() and redirect() gave it.
struct World {
  // tmp is declared first because every path member below, and keys, are built from tmp.path().
  // Member order is initialization order.
  zt::TempDir tmp;
  fs::path apps = tmp.path() / "Applications";
  fs::path bundle = apps / "Zarn Suite.app";
  fs::path exe = bundle / "Contents/MacOS/zarn-library-app";
  // Each World makes its own key pair, so signatures never carry over from one case to the next.
  Keys keys{tmp.path(), "good"};
  std::string new_plist;          // the Info.plist of the last archive
  std::atomic<bool> stop{false};  // ends the endless and trickling bodies
  std::mutex mu_;
  std::map<std::string, std::string> files_;      // path -> body, under mu_
  std::map<std::string, std::string> redirects_;  // path -> Location, under mu_
  zt::LoopbackServer server{-1};
  // Engaged at the end of the constructor, after every route is registered, so no request can
  // arrive at a half-set-up server.
  std::optional<zt::LoopbackServer::Serving> serving;

  // What the server answers from, shared with its threads.
  void put(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    files_[path] = std::move(body);
  }
  void redirect(const std::string& path, std::string location) {
    std::lock_guard lock(mu_);
    redirects_[path] = std::move(location);
  }
  // Copies the body out under the lock, so a handler works on its own copy while a test replaces
  // it with put().
  std::optional<std::string> file(const std::string& path) {
    std::lock_guard lock(mu_);
    const auto it = files_.find(path);
    return it == files_.end() ? std::nullopt : std::optional(it->second);
  }

  // The old bundle holds a file the new archive lacks, so a snapshot after install shows the
  // folder was replaced rather than merged into.
  World() {
    zt::write_file(exe, "old executable");
    zt::write_file(bundle / "Contents/Info.plist", "old plist");
    zt::write_file(bundle / "Contents/Resources/only-old", "gone after the update");
    // Announces the whole archive, sends half of it and hangs up.
    server.raw().Get("/cut/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      // value() throws when the path was never put. Every route taking a path therefore serves
      // only archives the test placed.
      const std::string body = file(req.matches[1]).value();
      res.set_content_provider(body.size(), "application/octet-stream",
                               [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 // The first call sends half of the body, and any later call
                                 // returns false and ends the response. The client then gets fewer
                                 // bytes than Content-Length, for example 5000 of a 10000-byte
                                 // archive.
                                 if (offset > 0) return false;
                                 sink.write(body.data(), body.size() / 2);
                                 return true;
                               });
    });
    // No Content-Length: the body comes in chunks.
    server.raw().Get("/chunked/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string body = file(req.matches[1]).value();
      res.set_chunked_content_provider("application/octet-stream", [body](std::size_t offset, httplib::DataSink& sink) {
        // Sends at most 1000 bytes per call, with offset advancing by what was sent. done() closes
        // the chunked stream, so the client never learns a total and its progress total stays
        // empty.
        if (offset < body.size()) sink.write(body.data() + offset, std::min<std::size_t>(body.size() - offset, 1000));
        else sink.done();
        return true;
      });
    });
    // An endless body without a length, and one announcing a huge length.
    server.raw().Get("/endless", [this](const httplib::Request&, httplib::Response& res) {
      // Sends 16 KiB per call with no length, until a write fails or stop is set, so only the
      // client's own cap can end it.
      res.set_chunked_content_provider("application/octet-stream", [this](std::size_t, httplib::DataSink& sink) {
        const std::string block(16 * 1024, 'x');
        return !stop.load() && sink.write(block.data(), block.size());
      });
    });
    // 512 MiB announced, within the download limit.
    server.raw().Get("/long", [this](const httplib::Request&, httplib::Response& res) {
      // A length the download cap allows, so that something other than the announced length (the
      // volume's free space in the tmpfs test) must stop the download.
      res.set_content_provider(std::size_t{512} << 20, "application/octet-stream",
                               [this](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 const std::string block(16 * 1024, 'x');
                                 return !stop.load() && sink.write(block.data(), block.size());
                               });
    });
    server.raw().Get("/huge", [this](const httplib::Request&, httplib::Response& res) {
      // Announces 1 << 40 bytes (1 TiB). The hostile-mirror test expects zero bytes written, so
      // the refusal must come from the headers alone.
      res.set_content_provider(std::size_t{1} << 40, "application/octet-stream",
                               [this](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 const std::string block(16 * 1024, 'x');
                                 return !stop.load() && sink.write(block.data(), block.size());
                               });
    });
    // 20 bytes every 100 ms of a 32 KiB archive.
    server.raw().Get("/trickle", [this](const httplib::Request&, httplib::Response& res) {
      // 20 bytes every 100 ms is 200 B/s, far under the 1 KiB/s floor. The 32 KiB would take about
      // 164 s, so only the rate check ends this download in time.
      res.set_content_provider(32 * 1024, "application/octet-stream",
                               [this](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                 return !stop.load() && sink.write("01234567890123456789", 20);
                               });
    });
    // httplib tries routes in the order they were registered, so this catch-all sees only paths
    // the routes above did not match. A redirect wins over a file put at the same path.
    server.raw().Get("/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::optional<std::string> location, body;
      {
        std::lock_guard lock(mu_);
        if (const auto to = redirects_.find(req.matches[1]); to != redirects_.end()) location = to->second;
      }
      if (!location) body = file(req.matches[1]);
      if (location) {
        res.status = 302;
        res.set_header("Location", *location);
      } else if (body) {
        res.set_content(*body, "application/octet-stream");
      } else {
        res.status = 404;
      }
    });
    // start() runs the server until serving is destroyed.
    serving.emplace(server.start());
  }
  // The body runs before any member is destroyed, so the endless providers stop writing before
  // serving and server are torn down.
  ~World() { stop = true; }

  // A tar.gz of a new "Zarn Suite.app" saying `version` (none: no version key), plus `extra`
  // members, named as given, with -P.
  fs::path archive(const std::string& name, const std::vector<std::string>& extra = {},
                   const std::optional<std::string>& version = "0.3.2") {
    // Each archive name gets its own source folder, so several archives can exist side by side in
    // one World.
    const fs::path src = tmp.path() / ("src-" + name);
    std::map<std::string, std::string> keys = {{"CFBundleIdentifier", "studio.zarn.suite"}};
    // With no version, the plist lacks CFBundleShortVersionString, which the no-version case
    // relies on.
    if (version) keys["CFBundleShortVersionString"] = *version;
    zt::make_bundle(src, "Zarn Suite.app", keys);
    // Saved so that a successful install can be checked against the plist that was actually
    // archived.
    new_plist = zt::read_file(src / "Zarn Suite.app/Contents/Info.plist");
    zt::write_file(src / "Zarn Suite.app/Contents/MacOS/zarn-library-app", "new executable");
    // `outside` sits beside the .app in the source folder. It enters the archive only when `extra`
    // names it, as in the two-top-level and `../` cases.
    zt::write_file(src / "outside", "outside");
    const fs::path out = tmp.path() / (name + ".tar.gz");
    // -P keeps a leading `/` and `..` in member names, so hostile names reach the archive as
    // written. -C makes "Zarn Suite.app" a top-level member.
    std::vector<std::string> args{"-czPf", out.string(), "-C", src.string(), "Zarn Suite.app"};
    args.insert(args.end(), extra.begin(), extra.end());
    must(zt::run("/usr/bin/tar", args), "tar -c");
    // Served as `<name>.tar.gz`, which is what update() and url() name.
    put(name + ".tar.gz", zt::read_file(out));
    return out;
  }

  std::string url(const std::string& path) const { return server.origin() + "/" + path; }

  up::Settings settings(const std::string& manifest_path = "latest.json") const {
    // The current version 0.3.1 is older than the archives' default 0.3.2, and darwin-aarch64 is
    // the platform key that manifest() fills in.
    return {{url(manifest_path)}, keys.pubkey, "0.3.1", "darwin-aarch64"};
  }

  up::Update update(const std::string& archive_name, const std::string& signature) const {
    // The version, 0.3.2, matches the default archive version and is newer than the settings'
    // 0.3.1. Notes and date stay empty because install does not read them in these tests.
    return {"0.3.2", "", "", url(archive_name), signature};
  }

  std::expected<void, std::string> install(const up::Settings& s, const up::Update& u,
                                           const platform::fs::Moves& moves = platform::fs::system_moves()) {
    // No progress or completion callbacks are passed. Only the Moves differ from case to case.
    return up::detail::download_and_install(s, u, exe, {}, {}, moves);
  }
};

// check only copies the url and signature into its result, so these defaults are compared as text
// and never fetched.
nlohmann::json manifest(const std::string& version, const std::string& url = "http://127.0.0.1:9/u.tar.gz") {
  return {{"version", version},
          {"notes", "Fixes."},
          {"pub_date", "2026-12-01T10:00:00Z"},
          {"platforms", {{"darwin-aarch64", {{"url", url}, {"signature", "c2ln"}}}}}};
}

// Versions are compared as semantic versions. A leading v is accepted, 0.3.10 is newer than 0.3.1,
// build metadata is ignored, 0.3.2-beta.1 is newer than 0.3.1, but 0.3.1-rc.1 is older. Two-part
// versions and leading zeros are refused.
TEST(UpdaterCheck, ReadsTheManifestAndComparesSemanticVersions) {
  World w;
  struct Case {
    std::string body;
    std::string expect;  // "update", "none", or a piece of the error
  };
  const std::vector<Case> cases = {
      {manifest("0.3.2").dump(), "update"},
      {manifest("v0.4.0").dump(), "update"},
      {manifest("0.3.10").dump(), "update"},
      {manifest("1.0.0+build.7").dump(), "update"},
      {manifest("0.3.2-beta.1").dump(), "update"},
      {manifest("0.3.1").dump(), "none"},
      {manifest("v0.3.1").dump(), "none"},
      {manifest("0.3.0").dump(), "none"},
      {manifest("0.3.1-rc.1").dump(), "none"},
      {manifest("0.3").dump(), "not a semantic version"},
      {manifest("0.3.01").dump(), "not a semantic version"},
      {"<html>", "not a JSON object"},
      {R"({"version": "0.3.2", "platforms": {"linux-x86_64": {"url": "u", "signature": "s"}}})",
       "has no entry for darwin-aarch64"},
      {R"({"version": "0.3.2", "platforms": {"darwin-aarch64": {"url": "u"}}})", "lacks its url or signature"},
      {R"({"version": 3, "platforms": {}})", "no version text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    w.put("latest.json", c.body);
    auto r = up::check(w.settings());
    // The version is returned as the manifest wrote it, v prefix included, since it is compared
    // with the raw JSON text.
    if (c.expect == "update") {
      ASSERT_TRUE(r) << r.error();
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ((*r)->version, nlohmann::json::parse(c.body)["version"].get<std::string>());
      EXPECT_EQ((*r)->notes, "Fixes.");
      EXPECT_EQ((*r)->pub_date, "2026-12-01T10:00:00Z");
      EXPECT_EQ((*r)->url, "http://127.0.0.1:9/u.tar.gz");
      EXPECT_EQ((*r)->signature, "c2ln");
    } else if (c.expect == "none") {
      ASSERT_TRUE(r) << r.error();
      EXPECT_FALSE(r->has_value());
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(c.expect), std::string::npos) << r.error();
    }
  }

  // A status other than success is reported with its number, not as an unreadable manifest.
  auto missing = up::check(w.settings("nothing-here.json"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "the update server answered the manifest request with status 404");
  // Failing to reach the server is reported under its own prefix, with the transport error after
  // it.
  auto unreachable = up::check({{"http://127.0.0.1:9/latest.json"}, "", "0.3.1"});
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().starts_with("could not fetch the update manifest: ")) << unreachable.error();
  // A file: URL and an empty list of manifest URLs are both refused.
  EXPECT_FALSE(up::check({{"file:///etc/passwd"}, "", "0.3.1"}));
  EXPECT_FALSE(up::check({{}, "", "0.3.1"}));
}

TEST(UpdaterCheck, FollowsRedirectsToWebAddressesOnly) {
  World w;
  w.put("latest.json", manifest("0.3.2").dump());
  // The same redirect route leads either to a web address, which is followed, or to a file: URL,
  // which makes check fail.
  w.redirect("moved", w.url("latest.json"));
  w.redirect("to-file", "file:///etc/passwd");
  auto r = up::check(w.settings("moved"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->has_value());
  EXPECT_FALSE(up::check(w.settings("to-file")));
}

// Sets environment variables for one scope.
struct Env {
  // Values are restored in reverse order, so a key set twice in one scope ends with its value from
  // before the scope.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  void set(const std::string& k, const std::optional<std::string>& v) {
    const char* old = std::getenv(k.c_str());
    saved.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
    // An empty optional unsets the variable rather than setting it to an empty string.
    v ? ::setenv(k.c_str(), v->c_str(), 1) : ::unsetenv(k.c_str());
  }
  ~Env() {
    for (auto it = saved.rbegin(); it != saved.rend(); ++it)
      it->second ? ::setenv(it->first.c_str(), it->second->c_str(), 1) : ::unsetenv(it->first.c_str());
  }
};

// A request sent through a proxy carries the full URL as its target, so `seen` shows which
// addresses went through the proxy.
TEST(UpdaterCheck, GoesThroughTheProxyOfTheEnvironmentUnlikeOtherTraffic) {
  std::mutex mu;
  std::vector<std::string> seen;  // under `mu`
  const auto seen_now = [&] {
    std::lock_guard lock(mu);
    return seen;
  };
  zt::LoopbackServer proxy(-1);
  proxy.raw().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      seen.push_back(req.target);
    }
    res.set_content(manifest("0.3.2").dump(), "application/json");
  });
  const auto proxy_serving = proxy.start();
  zt::LoopbackServer direct(-1);
  direct.raw().Get("/plain", [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
  const auto direct_serving = direct.start();

  Env env;
  env.set("http_proxy", proxy.origin());
  // Clearing these leaves http_proxy as the only proxy setting, so a no_proxy inherited from the
  // environment cannot send the request around the proxy.
  for (const char* k : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) env.set(k, std::nullopt);

  // A .invalid host never resolves, so a successful check can only have gone through the proxy.
  auto r = up::check({{"http://updates.invalid/latest.json"}, "", "0.3.1"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->has_value());
  EXPECT_EQ(seen_now(), std::vector<std::string>{"http://updates.invalid/latest.json"});

  // Other HTTP traffic ignores http_proxy: the direct fetch succeeds and the proxy still counts
  // one request.
  auto plain = platform::http::get_text(direct.origin() + "/plain", {});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(*plain, "direct");
  EXPECT_EQ(seen_now().size(), 1u);
}

TEST(UpdaterInstall, InstallsASignedUpdateInPlaceOfTheBundle) {
  // Runs once with each signature form. The legacy run is also served chunked, so its progress
  // totals are empty.
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "Ed" : "ED");
    World w;
    const fs::path archive = w.archive("u");
    // The legacy case also comes without a length.
    w.put("latest.json", manifest("0.3.2", w.url(legacy ? "chunked/u.tar.gz" : "u.tar.gz")).dump());
    auto m = nlohmann::json::parse(w.file("latest.json").value());
    // Signs the archive after it is final and writes the signature into the manifest that check
    // will read.
    m["platforms"]["darwin-aarch64"]["signature"] = w.keys.sign(archive, legacy);
    w.put("latest.json", m.dump());

    auto found = up::check(w.settings());
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(found->has_value());

    std::uint64_t received = 0;
    std::vector<std::optional<std::uint64_t>> totals;
    int done = 0;
    // Progress must come before completion: each progress call checks that done is still zero, and
    // done must fire exactly once.
    auto r = up::detail::download_and_install(
        w.settings(), **found, w.exe,
        [&](std::uint64_t n, std::optional<std::uint64_t> total) {
          EXPECT_EQ(done, 0);
          received += n;
          totals.push_back(total);
        },
        [&] { ++done; }, platform::fs::system_moves());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(done, 1);
    // The progress counts add up to the archive's size. The total is its size when Content-Length
    // is sent and empty when the body is chunked.
    EXPECT_EQ(received, fs::file_size(archive));
    ASSERT_FALSE(totals.empty());
    for (const auto& t : totals) EXPECT_EQ(t, legacy ? std::nullopt : std::optional(fs::file_size(archive)));

    const std::map<std::string, std::string> expected = {
        {"Zarn Suite.app", "/"},
        {"Zarn Suite.app/Contents", "/"},
        {"Zarn Suite.app/Contents/Info.plist", w.new_plist},
        {"Zarn Suite.app/Contents/MacOS", "/"},
        {"Zarn Suite.app/Contents/MacOS/zarn-library-app", "new executable"},
    };
    // The old bundle's extra file is gone, and nothing else is left in Applications.
    EXPECT_EQ(snapshot(w.apps), expected);  // the old bundle and every working file gone
  }
}

TEST(UpdaterInstall, RefusesABadUpdateAndLeavesTheBundleAsItWas) {
  struct Case {
    std::string name;
    std::function<std::expected<void, std::string>(World&)> run;
    std::string error;  // a piece of the message
  };
  // Signs the archive with the World's key and names it by file name, which is how it is served.
  auto signed_update = [](World& w, const fs::path& archive, bool legacy = false) {
    return w.update(archive.filename().string(), w.keys.sign(archive, legacy));
  };
  const std::vector<Case> cases = {
      {"wrong key",
       [&](World& w) {
         // The archive is signed with the World's own key, but the settings hold the other key.
         Keys other(w.tmp.path(), "other");
         auto s = w.settings();
         s.pubkey = other.pubkey;
         return w.install(s, signed_update(w, w.archive("u")));
       },
       "signed with another key"},
      {"tampered archive (ED)",
       [&](World& w) {
         auto u = signed_update(w, w.archive("u"));
         auto bytes = w.file("u.tar.gz").value();
         // Flips one bit in the middle of the served bytes, leaving the signature that was made
         // over the original.
         bytes[bytes.size() / 2] ^= 1;
         w.put("u.tar.gz", bytes);
         return w.install(w.settings(), u);
       },
       "the update signature does not match the downloaded file"},
      {"tampered archive (Ed)",
       [&](World& w) {
         auto u = signed_update(w, w.archive("u"), true);
         auto bytes = w.file("u.tar.gz").value();
         // In the legacy form the signature covers the file itself, so flipping the top bit of its
         // last byte must also fail.
         bytes.back() ^= 0x80;
         w.put("u.tar.gz", bytes);
         return w.install(w.settings(), u);
       },
       "the update signature does not match the downloaded file"},
      {"tampered trusted comment",
       [&](World& w) {
         const fs::path a = w.archive("u");
         w.keys.sign(a, false);
         std::string sig = zt::read_file(a.string() + ".minisig");
         // 18 is the length of "\ntrusted comment: ", so this changes the first character of the
         // comment while leaving the signature lines alone.
         sig.replace(sig.find("\ntrusted comment: ") + 18, 1, "X");
         return w.install(w.settings(), w.update("u.tar.gz", zt::base64(sig)));
       },
       "trusted comment does not verify"},
      {"cut download",
       [&](World& w) {
         auto u = signed_update(w, w.archive("u"));
         // The cut route announces the full length but sends only half of it.
         u.url = w.url("cut/u.tar.gz");
         return w.install(w.settings(), u);
       },
       "could not download the update: "},
      {"member outside the folder",
       [&](World& w) { return w.install(w.settings(), signed_update(w, w.archive("u", {"Zarn Suite.app/../outside"}))); },
       "the update archive holds a member outside its folder: Zarn Suite.app/../outside"},
      {"absolute member name",
       [&](World& w) {
         // The target must exist for tar to archive it under its absolute name. It is removed
         // before install so that the check below would see it if the install recreated it.
         const fs::path target = w.tmp.path() / "absolute-target";
         zt::write_file(target, "x");
         auto u = signed_update(w, w.archive("u", {target.string()}));
         fs::remove(target);
         auto r = w.install(w.settings(), u);
         EXPECT_FALSE(fs::exists(target));
         return r;
       },
       "a member outside its folder: /"},
      {"two top-level members",
       [&](World& w) { return w.install(w.settings(), signed_update(w, w.archive("u", {"outside"}))); },
       "exactly one top-level .app folder"},
      {"not an archive",
       [&](World& w) {
         // Any bytes can be signed, so the signature passes and only the unpack step fails.
         zt::write_file(w.tmp.path() / "junk.tar.gz", "not gzip at all");
         w.put("junk.tar.gz", "not gzip at all");
         return w.install(w.settings(), signed_update(w, w.tmp.path() / "junk.tar.gz"));
       },
       "the update archive could not be unpacked: "},
      {"not inside a bundle",
       [&](World& w) {
         const fs::path loose = w.tmp.path() / "bin/zarn-library-app";
         zt::write_file(loose, "x");
         // The loose executable has no .app folder above it. No Moves are given, because the
         // refusal is expected before any move.
         auto r = up::detail::download_and_install(w.settings(), signed_update(w, w.archive("u")), loose, {}, {}, {});
         fs::remove_all(w.tmp.path() / "bin");
         return r;
       },
       "the running executable is not inside an app bundle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    const auto before = snapshot(w.apps);
    auto r = c.run(w);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    // Beyond the bundle staying as it was, nothing may have been unpacked into the temporary
    // folder above Applications.
    EXPECT_EQ(snapshot(w.apps), before);
    EXPECT_FALSE(fs::exists(w.tmp.path() / "outside"));
  }
}

// The update archive is unpacked by the app install's rules: its one top-level .app is a real
// folder whose Info.plist is its own, it holds only folders, files and links, the unpack is
// bounded, and what it places is this user's without set-id bits or write for others.
TEST(UpdaterInstall, TheArchiveFollowsTheInstallRules) {
  // A valid bundle's members followed by the case's extra members, so each case differs from a
  // good archive in one way only.
  const auto bundle = [](std::vector<zt::Member> extra) {
    auto m = zt::bundle_members("Zarn Suite", "studio.zarn.suite", "0.3.2");
    m.insert(m.end(), extra.begin(), extra.end());
    return m;
  };
  // 128 MiB of zeros compresses to a small fraction of itself, far past 32 times the archive's
  // size.
  const zt::Member zeros = zt::zeros_member("Zarn Suite.app/Contents/Resources/zeros", 128 << 20);
  struct Case {
    std::string label;
    std::function<std::vector<zt::Member>(World&)> members;
    std::string error;
    zt::TarFormat format = zt::TarFormat::gnu;
  };
  auto hard_link_with_data = zt::hard_link_member("Zarn Suite.app/Contents/MacOS/ägain", "Zarn Suite.app/Contents/Info.plist");
  // Declares 1 GiB of data on a hard-link member. The pax form is used so that such a size can be
  // written for it.
  hard_link_with_data.zeros = std::uint64_t{1} << 30;
  const std::vector<Case> cases = {
      {"the app a link to a bundle elsewhere",
       [](World& w) {
         zt::write_file(w.tmp.path() / "elsewhere/Zarn Suite.app/Contents/Info.plist",
                        zt::info_plist_text("Zarn Suite", "studio.zarn.suite", "0.3.2"));
         return std::vector{zt::link_member("Zarn Suite.app", (w.tmp.path() / "elsewhere/Zarn Suite.app").string())};
       },
       "the update archive does not hold exactly one top-level .app folder"},
      {"Info.plist a link to one elsewhere",
       [&](World& w) {
         zt::write_file(w.tmp.path() / "elsewhere.plist", zt::info_plist_text("Zarn Suite", "studio.zarn.suite", "0.3.2"));
         auto m = bundle({});
         // Removes the bundle's own Info.plist so that the link to a plist elsewhere takes its
         // place.
         m.erase(m.begin() + 3);  // its own Info.plist
         m.push_back(zt::link_member("Zarn Suite.app/Contents/Info.plist", (w.tmp.path() / "elsewhere.plist").string()));
         return m;
       },
       "the update's app is refused: Zarn Suite.app/Contents/Info.plist is a link, not a file inside the app"},
      {"a character device",
       [&](World&) { return bundle({zt::node_member("Zarn Suite.app/Contents/tty", zt::Member::char_device)}); },
       "the update archive holds a device, FIFO or socket: Zarn Suite.app/Contents/tty"},
      {"a FIFO", [&](World&) { return bundle({zt::node_member("Zarn Suite.app/Contents/MacOS/pipe", zt::Member::fifo)}); },
       "the update archive holds a device, FIFO or socket: Zarn Suite.app/Contents/MacOS/pipe"},
      {"128 MiB of zeros", [&](World&) { return bundle({zeros}); },
       "the update archive unpacks to more than 32 times its size"},
      // Data that the unpack skips is inflated all the same.
      {"a hard link declaring 1 GiB of data", [&](World&) { return bundle({hard_link_with_data}); },
       "the update archive unpacks to more than 32 times its size", zt::TarFormat::pax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    World w;
    const fs::path archive = w.tmp.path() / "hostile.tar.gz";
    zt::write_tar_gz(archive, c.members(w), 9, c.format);
    w.put("hostile.tar.gz", zt::read_file(archive));
    const auto before = snapshot(w.apps);
    auto r = w.install(w.settings(), w.update("hostile.tar.gz", w.keys.sign(archive, false)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // A refused archive leaves neither a changed bundle nor a staging folder.
    EXPECT_EQ(snapshot(w.apps), before);  // no staging folder left either
  }

  // Set-id bits, a world-writable file, a sticky world-writable folder and a foreign owner must
  // all be cleared when the bundle is placed.
  World w;
  auto members = bundle({zt::file_member("Zarn Suite.app/Contents/MacOS/helper", "x", 06755),
                         zt::file_member("Zarn Suite.app/Contents/open", "x", 0666),
                         zt::folder_member("Zarn Suite.app/Contents/Shared", 01777)});
  for (auto& m : members) m.uid = m.gid = 4321;
  const fs::path archive = w.tmp.path() / "modes.tar.gz";
  zt::write_tar_gz(archive, members);
  w.put("modes.tar.gz", zt::read_file(archive));
  auto r = w.install(w.settings(), w.update("modes.tar.gz", w.keys.sign(archive, false)));
  ASSERT_TRUE(r) << r.error();
  for (const auto& e : fs::recursive_directory_iterator(w.bundle)) {
    struct stat st {};
    // lstat checks each entry itself, links included, rather than whatever a link points to.
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid()) << e.path();
    EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID | S_ISVTX | S_IWGRP | S_IWOTH), 0u) << e.path();
  }
}

// Where the exchange is refused, two renames stand in for it; a failure of either leaves the
// old bundle in place, and only a failed rollback keeps the staging folder with the old bundle.
TEST(UpdaterInstall, FallsBackToTwoRenamesAndPutsTheOldBundleBack) {
  // Refusing the exchange with invalid_argument makes the install fall back to two renames.
  const auto refused = [](const fs::path&, const fs::path&, std::error_code& ec) {
    ec = std::make_error_code(std::errc::invalid_argument);
  };
  struct Case {
    // Rename 1 moves the running app aside, rename 2 moves the new app in, and rename 3 puts the
    // old one back after a failed rename 2.
    std::set<int> failing;  // which renames fail, counted from 1
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{1}, "could not move the running app aside: Permission denied"},
      {{2}, "could not move the new app into place: Permission denied"},
      {{2, 3}, "could not move the new app into place: Permission denied; the previous app could not be put back and is at "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    World w;
    const auto before = snapshot(w.apps);
    int calls = 0;
    auto r = w.install(w.settings(), w.update("u.tar.gz", w.keys.sign(w.archive("u"), false)),
                       {refused, [&](const fs::path& a, const fs::path& b, std::error_code& ec) {
                          // Counts every rename call in order, so each number in `failing` picks
                          // one step.
                          if (c.failing.contains(++calls)) ec = std::make_error_code(std::errc::permission_denied);
                          else fs::rename(a, b, ec);
                        }});
    if (c.failing.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(zt::read_file(w.exe), "new executable");
      // Only the new bundle remains, which means the staging folder was removed.
      EXPECT_EQ(std::distance(fs::directory_iterator(w.apps), fs::directory_iterator()), 1);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    // When the rollback also fails, the old bundle waits in the staging folder. tidy at the next
    // start must restore it for the snapshot to match.
    if (c.failing.contains(3)) {
      // The old bundle survives under the staging folder, and the next start puts it back.
      EXPECT_FALSE(fs::exists(w.bundle));
      up::detail::tidy(w.exe);
    }
    EXPECT_EQ(snapshot(w.apps), before);
  }
}

// A mirror that controls the manifest but not the key: only a newer build that says what the
// manifest says installs, and no body can run on without end.
TEST(UpdaterInstall, HostileMirrorInstallsOnlyANewerBuildThatSaysWhatTheManifestSays) {
  struct Case {
    std::string name;
    std::string running, offered;                // versions: the running app's, the manifest's
    std::optional<std::string> inside = "0.3.3";  // the signed bundle's own
    std::string path = "u.tar.gz";                // where the archive is served from
    std::string error;                            // empty: installed
  };
  const std::vector<Case> cases = {
      {"a newer build", "0.3.2", "0.3.3", "0.3.3", "u.tar.gz", ""},
      {"the manifest's version with a v", "0.3.2", "v0.3.3", "0.3.3", "u.tar.gz", ""},
      {"an older signed build offered as newer", "0.3.2", "0.4.0", "0.3.1", "u.tar.gz",
       "the update's app is version 0.3.1, not the offered 0.4.0"},
      {"a mislabelled newer build", "0.3.2", "0.3.3", "0.3.4", "u.tar.gz",
       "the update's app is version 0.3.4, not the offered 0.3.3"},
      {"the running build again", "0.3.3", "0.3.3", "0.3.3", "u.tar.gz",
       "the update's app version 0.3.3 is not newer than the running 0.3.3"},
      {"a build without a version", "0.3.2", "0.3.3", std::nullopt, "u.tar.gz",
       "the update's app has no version in its Info.plist"},
      {"an endless body", "0.3.2", "0.3.3", "0.3.3", "endless",
       "could not download the update: it is larger than 64 KiB"},
      {"a huge announced length", "0.3.2", "0.3.3", "0.3.3", "huge",
       "could not download the update: it is larger than 64 KiB"},
      {"a trickling body", "0.3.2", "0.3.3", "0.3.3", "trickle",
       "could not download the update: less than 1 KiB/s arrived for 1 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    const auto before = snapshot(w.apps);
    auto s = w.settings();
    s.current_version = c.running;
    // A 64 KiB cap and a 1 s window end the endless, huge and trickling bodies quickly, while the
    // roughly small test archive still fits.
    s.max_download = 64 * 1024;
    s.rate_window = std::chrono::seconds(1);
    const fs::path archive = w.archive("u", {}, c.inside);
    auto u = w.update(c.path, w.keys.sign(archive, false));
    // The offered version comes from the manifest. It must equal the bundle's own version, after
    // any leading v is dropped, and be newer than the running one.
    u.version = c.offered;
    std::uint64_t written = 0;
    auto r = up::detail::download_and_install(
        s, u, w.exe, [&](std::uint64_t n, std::optional<std::uint64_t>) { written += n; }, {},
        platform::fs::system_moves());
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(zt::read_file(w.bundle / "Contents/Info.plist"), w.new_plist);
      EXPECT_EQ(std::distance(fs::directory_iterator(w.apps), fs::directory_iterator()), 1);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(snapshot(w.apps), before);  // staging removed, the bundle untouched
    // No refusal may write more than the cap. The huge announced length must be refused before any
    // byte arrives.
    EXPECT_LE(written, s.max_download);
    if (c.path == "huge") {
      EXPECT_EQ(written, 0u);
    }
  }

  // The manifest's version is bounded before anything else is read from it.
  World w;
  // "0.3." plus 62 nines is 66 characters, past the 64 limit. With 60 nines it is exactly 64 and
  // accepted.
  w.put("latest.json", manifest("0.3." + std::string(62, '9')).dump());
  auto r = up::check(w.settings());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the update manifest is not valid: the version is longer than 64 characters");
  w.put("latest.json", manifest("0.3." + std::string(60, '9')).dump());
  EXPECT_TRUE(up::check(w.settings()));
  // Arrays nested 100 deep are reported as not being an object, not with a nesting message.
  w.put("latest.json", std::string(100, '[') + std::string(100, ']'));
  r = up::check(w.settings());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the update manifest is not valid: not a JSON object");
}

// The plug-in's archive download keeps the app install's floor: bursts or slow redirects under
// 1 KiB/s on average over the window end it within the window from the first request (the
// bursts pass a speed measured over the last few seconds), and a length announced past the
// cap ends it at the headers. Nothing of the bundle changes.
TEST(UpdaterInstall, NoPaceOfTheServerOutlivesTheDownloadBounds) {
  using namespace std::chrono_literals;
  // 6 KiB every 8 s averages 768 B/s, under the 1 KiB/s floor, even though each burst arrives
  // quickly.
  constexpr std::size_t kBurst = 6 * 1024;
  std::atomic<int> bursts_sent{0};
  zt::PacedServer bursting(zt::bursts(kBurst, 6, 8s, bursts_sent));
  zt::PacedServer hopping(zt::slow_redirects(8s));
  std::promise<bool> hung_up;
  std::once_flag once;
  // Sends headers announcing 1 MiB and then waits up to 30 s for the client to close. call_once
  // keeps the promise from being set twice if more connections come.
  zt::PacedServer announcing([&](zt::PacedServer::Connection& c) {
    c.send(zt::ok_head(std::uint64_t{1} << 20));
    const bool closed = c.closed_within(30s);
    std::call_once(once, [&] { hung_up.set_value(closed); });
  });
  const std::string slow = "could not download the update: less than 1 KiB/s arrived for 10 s";
  struct Case {
    const char* server;
    std::string url;
    std::chrono::seconds window;
    std::string error;
    std::function<bool()> ended_in_time;
  };
  const std::vector<Case> cases = {
      {"6 KiB every 8 s", bursting.origin() + "/u.tar.gz", 10s, slow, [&] { return bursts_sent.load() <= 2; }},
      {"a redirect after every 8 s of silence", hopping.origin() + "/hop/0", 10s, slow,
       [&] { return hopping.requests() <= 2; }},
      {"1 MiB announced, nothing sent", announcing.origin() + "/u.tar.gz", 60s,
       "could not download the update: it is larger than 64 KiB", [&] { return hung_up.get_future().get(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    World w;
    const auto before = snapshot(w.apps);
    auto s = w.settings();
    s.max_download = 64 * 1024;
    s.rate_window = c.window;
    auto u = w.update("u.tar.gz", w.keys.sign(w.archive("u"), false));
    u.url = c.url;
    auto r = w.install(s, u);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // Before the third burst or hop at 16 s; the announced length before the server gave up.
    EXPECT_TRUE(c.ended_in_time());
    EXPECT_EQ(snapshot(w.apps), before);
  }
}

// At start: a missing bundle comes back from a staging folder; stale staging folders go, but
// not one a running download holds, nor folders of other names.
TEST(UpdaterInstall, StartPutsAMissingBundleBackAndRemovesStaleStaging) {
  World w;
  const auto before = snapshot(w.apps);
  // Staging folders are named after the bundle plus a suffix. The held one is locked, and the
  // other app's folder and the folder with an odd suffix must survive tidy.
  const fs::path stale = w.apps / ".Zarn Suite.app.update-AAAAAA";
  const fs::path held = w.apps / ".Zarn Suite.app.update-BBBBBB";
  const fs::path other = w.apps / ".Other.app.update-CCCCCC";
  const fs::path odd = w.apps / ".Zarn Suite.app.update-too-long";
  for (const auto& d : {stale / "unpacked/Zarn Suite.app", held, other, odd}) fs::create_directories(d);
  zt::write_file(stale / "update.tar.gz", "partial");
  // Moves the bundle into the stale folder, as an interrupted swap would leave it.
  fs::rename(w.bundle, stale / "previous");
  const int fd = ::open(held.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  // An exclusive lock on the folder marks it as held by a download that is still running.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  // tidy restores the bundle from the stale folder's previous copy and removes the rest of that
  // folder.
  up::detail::tidy(w.exe);
  ::close(fd);
  auto after = snapshot(w.apps);
  for (const auto& d : {held, other, odd}) {
    SCOPED_TRACE(d.filename().string());
    EXPECT_TRUE(fs::is_directory(d));
    after.erase(d.filename().string());
  }
  // Once the three kept folders are set aside, Applications matches its first state: bundle
  // restored, stale folder gone.
  EXPECT_EQ(after, before);

  // With the bundle in place a staging copy is only removed.
  fs::create_directories(stale / "previous/Contents");
  // With the lock released, the held folder is removed as well. A previous copy beside a present
  // bundle is deleted, not restored.
  up::detail::tidy(w.exe);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(held));
  EXPECT_EQ(zt::read_file(w.exe), "old executable");
}

// Only the bundle unpacked and checked is swapped in: one planted at its name at the last
// moment (a link to another bundle, or another folder) is taken back out, with or without the
// exchange, and the running bundle stays as it was.
TEST(UpdaterInstall, OnlyTheCheckedBundleIsSwappedIn) {
  struct Case {
    std::string label;
    bool exchange;
    bool link;  // else a folder copied from the other bundle
  };
  const std::vector<Case> cases = {
      {"a link, at the exchange", true, true},
      {"another folder, at the exchange", true, false},
      {"a link, at the second rename", false, true},
      {"another folder, at the second rename", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    World w;
    // The planted bundle lives outside Applications and must remain unchanged after the attempt.
    const fs::path evil = w.tmp.path() / "evil/Zarn Suite.app";
    zt::write_file(evil / "Contents/MacOS/zarn-library-app", "evil executable");
    zt::write_file(evil / "Contents/Info.plist", "evil plist");
    const auto before = snapshot(w.apps);
    bool raced = false;
    // Once: moves the unpacked bundle away and plants the other at its name.
    const auto plant = [&](const fs::path& fresh) {
      // Acts once, and only on the path inside the staging folder's unpacked folder, which is the
      // bundle that was just checked.
      if (raced || fresh.parent_path().filename() != "unpacked") return;
      raced = true;
      fs::rename(fresh, w.tmp.path() / "moved");
      if (c.link) fs::create_directory_symlink(evil, fresh);
      else fs::copy(evil, fresh, fs::copy_options::recursive);
    };
    const platform::fs::Moves real = platform::fs::system_moves();
    // With exchange off, the first function refuses, so planting happens at the rename that moves
    // the new bundle in. Otherwise it happens just before the real exchange.
    const platform::fs::Moves moves{[&](const fs::path& a, const fs::path& b, std::error_code& ec) {
                                      if (!c.exchange) {
                                        ec = std::make_error_code(std::errc::invalid_argument);
                                        return;
                                      }
                                      // In the exchange call the unpacked bundle is the second
                                      // path. In the rename call it is the first.
                                      plant(b);
                                      real.exchange(a, b, ec);
                                    },
                                    [&](const fs::path& a, const fs::path& b, std::error_code& ec) {
                                      plant(a);
                                      fs::rename(a, b, ec);
                                    }};
    auto r = w.install(w.settings(), w.update("u.tar.gz", w.keys.sign(w.archive("u"), false)), moves);
    ASSERT_TRUE(raced);
    ASSERT_FALSE(r);
    // The install notices the swapped-in folder and takes it back out, leaving the old executable
    // in place.
    EXPECT_EQ(r.error(), "could not install the update: the unpacked app is no longer the one that was checked");
    EXPECT_EQ(zt::read_file(w.exe), "old executable");
    EXPECT_EQ(snapshot(w.apps), before);  // the bundle as it was, and no staging left
    EXPECT_EQ(zt::read_file(evil / "Contents/MacOS/zarn-library-app"), "evil executable");
  }
}

// Quit during a download removes its staging folder; the download then ends at once.
TEST(UpdaterInstall, QuitDuringADownloadRemovesItsStaging) {
  World w;
  const auto before = snapshot(w.apps);
  std::atomic<std::uint64_t> received{0};
  std::expected<void, std::string> result;
  // The trickle route sends about 200 B/s, so the install is still downloading when
  // discard_staging runs.
  std::thread install([&] {
    result = up::detail::download_and_install(
        w.settings(), w.update("trickle", w.keys.sign(w.archive("u"), false)), w.exe,
        [&](std::uint64_t n, std::optional<std::uint64_t>) { received += n; }, {}, platform::fs::system_moves());
  });
  // Waits up to 5 s (500 × 10 ms) for the first bytes, which shows the staging folder already
  // exists.
  for (int i = 0; i < 500 && received == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GT(received.load(), 0u);
  EXPECT_NE(snapshot(w.apps), before);  // the staging folder
  // Called from this thread while the download runs. It removes the staging folder at once, and
  // the download then fails as quitting.
  up::discard_staging();
  EXPECT_EQ(snapshot(w.apps), before);
  install.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "could not download the update: the app is quitting");
  EXPECT_EQ(snapshot(w.apps), before);
}

// The download lands beside the app: on a small volume it stops while the volume keeps its
// reserve free, whether or not a length is announced, and leaves nothing behind.
TEST(UpdaterInstall, TheDownloadLeavesTheVolumeItsReserve) {
  // unshare and mount of a tmpfs need root.
  if (::geteuid() != 0) GTEST_SKIP() << "a private tmpfs mount needs root";
  if (zt::kThreadSanitized) GTEST_SKIP() << "the install runs in a forked copy of this test, which ThreadSanitizer cannot follow";
  World w;
  const std::string sig = w.keys.sign(w.archive("u"), false);
  for (const std::string path : {"endless", "long"}) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child makes a private mount namespace, so the small tmpfs over Applications is seen by
    // this process only. Exit code 90 tells the parent that no mount could be made.
    if (pid == 0) {
      // A private mount namespace with a 96 MiB volume for Applications.
      ::close(pipe_fds[0]);
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("zarn-small", w.apps.c_str(), "tmpfs", 0, "size=96m") != 0)
        ::_exit(90);
      // The fresh tmpfs hides the World's bundle, so the child writes one again inside the mount.
      zt::write_file(w.exe, "old executable");
      zt::write_file(w.bundle / "Contents/Info.plist", "old plist");
      std::atomic<bool> done{false};
      std::atomic<int> peak{0};
      // Samples every 2 ms the highest share of the volume in use while the install runs.
      std::thread sample([&] {
        while (!done) {
          struct statvfs v {};
          if (::statvfs(w.apps.c_str(), &v) == 0 && v.f_blocks > 0)
            peak = std::max<int>(peak, static_cast<int>(100 * (v.f_blocks - v.f_bavail) / v.f_blocks));
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      });
      const auto r = w.install(w.settings(), w.update(path, sig));
      done = true;
      sample.join();
      std::error_code ec;
      const auto left = std::distance(fs::directory_iterator(w.apps, ec), fs::directory_iterator());
      // The child sends its result, peak and entry count as three lines through the pipe, then
      // ends with _exit so no test teardown runs twice.
      const std::string out = (r ? std::string("installed") : r.error()) + "\n" + std::to_string(peak.load()) + "\n" +
                              std::to_string(left) + "\n";
      (void)!::write(pipe_fds[1], out.data(), out.size());
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string got;
    char buf[512];
    // Reads until end of file, which comes when the child's write end closes at its exit.
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 90) GTEST_SKIP() << "no private tmpfs mount can be made here";
    std::istringstream lines(got);
    std::string error, peak, left;
    std::getline(lines, error);
    std::getline(lines, peak);
    std::getline(lines, left);
    EXPECT_EQ(error, "not enough free space beside the app to download the update") << path;
    // The used share never goes past half the volume, for both the unannounced and the announced
    // body.
    EXPECT_LE(std::stoi(peak), 50) << path;
    // One entry is left: the bundle, with no staging folder.
    EXPECT_EQ(left, "1") << path << ": only the app is left";
  }
}

TEST(UpdaterRestart, StartsTheSameExecutableWithItsArgumentsThenExits) {
  zt::TempDir tmp;
  const fs::path exe = tmp.path() / "Zarn Suite.app/Contents/MacOS/zarn-library-app";
  const fs::path out = tmp.path() / "started";
  // The script writes its arguments, one per line, to a temporary file and renames it to its first
  // argument, so the test never reads a half-written file.
  zt::write_file(exe, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"\n");
  fs::permissions(exe, fs::perms::owner_all);

  std::vector<int> exits;
  // restart launches the executable with these arguments, then calls the exit function once with
  // code 0.
  auto r = up::detail::restart(exe, {out.string(), "--background", "two words"}, [&](int code) { exits.push_back(code); });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(exits, std::vector<int>{0});
  // The child runs on its own, so the test polls up to 5 s for its output.
  for (int i = 0; i < 500 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(zt::read_file(out), out.string() + "\n--background\ntwo words\n");

  exits.clear();
  // A missing executable returns an error, and the exit function is never called.
  EXPECT_FALSE(up::detail::restart(tmp.path() / "missing", {}, [&](int code) { exits.push_back(code); }));
  EXPECT_TRUE(exits.empty());
}

}  // namespace
