#include <httplib.h>
#include <sodium.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/http.hpp"
#include "platform/updater.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace up = platform::updater;

std::string b64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

void must(const zt::RunResult& r, const std::string& what) {
  ASSERT_EQ(r.code, 0) << what << ": " << r.err;
}

// A minisign key pair made for the test.
struct Keys {
  fs::path sec;
  std::string pubkey;  // Base64 of the public-key file, as the settings hold it
  Keys(const fs::path& dir, const std::string& name) {
    sec = dir / (name + ".key");
    const fs::path pub = dir / (name + ".pub");
    must(zt::run("/usr/bin/minisign", {"-G", "-W", "-p", pub.string(), "-s", sec.string()}), "minisign -G");
    pubkey = b64(zt::read_file(pub));
  }
  // Base64 of the signature file of `file`; legacy: "Ed" over the file, else "ED" over its hash.
  std::string sign(const fs::path& file, bool legacy) const {
    const fs::path sig = file.string() + ".minisig";
    std::vector<std::string> args{"-S", "-s", sec.string(), "-m", file.string(), "-x", sig.string()};
    if (legacy) args.push_back("-l");
    must(zt::run("/usr/bin/minisign", args), "minisign -S");
    return b64(zt::read_file(sig));
  }
};

// Every file (its content) and folder ("/") below the root, by relative path.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const auto rel = fs::relative(e.path(), root).string();
    out[rel] = e.is_directory() ? "/" : zt::read_file(e.path());
  }
  return out;
}

// A temporary world: the running bundle in Applications/, update archives built beside it,
// a key pair, and a loopback server answering from `files`.
struct World {
  zt::TempDir tmp;
  fs::path apps = tmp.path() / "Applications";
  fs::path bundle = apps / "Zarn Suite.app";
  fs::path exe = bundle / "Contents/MacOS/zarn-library-app";
  Keys keys{tmp.path(), "good"};
  std::map<std::string, std::string> files;      // path -> body
  std::map<std::string, std::string> redirects;  // path -> Location
  zt::LoopbackServer server{-1};

  World() {
    zt::write_file(exe, "old executable");
    zt::write_file(bundle / "Contents/Info.plist", "old plist");
    zt::write_file(bundle / "Contents/Resources/only-old", "gone after the update");
    // Announces the whole archive, sends half of it and hangs up.
    server.raw().Get("/cut/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string body = files.at(req.matches[1]);
      res.set_content_provider(body.size(), "application/octet-stream",
                               [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset > 0) return false;
                                 sink.write(body.data(), body.size() / 2);
                                 return true;
                               });
    });
    // No Content-Length: the body comes in chunks.
    server.raw().Get("/chunked/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string body = files.at(req.matches[1]);
      res.set_chunked_content_provider("application/octet-stream", [body](std::size_t offset, httplib::DataSink& sink) {
        if (offset < body.size()) sink.write(body.data() + offset, std::min<std::size_t>(body.size() - offset, 1000));
        else sink.done();
        return true;
      });
    });
    server.raw().Get("/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      if (const auto to = redirects.find(req.matches[1]); to != redirects.end()) {
        res.status = 302;
        res.set_header("Location", to->second);
      } else if (const auto it = files.find(req.matches[1]); it != files.end()) {
        res.set_content(it->second, "application/octet-stream");
      } else {
        res.status = 404;
      }
    });
    server.start();
  }

  // A tar.gz of a new "Zarn Suite.app" (plus `extra` members, named as given, with -P).
  fs::path archive(const std::string& name, const std::vector<std::string>& extra = {}) {
    const fs::path src = tmp.path() / ("src-" + name);
    zt::write_file(src / "Zarn Suite.app/Contents/MacOS/zarn-library-app", "new executable");
    zt::write_file(src / "Zarn Suite.app/Contents/Info.plist", "new plist");
    zt::write_file(src / "outside", "outside");
    const fs::path out = tmp.path() / (name + ".tar.gz");
    std::vector<std::string> args{"-czPf", out.string(), "-C", src.string(), "Zarn Suite.app"};
    args.insert(args.end(), extra.begin(), extra.end());
    must(zt::run("/usr/bin/tar", args), "tar -c");
    files[name + ".tar.gz"] = zt::read_file(out);
    return out;
  }

  std::string url(const std::string& path) const { return server.origin() + "/" + path; }

  up::Settings settings(const std::string& manifest_path = "latest.json") const {
    return {{url(manifest_path)}, keys.pubkey, "0.3.1", "darwin-aarch64"};
  }

  up::Update update(const std::string& archive_name, const std::string& signature) const {
    return {"0.3.2", "", "", url(archive_name), signature};
  }

  std::expected<void, std::string> install(const up::Settings& s, const up::Update& u, const up::detail::Mover& move = {}) {
    auto rename = [](const fs::path& a, const fs::path& b, std::error_code& ec) { fs::rename(a, b, ec); };
    return up::detail::download_and_install(s, u, exe, {}, {}, move ? move : up::detail::Mover(rename));
  }
};

