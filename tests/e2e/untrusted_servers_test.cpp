// Servers that misbehave on purpose: an https address redirected to plain http, a download
// server that stops sending or paces itself under the floor, a checksum file that cannot be
// read, feeds with oversized or trailing content, remote text with controls in it. Each outcome is the launcher's, through its own clients.
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "catalog/load.hpp"
#include "platform/fs.hpp"
#include "platform/http.hpp"
#include "support/mac_world.hpp"
#include "support/paced_server.hpp"
#include "updater/updater.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The refusal text each client's outcome is compared against in the redirect test, copied into a
// std::string so it can be joined to prefixes such as "could not fetch the update manifest: ".
const std::string kRefused(platform::http::kDowngradeRefused);
// The warning a forced reinstall prints in its JSON when the checksum lookup answers with none; it
// is compared whole, so its dash and wording must match exactly.
const std::string kNoChecksum = "no published checksum for this artifact — integrity rests on the code signature check";
// The object path arrives with its "%2F" decoded or not, depending on the server.
const char* kObjectRoute = R"(/v0/b/zarn-test-bucket/o/desktop-releases(?:/|%2F)([^/%]+)(?:/|%2F)([^/]+))";

// Failed commands are judged by the last stderr line alone, so earlier lines do not affect the
// comparisons; output without lines gives an empty string.
std::string last_line(const std::string& text) {
  const auto lines = zt::lines_of(text);
  return lines.empty() ? std::string() : lines.back();
}

// Only the bundle id is set and everything else keeps BundleSpec's defaults; callers copy this and
// change the version to build a different release of the same app.
zt::BundleSpec app_spec() {
  zt::BundleSpec s;
  s.bundle_id = "studio.zarn.test.app";
  return s;
}

// The bytes of a tar.gz build of App.app.
std::string app_archive(const zt::MacWorld& world) {
  const fs::path src = world.base() / "src-app";
  fs::create_directories(src);
  zt::make_bundle(src, app_spec());
  // The archive is made of the folder that holds the bundle, so unpacking it puts the bundle at
  // the archive's top level.
  return zt::tar_gz_of(src);
}

// Size and sha256 are derived from the given bytes. For example, 379 'x's state a size of 379,
// which is the number in the oversize message further down. A server sending other bytes, or more
// of them, is therefore noticed by the client.
json tar_target(const std::string& url, const std::string& bytes) {
  return {{"platform", "darwin-aarch64"}, {"url", url},
          {"file", "App.tar.gz"},           {"kind", "tar.gz"},
          {"size", bytes.size()},           {"sha256", zt::sha256_hex(bytes)},
          {"signing", "estate-notarized"}};
}

// Every client is pointed at an https loopback origin whose catch-all redirects to plain http.
// Each case must end with the refusal, and the plain server must receive no request at all.
TEST(HttpsStaysHttps, NoClientFollowsARedirectToPlainHttp) {
  zt::MacWorld world;
  const std::string bytes = app_archive(world);
  // What the plain-http server would hand out: each is what the asking client could use.
  zt::LoopbackServer plain{-1};
  // The check after the loop needs this count to be zero, which shows that no client sent a
  // request to plain http.
  std::atomic<int> plain_requests{0};
  // Each path answers with content its client would accept, so a failing case cannot be put down
  // to bad content and only the refused redirect explains it.
  plain.raw().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    ++plain_requests;
    if (req.path == "/App.tar.gz") res.set_content(bytes, "application/gzip");
    else if (req.path == "/latest.json")
      res.set_content(json{{"version", "9.9.9"},
                           {"platforms", {{"darwin-aarch64", {{"url", "https://x/u.tar.gz"}, {"signature", "c2ln"}}}}}}
                          .dump(),
                      "application/json");
    else res.set_content(R"({"release": {"version": "6.6.6"}})", "application/json");
  });
  const auto plain_serving = plain.start();
  zt::LoopbackServer tls{-1, true};
  // httplib tries handlers in the order they were added, so /hop and /final must be registered
  // before the catch-all below, or they would be redirected to plain http too.
  tls.raw().Get("/hop/(.*)", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(tls.origin() + "/final/" + req.matches[1].str(), 302);
  });
  tls.raw().Get("/final/.*", [&](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  tls.raw().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(plain.origin() + req.path, 302);
  });
  const auto tls_serving = tls.start();
  const std::string at = tls.origin();

  // Writes a one-entry catalog with the given target, runs an install and returns the last stderr
  // line.
  const auto install = [&](json target) {
    world.write_catalog(json::array({zt::download_entry("app", "App", target)}));
    return last_line(world.app({"--install", "app"}).err);
  };
  struct Case {
    const char* client;
    std::function<std::string()> outcome;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"catalog endpoint",
       [&] {
         auto r = catalog::fetch(at + "/catalog.json");
         return r ? std::string("fetched") : r.error();
       },
       kRefused},
      {"live feed",
       [&] {
         json entry = zt::download_entry("app", "App", tar_target(at + "/App.tar.gz", bytes));
         entry["feed"] = {{"type", "library"}, {"url", at + "/library.json"}};
         world.write_catalog(json::array({entry}));
         // Removing ZARN_LIBRARY_NO_LIVE lets the scan fetch the feed, and the outcome is read
         // from live.app.error. Dumping both sides compares them as JSON strings.
         const auto r = world.app({"--scan"}, {{"ZARN_LIBRARY_NO_LIVE", std::nullopt}});
         return json::parse(r.out)["live"]["app"]["error"].dump();
       },
       json(kRefused).dump()},
      {"checksum file and update manifest (a request that follows redirects)",
       [&] {
         platform::http::Options o;
         o.total_timeout = std::chrono::seconds(20);
         // Redirects::follow tells the client to follow redirects, yet the hop from https to http
         // must still be refused.
         auto r = platform::http::request({"GET", at + "/library.json", {}, std::nullopt,
                                           platform::http::Redirects::follow}, o);
         return r ? "status " + std::to_string(r->status) : r.error().message;
       },
       kRefused},
      {"update check",
       [&] {
         updater::Settings s;
         s.endpoints = {at + "/latest.json"};
         s.current_version = "0.3.1";
         auto r = updater::check(s);
         return r ? std::string("checked") : r.error();
       },
       "could not fetch the update manifest: " + kRefused},
      {"update archive",
       [&] {
         // Signed with the test build's key, so only the transfer can refuse it.
         const fs::path key = fs::path(ZARN_FIXTURES_DIR) / "update-key";
         const fs::path signed_file = world.base() / "update.tar.gz";
         zt::write_file(signed_file, bytes);
         // If signing fails, the returned text names minisign, so the case fails with the reason
         // shown rather than with a misleading refusal.
         const auto sign = zt::run("/usr/bin/minisign", {"-S", "-s", (key / "test.key").string(), "-m",
                                                         signed_file.string(), "-x", signed_file.string() + ".minisig"});
         if (sign.code != 0) return "minisign: " + sign.err;
         // The file the updater would replace; after the loop its text must still be "running
         // build", which shows the refused update left it untouched.
         const fs::path exe = world.base() / "running/Zarn Suite.app/Contents/MacOS/zarn-library-app";
         zt::write_file(exe, "running build");
         updater::Settings s;
         s.pubkey = zt::base64(zt::read_file(key / "test.pub"));
         s.current_version = "0.3.1";
         const updater::Update u{"0.3.2", "", "", at + "/update.tar.gz",
                                 zt::base64(zt::read_file(signed_file.string() + ".minisig"))};
         auto r = updater::detail::download_and_install(s, u, exe, {}, {}, platform::fs::system_moves());
         return r ? std::string("installed") : r.error();
       },
       "could not download the update: " + kRefused},
      {"download", [&] { return install(tar_target(at + "/App.tar.gz", bytes)); },
       "install failed: download failed: " + kRefused},
      {"size request",
       [&] {
         // With no stated size, the install has to ask the server for one. That request is
         // redirected and refused, so the failure names the missing size rather than the download.
         json target = tar_target(at + "/App.tar.gz", bytes);
         target.erase("size");
         return install(target);
       },
       "install failed: neither the feed nor the server states a size for this download"},
  };
  // Every case runs against the same two servers; the three checks after the loop cover all of
  // them together.
  for (const auto& c : cases) EXPECT_EQ(c.outcome(), c.expected) << c.client;
  EXPECT_EQ(plain_requests.load(), 0);
  EXPECT_FALSE(fs::exists(world.applications() / "App.app"));
  EXPECT_EQ(zt::read_file(world.base() / "running/Zarn Suite.app/Contents/MacOS/zarn-library-app"), "running build");

  // Within https, redirects are followed as before.
  EXPECT_EQ(catalog::fetch(at + "/hop/x").value_or("failed"), "ok");
}