nlohmann::json manifest(const std::string& version, const std::string& url = "http://127.0.0.1:9/u.tar.gz") {
  return {{"version", version},
          {"notes", "Fixes."},
          {"pub_date", "2026-12-01T10:00:00Z"},
          {"platforms", {{"darwin-aarch64", {{"url", url}, {"signature", "c2ln"}}}}}};
}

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
    w.files["latest.json"] = c.body;
    auto r = up::check(w.settings());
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

  auto missing = up::check(w.settings("nothing-here.json"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "the update server answered the manifest request with status 404");
  auto unreachable = up::check({{"http://127.0.0.1:9/latest.json"}, "", "0.3.1"});
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().starts_with("could not fetch the update manifest: ")) << unreachable.error();
  EXPECT_FALSE(up::check({{"file:///etc/passwd"}, "", "0.3.1"}));
  EXPECT_FALSE(up::check({{}, "", "0.3.1"}));
}

TEST(UpdaterCheck, FollowsRedirectsToWebAddressesOnly) {
  World w;
  w.files["latest.json"] = manifest("0.3.2").dump();
  w.redirects["moved"] = w.url("latest.json");
  w.redirects["to-file"] = "file:///etc/passwd";
  auto r = up::check(w.settings("moved"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->has_value());
  EXPECT_FALSE(up::check(w.settings("to-file")));
}

// Sets environment variables for one scope.
struct Env {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  void set(const std::string& k, const std::optional<std::string>& v) {
    const char* old = std::getenv(k.c_str());
    saved.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
    v ? ::setenv(k.c_str(), v->c_str(), 1) : ::unsetenv(k.c_str());
  }
  ~Env() {
    for (auto it = saved.rbegin(); it != saved.rend(); ++it)
      it->second ? ::setenv(it->first.c_str(), it->second->c_str(), 1) : ::unsetenv(it->first.c_str());
  }
};

TEST(UpdaterCheck, GoesThroughTheProxyOfTheEnvironmentUnlikeOtherTraffic) {
  zt::LoopbackServer proxy(-1);
  std::vector<std::string> seen;
  proxy.raw().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    seen.push_back(req.target);
    res.set_content(manifest("0.3.2").dump(), "application/json");
  });
  proxy.start();
  zt::LoopbackServer direct(-1);
  direct.raw().Get("/plain", [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
  direct.start();

  Env env;
  env.set("http_proxy", proxy.origin());
  for (const char* k : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) env.set(k, std::nullopt);

  auto r = up::check({{"http://updates.invalid/latest.json"}, "", "0.3.1"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->has_value());
  EXPECT_EQ(seen, std::vector<std::string>{"http://updates.invalid/latest.json"});

  auto plain = platform::http::get_text(direct.origin() + "/plain", {});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(*plain, "direct");
  EXPECT_EQ(seen.size(), 1u);
}

TEST(UpdaterInstall, InstallsASignedUpdateInPlaceOfTheBundle) {
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "Ed" : "ED");
    World w;
    const fs::path archive = w.archive("u");
    // The legacy case also comes without a length.
    w.files["latest.json"] = manifest("0.3.2", w.url(legacy ? "chunked/u.tar.gz" : "u.tar.gz")).dump();
    auto m = nlohmann::json::parse(w.files["latest.json"]);
    m["platforms"]["darwin-aarch64"]["signature"] = w.keys.sign(archive, legacy);
    w.files["latest.json"] = m.dump();

    auto found = up::check(w.settings());
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(found->has_value());

    std::uint64_t received = 0;
    std::vector<std::optional<std::uint64_t>> totals;
    int done = 0;
    auto r = up::detail::download_and_install(
        w.settings(), **found, w.exe,
        [&](std::uint64_t n, std::optional<std::uint64_t> total) {
          EXPECT_EQ(done, 0);
          received += n;
          totals.push_back(total);
        },
        [&] { ++done; },
        [](const fs::path& a, const fs::path& b, std::error_code& ec) { fs::rename(a, b, ec); });
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(done, 1);
    EXPECT_EQ(received, fs::file_size(archive));
    ASSERT_FALSE(totals.empty());
    for (const auto& t : totals) EXPECT_EQ(t, legacy ? std::nullopt : std::optional(fs::file_size(archive)));

    const std::map<std::string, std::string> expected = {
        {"Zarn Suite.app", "/"},
        {"Zarn Suite.app/Contents", "/"},
        {"Zarn Suite.app/Contents/Info.plist", "new plist"},
        {"Zarn Suite.app/Contents/MacOS", "/"},
        {"Zarn Suite.app/Contents/MacOS/zarn-library-app", "new executable"},
    };
    EXPECT_EQ(snapshot(w.apps), expected);  // the old bundle and every working file gone
  }
}