TEST(StalledDownload, EndsAtTheStallOrConnectLimit) {
  // The headers promise 4096 bytes, the same as the target's stated size, so only the pace and
  // never the length can end these downloads.
  const std::string headers = "HTTP/1.1 200 OK\r\nContent-Length: 4096\r\n\r\n";
  const std::string stalled = "install failed: download failed: the server stopped sending — less than 1 KiB/s "
                              "arrived for 3 s";
  using namespace std::chrono_literals;
  // Until the client hangs up.
  const auto quiet = [](zt::PacedServer::Connection& c) { c.pause(10min); };
  struct Case {
    const char* server;
    zt::PacedServer::Script script;  // once a request has arrived (a TLS handshake never makes one)
    const char* scheme;
    std::string expected;  // the last line, or its start when it ends in a space
  };
  const std::vector<Case> cases = {
      {"accepts and never answers", quiet, "http", stalled},
      {"stalls after its headers",
       [&](zt::PacedServer::Connection& c) {
         // Sending 100 bytes first shows that a download which has already received data is still
         // ended once the flow stops.
         if (c.send(headers + std::string(100, 'x'))) quiet(c);
       },
       "http", stalled},
      {"drips a byte every 400 ms",
       [&](zt::PacedServer::Connection& c) {
         // One byte every 400 ms is 2.5 B/s, far below the 1 KiB/s floor, yet the line is never
         // silent for 3 s; a check for silence alone would let it run forever.
         if (!c.send(headers)) return;
         while (c.pause(400ms) && c.send("x")) {
         }
       },
       "http", stalled},
      {"never finishes the TLS handshake", quiet, "https", "install failed: download failed: "},
  };
  for (const auto& c : cases) {
    zt::MacWorld world;
    zt::PacedServer server(c.script);
    const std::string url = std::string(c.scheme) + "://127.0.0.1:" + std::to_string(server.port()) + "/App.tar.gz";
    world.write_catalog(json::array({zt::download_entry("app", "App", tar_target(url, std::string(4096, 'x')))}));
    // Within the run's guard the install ends by itself.
    const auto r = world.app({"--install", "app"},
                             {{"ZARN_TEST_DOWNLOAD_STALL_S", "3"}, {"ZARN_TEST_DOWNLOAD_CONNECT_S", "2"}});
    EXPECT_EQ(r.code, 1) << c.server << ": " << r.err;
    const std::string line = last_line(r.err);
    // An expected text ending in a space is only a prefix, as in the TLS case where the wording
    // after "download failed: " is not pinned down.
    if (c.expected.ends_with(' ')) {
      EXPECT_TRUE(line.starts_with(c.expected)) << c.server << ": " << line;
    } else {
      EXPECT_EQ(line, c.expected) << c.server;
    }
    EXPECT_FALSE(fs::exists(world.applications() / "App.app")) << c.server;
  }
}