TEST(UpdaterInstall, RefusesABadUpdateAndLeavesTheBundleAsItWas) {
  struct Case {
    std::string name;
    std::function<std::expected<void, std::string>(World&)> run;
    std::string error;  // a piece of the message
  };
  auto signed_update = [](World& w, const fs::path& archive, bool legacy = false) {
    return w.update(archive.filename().string(), w.keys.sign(archive, legacy));
  };
  const std::vector<Case> cases = {
      {"wrong key",
       [&](World& w) {
         Keys other(w.tmp.path(), "other");
         auto s = w.settings();
         s.pubkey = other.pubkey;
         return w.install(s, signed_update(w, w.archive("u")));
       },
       "signed with another key"},
      {"tampered archive (ED)",
       [&](World& w) {
         auto u = signed_update(w, w.archive("u"));
         w.files["u.tar.gz"][w.files["u.tar.gz"].size() / 2] ^= 1;
         return w.install(w.settings(), u);
       },
       "the update signature does not match the downloaded file"},
      {"tampered archive (Ed)",
       [&](World& w) {
         auto u = signed_update(w, w.archive("u"), true);
         w.files["u.tar.gz"].back() ^= 0x80;
         return w.install(w.settings(), u);
       },
       "the update signature does not match the downloaded file"},
      {"tampered trusted comment",
       [&](World& w) {
         const fs::path a = w.archive("u");
         w.keys.sign(a, false);
         std::string sig = zt::read_file(a.string() + ".minisig");
         sig.replace(sig.find("\ntrusted comment: ") + 18, 1, "X");
         return w.install(w.settings(), w.update("u.tar.gz", b64(sig)));
       },
       "trusted comment does not verify"},
      {"cut download",
       [&](World& w) {
         auto u = signed_update(w, w.archive("u"));
         u.url = w.url("cut/u.tar.gz");
         return w.install(w.settings(), u);
       },
       "could not download the update: "},
      {"member outside the folder",
       [&](World& w) { return w.install(w.settings(), signed_update(w, w.archive("u", {"Zarn Suite.app/../outside"}))); },
       "the update archive could not be unpacked: "},
      {"absolute member name",
       [&](World& w) {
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
         zt::write_file(w.tmp.path() / "junk.tar.gz", "not gzip at all");
         w.files["junk.tar.gz"] = "not gzip at all";
         return w.install(w.settings(), signed_update(w, w.tmp.path() / "junk.tar.gz"));
       },
       "the update archive could not be unpacked: "},
      {"not inside a bundle",
       [&](World& w) {
         const fs::path loose = w.tmp.path() / "bin/zarn-library-app";
         zt::write_file(loose, "x");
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
    EXPECT_EQ(snapshot(w.apps), before);
    EXPECT_FALSE(fs::exists(w.tmp.path() / "outside"));
  }
}

TEST(UpdaterInstall, PutsTheOldBundleBackWhenTheSwapFails) {
  for (const int failing : {1, 2}) {
    SCOPED_TRACE(failing);
    World w;
    const auto before = snapshot(w.apps);
    int calls = 0;
    auto r = w.install(w.settings(), w.update("u.tar.gz", w.keys.sign(w.archive("u"), false)),
                       [&](const fs::path& a, const fs::path& b, std::error_code& ec) {
                         if (++calls == failing) ec = std::make_error_code(std::errc::permission_denied);
                         else fs::rename(a, b, ec);
                       });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), failing == 1 ? "could not move the running app aside: Permission denied"
                                      : "could not move the new app into place: Permission denied");
    EXPECT_EQ(snapshot(w.apps), before);
  }
}

TEST(UpdaterRestart, StartsTheSameExecutableWithItsArgumentsThenExits) {
  zt::TempDir tmp;
  const fs::path exe = tmp.path() / "Zarn Suite.app/Contents/MacOS/zarn-library-app";
  const fs::path out = tmp.path() / "started";
  zt::write_file(exe, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"\n");
  fs::permissions(exe, fs::perms::owner_all);

  std::vector<int> exits;
  auto r = up::detail::restart(exe, {out.string(), "--background", "two words"}, [&](int code) { exits.push_back(code); });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(exits, std::vector<int>{0});
  for (int i = 0; i < 500 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(zt::read_file(out), out.string() + "\n--background\ntwo words\n");

  exits.clear();
  EXPECT_FALSE(up::detail::restart(tmp.path() / "missing", {}, [&](int code) { exits.push_back(code); }));
  EXPECT_TRUE(exits.empty());
}

}  // namespace