// Bursts or slow redirects that average under 1 KiB/s over the window never keep a download
// alive past it: the floor counts from the first request and across redirects. The bursts
// are large enough that a speed measured over the last few seconds would pass them.
TEST(StalledDownload, NoBurstsOrRedirectsOutliveTheFloor) {
  using namespace std::chrono_literals;
  // Six bursts of 6 KiB make 36 KiB, the target's stated size, so the length never ends the
  // download. One burst per 8 s averages 768 B/s, under the 1 KiB/s floor, even though each burst
  // alone is fast.
  constexpr std::size_t kBurst = 6 * 1024;
  constexpr int kBursts = 6;
  std::atomic<int> bursts_sent{0};
  zt::PacedServer bursting(zt::bursts(kBurst, kBursts, 8s, bursts_sent));
  // Each redirect comes after 8 s of silence, so only a floor that keeps counting across hops ends
  // this download.
  zt::PacedServer hopping(zt::slow_redirects(8s));
  struct Case {
    const char* server;
    std::string url;
    std::function<int()> served;  // bursts or hops that went out
  };
  const std::vector<Case> cases = {
      {"6 KiB every 8 s", bursting.origin() + "/App.tar.gz", [&] { return bursts_sent.load(); }},
      {"a redirect after every 8 s of silence", hopping.origin() + "/hop/0", [&] { return hopping.requests(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    zt::MacWorld world;
    world.write_catalog(json::array({zt::download_entry("app", "App", tar_target(c.url, std::string(kBurst * kBursts, 'x')))}));
    // A 10 s window means the third burst or hop, due at 16 s, should never be sent.
    const auto r = world.app({"--install", "app"}, {{"ZARN_TEST_DOWNLOAD_STALL_S", "10"}});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(last_line(r.err),
              "install failed: download failed: the server stopped sending — less than 1 KiB/s arrived for 10 s");
    // Ended within the window's first seconds after 10 s, before the third burst or hop at 16 s.
    EXPECT_LE(c.served(), 2);
    EXPECT_FALSE(fs::exists(world.applications() / "App.app"));
  }
}

// A length announced past the stated size ends the download at the headers, not at the stall
// window: the client hangs up while the server still holds the connection.
TEST(StalledDownload, AnAnnouncedLengthPastTheStatedSizeEndsAtTheHeaders) {
  // Resolves with whether the client hung up within 30 s. call_once guards it because the script
  // may run for more than one connection, and a promise can be set only once.
  std::promise<bool> hung_up;
  std::once_flag once;
  zt::PacedServer server([&](zt::PacedServer::Connection& c) {
    // The headers announce 100 000 bytes against a stated size of 379, so the client must refuse
    // as soon as it reads them.
    c.send(zt::ok_head(100'000));
    const bool closed = c.closed_within(std::chrono::seconds(30));
    std::call_once(once, [&] { hung_up.set_value(closed); });
  });
  zt::MacWorld world;
  world.write_catalog(
      json::array({zt::download_entry("app", "App", tar_target(server.origin() + "/App.tar.gz", std::string(379, 'x')))}));
  const auto r = world.app({"--install", "app"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(last_line(r.err), "install failed: download failed: the server sent more than the 379 bytes stated for "
                              "this download — it was discarded");
  // Blocks until the server script finishes; true means the client closed the connection while the
  // server was still holding it.
  EXPECT_TRUE(hung_up.get_future().get());
  EXPECT_FALSE(fs::exists(world.downloads() / "App.tar.part"));
}

// For a target without a sha256, only the storage's own 404 or a manifest that publishes no
// checksum for the build lets a reinstall go on unchecked; any other answer of the checksum
// file stops it before anything is downloaded, the installed app and its receipt as they were.
TEST(PublishedChecksum, OnlyAnAnswerOfNoneLetsTheInstallGoOn) {
  // The answer of the checksum file, given the storage's origin.
  using Answer = std::function<void(httplib::Response&, const std::string& storage)>;
  // Wraps a target entry in the release and delivery.targets.darwin-aarch64 layout that the
  // checksum lookup reads.
  const auto manifest_of = [](const json& entry) {
    return json{{"release", {{"version", "1.0"}}}, {"delivery", {{"targets", {{"darwin-aarch64", entry}}}}}}.dump();
  };
  // Turns a target entry into an Answer that serves it as a manifest; body below serves any text
  // as it is.
  const auto manifest = [&](const json& entry) {
    return [text = manifest_of(entry)](httplib::Response& res, const std::string&) {
      res.set_content(text, "application/json");
    };
  };
  const auto body = [](std::string text, const char* type = "application/json") {
    return [text, type](httplib::Response& res, const std::string&) { res.set_content(text, type); };
  };
  // The manifest as published: it names the build but gives no checksum for it.
  const std::string genuine = manifest_of({{"url", "https://x/App.tar.gz"}, {"file", "App.tar.gz"}});
  // Answers 404 to everything.
  zt::LoopbackServer elsewhere{-1};
  // Every path here answers 404. A redirect from the storage to this other origin must count as a
  // failure, not as "no checksum".
  elsewhere.raw().Get(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  const auto elsewhere_serving = elsewhere.start();

  // Cases expecting this text check only the start of the last line, because the reason that
  // follows the dash varies.
  const std::string unreadable = "install failed: could not read the published checksum — ";
  struct Case {
    const char* storage;
    std::optional<Answer> answer;  // none: nothing listens
    std::string expected;          // empty: installed with the no-checksum warning; else the last line's start
  };
  const std::vector<Case> cases = {
      {"a 404", [](httplib::Response& res, const std::string&) { res.status = 404; }, ""},
      {"a 404 after a redirect within the storage",
       [](httplib::Response& res, const std::string& storage) { res.set_redirect(storage + "/gone", 302); }, ""},
      {"no member for the platform", body(R"({"delivery": {"targets": {}}})"), ""},
      {"a member without a sha256", body(genuine), ""},
      {"a null sha256", manifest({{"sha256", nullptr}}), ""},
      {"an HTML page", body("<html><body>Sign in</body></html>", "text/html"),
       unreadable + "the manifest is not JSON: "},
      {"the manifest cut short", body(genuine.substr(0, genuine.size() - 3)), unreadable + "the manifest is not JSON: "},
      {"the manifest and 10 MiB of blanks", body(genuine + std::string(10 << 20, ' ')),
       unreadable + "the manifest is larger than 10485760 bytes"},
      {"the manifest and a byte that is not UTF-8", body(genuine + "\xff"),
       unreadable + "the manifest is not valid UTF-8"},
      {"an empty object", body("{}"), unreadable + "the manifest has no delivery.targets object"},
      {"targets that are no object", body(R"({"delivery": {"targets": []}})"),
       unreadable + "the manifest has no delivery.targets object"},
      {"a member that is no object", manifest("abc"), unreadable + "the manifest's target darwin-aarch64 is not an object"},
      {"a sha256 that is not a string", manifest({{"sha256", 5}}),
       unreadable + "the manifest's sha256 of darwin-aarch64 is not a string"},
      {"a redirect to another origin that answers 404",
       [&](httplib::Response& res, const std::string&) { res.set_redirect(elsewhere.origin() + "/gone", 302); },
       unreadable + "the storage redirected to " + elsewhere.origin() + ", which answered with HTTP status 404"},
      {"a 500", [](httplib::Response& res, const std::string&) { res.status = 500; },
       unreadable + "the storage answered with HTTP status 500"},
      {"a body cut short",
       [](httplib::Response& res, const std::string&) {
         // The response announces 200 bytes, writes 11 and then returns false, so the body arrives
         // cut short.
         res.set_content_provider(200, "application/json", [](std::size_t, std::size_t, httplib::DataSink& sink) {
           sink.write(R"({"delivery")", 11);
           return false;
         });
       },
       unreadable},
      {"no server", std::nullopt, unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.storage);
    zt::MacWorld world;
    zt::DownloadServer downloads{-1};
    // 1.0 is installed, checked against its checksum.
    const std::string installed = app_archive(world);
    downloads.put("App.tar.gz", installed);
    world.write_catalog(json::array({zt::download_entry("app", "App", tar_target(downloads.url("App.tar.gz"), installed))}));
    ASSERT_EQ(world.app({"--install", "app"}).code, 0);
    const fs::path plist = world.applications() / "App.app/Contents/Info.plist";
    const std::string plist_before = zt::read_file(plist);
    const std::string receipts_before = zt::read_file(world.receipts());
    ASSERT_NE(receipts_before, "");

    // The address now serves another build, and the target publishes no checksum.
    zt::BundleSpec other = app_spec();
    other.version = "6.6";
    const fs::path src = world.base() / "src-other";
    fs::create_directories(src);
    zt::make_bundle(src, other);
    const std::string served = zt::tar_gz_of(src);
    downloads.put("new.tar.gz", served);
    json target = tar_target(downloads.url("new.tar.gz"), served);
    // Without a sha256 the reinstall has to ask the storage for a published checksum, and the
    // case's answer decides the outcome.
    target.erase("sha256");
    world.write_catalog(json::array({zt::download_entry("app", "App", target)}));
    std::optional<zt::LoopbackServer> storage;
    std::optional<zt::LoopbackServer::Serving> serving;
    // With no answer the storage is never started, which gives the "no server" case.
    if (c.answer) {
      storage.emplace();
      storage->raw().Get(kObjectRoute, [&](const httplib::Request&, httplib::Response& res) {
        (*c.answer)(res, storage->origin());
      });
      storage->raw().Get("/gone", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
      serving.emplace(storage->start());
    }
    // --force makes the install go ahead although version 1.0 is already installed.
    const auto r = world.app({"--install", "app", "--force"});
    if (c.expected.empty()) {
      ASSERT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(json::parse(r.out)["warning"], kNoChecksum);
      // A changed Info.plist shows that the served 6.6 build actually replaced 1.0.
      EXPECT_NE(zt::read_file(plist), plist_before);
      continue;
    }
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(last_line(r.err).starts_with(c.expected)) << r.err;
    // Zero requests for the new archive show that the refusal came before any download started.
    EXPECT_EQ(downloads.requests("new.tar.gz"), 0);
    EXPECT_EQ(zt::read_file(plist), plist_before);
    EXPECT_EQ(zt::read_file(world.receipts()), receipts_before);
  }
}

// C1 and bidirectional controls of a catalog name, a feed's version or an app's own version
// reach the terminal only as \u escapes: the JSON each command prints holds none of them raw,
// and reads back as the same text.
TEST(RemoteControls, NoCommandPrintsThemRaw) {
  // Holds U+009B (the C1 CSI, which together with "2J" could clear a terminal) followed by the
  // right-to-left override, the right-to-left isolate, the right-to-left mark and the Arabic
  // letter mark.
  const std::string controls = "\u009b2J\u202e\u2067\u200f\u061c";
  const std::string name = "App" + controls;
  const std::string feed_version = "2.0" + controls;
  const std::string own_version = "1.0" + controls;
  // Returns the visible form of the first raw control it finds in the output, or an empty string
  // if there is none, so a failure names the character.
  const auto raw_control = [](const std::string& out) -> std::string {
    for (const char* c : {"\u009b", "\u202e", "\u2067", "\u200f", "\u061c"})
      if (out.find(c) != std::string::npos) return base::text::visible(c);
    return "";
  };
  zt::MacWorld world;
  zt::DownloadServer downloads{-1};
  const fs::path src = world.base() / "src-app";
  fs::create_directories(src);
  zt::BundleSpec spec = app_spec();
  spec.version = own_version;
  zt::make_bundle(src, spec);
  const std::string bytes = zt::tar_gz_of(src);
  downloads.put("App.tar.gz", bytes);
  json entry = zt::download_entry("app", name, tar_target(downloads.url("App.tar.gz"), bytes));
  // The feed has a type but no url; its requests are answered by the storage route below.
  entry["feed"] = {{"type", "library"}};
  world.write_catalog(json::array({entry}));
  zt::LoopbackServer storage;
  storage.raw().Get(kObjectRoute, [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(json{{"release", {{"version", feed_version}}},
                         {"delivery", {{"targets", {{"darwin-aarch64", tar_target(downloads.url("App.tar.gz"), bytes)}}}}}}
                        .dump(),
                    "application/json");
  });
  const auto storage_serving = storage.start();
  // Without ZARN_LIBRARY_NO_LIVE every command reads the live feed, so the feed's version reaches
  // all three outputs.
  const std::map<std::string, std::optional<std::string>> live = {{"ZARN_LIBRARY_NO_LIVE", std::nullopt}};

  const auto installed = world.app({"--install", "app"}, live);
  ASSERT_EQ(installed.code, 0) << installed.err;
  EXPECT_EQ(raw_control(installed.out), "");
  // Parsing brings the escapes back to the original characters, so the text compares equal to the
  // version that went in.
  EXPECT_EQ(json::parse(installed.out)["version"], own_version);

  const auto scanned = world.app({"--scan"}, live);
  ASSERT_EQ(scanned.code, 0) << scanned.err;
  EXPECT_EQ(raw_control(scanned.out), "");
  const json shelf = json::parse(scanned.out);
  EXPECT_EQ(shelf["catalog"]["entries"][0]["name"], name);
  EXPECT_EQ(shelf["statuses"][0]["latest_version"], feed_version);
  EXPECT_EQ(shelf["statuses"][0]["installed_version"], own_version);

  const auto planned = world.app({"--update", "app", "--dry-run"}, live);
  ASSERT_EQ(planned.code, 0) << planned.err;
  EXPECT_EQ(raw_control(planned.out), "");
  const json plan = json::parse(planned.out)["plan"];
  EXPECT_EQ(plan["latest_version"], feed_version);
  // The plan's reason must quote the feed version, controls included, and only in escaped form.
  EXPECT_NE(plan["reason"].get<std::string>().find(feed_version), std::string::npos) << plan.dump();
  EXPECT_EQ(raw_control(planned.err), "");
}

TEST(FeedText, OversizedVersionsAndTrailingBytesRefuseTheFeed) {
  // Exactly 64 characters, the longest version accepted; the "long" case adds one more and must be
  // refused.
  const std::string v64(64, '7');
  struct Case {
    const char* id;
    const char* type;
    std::string body;
    std::optional<std::string> error;  // none: the feed is taken
  };
  // In "nul" the JSON object is 31 characters, followed by two blanks at columns 32 and 33, so the
  // NUL byte at column 34 is where the trailing characters start.
  const std::vector<Case> cases = {
      {"edge", "latest",
       json{{"version", v64}, {"platforms", {{"darwin-aarch64", {{"url", "https://x/a.tar.gz"}}}}}}.dump(),
       std::nullopt},
      {"long", "latest", json{{"version", v64 + "7"}}.dump(), "latest.json has a version longer than 64 characters"},
      {"wide", "library", json{{"release", {{"version", std::string(65, 'e')}}}}.dump(),
       "library.json has a release.version longer than 64 characters"},
      {"nul", "library", std::string(R"({"release": {"version": "2.0"}}  )") + '\0' + R"({"not json)",
       "feed is not JSON: trailing characters at line 1 column 34"},
  };
  zt::MacWorld world;
  json entries = json::array();
  for (const auto& c : cases) {
    // Each case id also serves as the entry's name. The target's url is never fetched, because
    // only --scan runs.
    json entry = zt::download_entry(c.id, c.id, tar_target("https://x/a.tar.gz", "x"));
    entry["feed"] = {{"type", c.type}};
    entries.push_back(entry);
  }
  world.write_catalog(entries);
  zt::LoopbackServer storage;
  storage.raw().Get(kObjectRoute, [&](const httplib::Request& req, httplib::Response& res) {
    // matches[1] is kObjectRoute's first capture, the segment after desktop-releases, and it
    // selects the case whose body is served.
    for (const auto& c : cases)
      if (req.matches[1] == c.id) res.set_content(c.body, "application/json");
  });
  const auto storage_serving = storage.start();
  const auto r = world.app({"--scan"}, {{"ZARN_LIBRARY_NO_LIVE", std::nullopt}});
  ASSERT_EQ(r.code, 0) << r.err;
  const json live = json::parse(r.out)["live"];
  for (const auto& c : cases) {
    if (c.error) {
      EXPECT_EQ(live[c.id]["error"], *c.error) << c.id;
    } else {
      // An accepted feed shows "live" as its source; the dump in the message shows what came back
      // instead.
      EXPECT_EQ(live[c.id]["source"], "live") << c.id << ": " << live[c.id].dump();
    }
  }
}

}  // namespace
