// Live release feeds through `--scan`, against a loopback release store.
#include <gtest/gtest.h>

#include <httplib.h>

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "catalog/live.hpp"
#include "support/bundles.hpp"
#include "support/support.hpp"

// Every thread this process starts is counted, so a test can tell how many a load started.
std::atomic<int> g_threads_started{0};

// Replaces the C library's thread-creation entry point for the whole test process. Each call bumps
// the counter before forwarding to the next definition, so a thread that then fails to start is
// still counted.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) noexcept {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  // The next definition is looked up on the first call only; a function-local static is
  // initialised once, even when threads race to it.
  static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  ++g_threads_started;
  return real(thread, attr, start, arg);
}

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using Env = std::map<std::string, std::optional<std::string>>;

// Object paths on the loopback store. They sit under one bucket, and the app's feed URLs must
// begin with the same prefix for the exact URL expectations below to match.
const std::string kObjects = "/v0/b/zarn-test-bucket/o/";
// Encoded "%2F" separates the release folder, the slug and the file, e.g. kBase +
// "plug%2Flatest.json?alt=media".
const std::string kBase = "http://127.0.0.1:47801" + kObjects + "desktop-releases%2F";
// The object path arrives with its "%2F" decoded or not, depending on the server.
const char* kObjectRoute = R"(/v0/b/zarn-test-bucket/o/desktop-releases(?:/|%2F)([^/%]+)(?:/|%2F)([^/]+))";

// Searches the catalog entries linearly by id. On a miss it records a non-fatal failure and
// returns a null value, so the test carries on and reports later mismatches too.
ordered_json entry_of(const ordered_json& shelf, const std::string& id) {
  for (const auto& e : shelf["catalog"]["entries"]) {
    if (e["id"] == id) return e;
  }
  ADD_FAILURE() << "no entry " << id;
  return {};
}

// Same search as entry_of, over the per-entry statuses of a scan.
ordered_json status_of(const ordered_json& shelf, const std::string& id) {
  for (const auto& s : shelf["statuses"]) {
    if (s["id"] == id) return s;
  }
  ADD_FAILURE() << "no status " << id;
  return {};
}

// Runs the app against a temporary home and scan root, while each test installs its own handler on
// the loopback store.
class LiveFeeds : public ::testing::Test {
 protected:
  // Holds "home", "apps" and any catalogs a test writes. It is declared first, so it outlives the
  // server.
  zt::TempDir tmp;
  std::atomic<int> requests{0};  // before the server, which counts in it until it has stopped
  // Each test registers its handlers on this server before calling start(), and the handlers are
  // what the app's feed requests reach.
  zt::LoopbackServer server;

  // Points HOME and the scan roots into the temporary folder, so a scan sees only the bundles a
  // test makes there. The catalog comes from the fixtures' "live" folder.
  Env env(const std::string& catalog) const {
    return {{"HOME", (tmp.path() / "home").string()},
            {"ZARN_LIBRARY_CATALOG", std::string(ZARN_FIXTURES_DIR) + "/live/" + catalog},
            {"ZARN_LIBRARY_SCAN_ROOTS", (tmp.path() / "apps").string()}};
  }

  // The exit code is checked without stopping the test, with stderr shown on failure. A stdout
  // that is not JSON makes parse throw, which fails the test.
  ordered_json scan(const Env& e) {
    const auto r = zt::run_app({"--scan"}, e);
    EXPECT_EQ(r.code, 0) << r.err;
    return ordered_json::parse(r.out);
  }
};

// One handler serves every outcome a live feed can have, keyed by the slug and file name captured
// from the route.
TEST_F(LiveFeeds, EveryOutcome) {
  server.raw().Get(kObjectRoute, [&](const httplib::Request& req, httplib::Response& res) {
    ++requests;
    // The first capture is the feed's slug and the second its file name. A catalog id need not
    // equal its slug: entry "slow" asks for "slow-feed".
    const std::string slug = req.matches[1], file = req.matches[2];
    const auto feed = [&](const std::string& body) { res.set_content(body, "application/json"); };
    // An updater-style feed with two platforms. The darwin URL points back into this store, with
    // an encoded space in the file name.
    if (slug == "plug" && file == "latest.json") {
      feed(R"({"version": "1.2.0", "notes": "new notes", "platforms": {
        "darwin-aarch64": {"url": ")" + kBase + R"(plug%2FPlug%20App.app.tar.gz?alt=media", "sha256": "abc", "size": 42},
        "windows-x86_64": {"url": "https://x/plug.msi"}}})");
    } else if (slug == "maker" && file == "library.json") {
      // A library-style feed carrying build and channel. Its target names its file in upper case.
      feed(R"({"release": {"version": "2.0", "build": 7, "channel": "beta"},
        "delivery": {"targets": {"darwin-arm64": {"url": "http://127.0.0.1:47801/dl/maker.dmg", "file": "Maker.DMG"}}}})");
    } else if (slug == "winonly") {
      // Only a Windows target, so no darwin target exists to install from.
      feed(R"({"release": {"version": "9.0"}, "delivery": {"targets": {"windows-x86_64": {"url": "https://x/w.msi"}}}})");
    } else if (slug == "garbage") {
      // A body that fails JSON parsing.
      feed("<html>not a feed</html>");
    } else if (slug == "empty") {
      // Valid JSON with no release in it.
      feed("{}");
    } else if (slug == "slow-feed" && file == "library.json") {
      // Answers only after 6.8 s, which the app gives up on before then; the assertions below
      // expect a "timed out" error.
      std::this_thread::sleep_for(std::chrono::milliseconds(6800));
      feed(R"({"release": {"version": "5.0"}})");
    } else {
      // Every other slug or file is missing, which is how entry "gone" gets its 404.
      res.status = 404;
    }
  });
  const auto serving = server.start();
  // Plug 1.0 is installed, so the 1.2.0 feed should make Plug's status "update-available".
  zt::make_bundle(tmp.path() / "apps", "Plug.app", {{"CFBundleName", "Plug"}, {"CFBundleShortVersionString", "1.0"}});

  const auto shelf = scan(env("catalog.json"));
  const auto& live = shelf["live"];
  std::vector<std::string> ids;
  // The keys are collected in output order, so the comparison below also checks that the app lists
  // them sorted by id.
  for (const auto& [k, v] : live.items()) ids.push_back(k);
  EXPECT_EQ(ids, (std::vector<std::string>{"empty", "garbage", "gone", "maker", "plug", "slow", "winonly"}));
  // Seven requests for seven live entries: each feed is fetched once, including the ones that
  // fail.
  EXPECT_EQ(requests.load(), 7);
  // Only plug and maker get a usable live release.
  EXPECT_EQ(shelf["live_count"], 2);

  EXPECT_EQ(live["plug"], ordered_json::parse(R"({"source": "live", "feed_url": ")" + kBase +
                                              R"(plug%2Flatest.json?alt=media", "feed_type": "updater", "error": null})"));
  const auto plug = entry_of(shelf, "plug");
  // An updater feed has no build or channel, so both come out null.
  EXPECT_EQ(plug["release"], ordered_json::parse(R"({"version": "1.2.0", "pub_date": "2026-01-01",
      "notes": "new notes", "build": null, "channel": null})"));
  ASSERT_EQ(plug["targets"].size(), 1u);  // no catalog target for Windows: skipped
  // The file name is the URL's last segment, decoded and without its query:
  // "Plug%20App.app.tar.gz?alt=media" gives "Plug App.app.tar.gz".
  EXPECT_EQ(plug["targets"][0]["file"], "Plug App.app.tar.gz");
  // The kind keeps the two-part extension rather than just "gz".
  EXPECT_EQ(plug["targets"][0]["kind"], "tar.gz");
  EXPECT_EQ(plug["targets"][0]["size"], 42);
  EXPECT_EQ(plug["targets"][0]["sha256"], "abc");
  EXPECT_EQ(plug["targets"][0]["label"], "Apple silicon");
  const auto plug_status = status_of(shelf, "plug");
  EXPECT_EQ(plug_status["status"], "update-available");
  EXPECT_EQ(plug_status["installed_version"], "1.0");
  EXPECT_EQ(plug_status["latest_version"], "1.2.0");
  EXPECT_EQ(plug_status["version_source"], "live");

  EXPECT_EQ(live["maker"]["source"], "live");
  EXPECT_EQ(live["maker"]["feed_type"], "library");
  const auto maker = entry_of(shelf, "maker");
  EXPECT_EQ(maker["release"]["version"], "2.0");
  // The feed's numeric build 7 comes out as the string "7".
  EXPECT_EQ(maker["release"]["build"], "7");
  EXPECT_EQ(maker["targets"][0]["kind"], "dmg");
  EXPECT_EQ(maker["targets"][0]["size"], 11);  // same address as the catalog's: carried
  EXPECT_EQ(maker["targets"][0]["sha256"], "cat");
  // No Maker bundle was made under "apps".
  EXPECT_EQ(status_of(shelf, "maker")["status"], "not-installed");
  EXPECT_EQ(status_of(shelf, "maker")["latest_build"], "7");

  // get<std::string> throws on a null error, which would fail the test for an entry that
  // unexpectedly succeeded.
  const auto error_of = [&](const char* id) { return live[id]["error"].get<std::string>(); };
  EXPECT_EQ(live["gone"]["source"], "catalog");
  EXPECT_NE(error_of("gone").find("404"), std::string::npos) << error_of("gone");
  // A feed that parses but cannot be installed still yields an error, and the entry keeps the
  // catalog's release 8.0.
  EXPECT_EQ(error_of("winonly"), "live feed (version 9.0) has no installable darwin target \u2014 using the catalog release");
  EXPECT_EQ(entry_of(shelf, "winonly")["release"]["version"], "8.0");
  EXPECT_EQ(status_of(shelf, "winonly")["version_source"], "catalog");
  EXPECT_TRUE(error_of("garbage").starts_with("feed is not JSON: ")) << error_of("garbage");
  EXPECT_EQ(error_of("empty"), "library.json has no release");
  // The feed URL is built from the slug "slow-feed", not from the entry id.
  EXPECT_EQ(live["slow"]["feed_url"], kBase + "slow-feed%2Flibrary.json?alt=media");
  EXPECT_NE(error_of("slow").find("timed out"), std::string::npos) << error_of("slow");
  // After the time-out, the entry has no release at all.
  EXPECT_EQ(entry_of(shelf, "slow")["release"], nullptr);
}

// With live feeds switched off, no request reaches the store, and every live entry says why.
TEST_F(LiveFeeds, NoLiveMakesNoRequest) {
  server.raw().Get(kObjectRoute, [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content(R"({"release": {"version": "5.0"}})", "application/json");
  });
  const auto serving = server.start();
  auto e = env("parallel.json");
  // Being set is enough: the value here is empty.
  e["ZARN_LIBRARY_NO_LIVE"] = "";
  const auto shelf = scan(e);
  EXPECT_EQ(requests.load(), 0);
  EXPECT_EQ(shelf["live_count"], 0);
  for (const auto& [id, info] : shelf["live"].items()) EXPECT_EQ(info["error"], "ZARN_LIBRARY_NO_LIVE set") << id;
}

// Each feed answers only once all four requests are in flight: a fetch that waits for
// one feed before asking the next gets errors instead.
TEST_F(LiveFeeds, FeedsAreFetchedAtTheSameTime) {
  // A barrier shared by the handler threads, counting the requests that have arrived.
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  server.raw().Get(kObjectRoute, [&](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(m);
    ++arrived;
    cv.notify_all();
    // Each request waits up to 5 s for the fourth arrival. A fetch that asks one feed at a time
    // leaves every wait unmet and gets 503s.
    if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return arrived >= 4; })) {
      res.status = 503;
      return;
    }
    // The version is "1." followed by the slug, e.g. "1.p3", so each entry can be checked against
    // its own feed.
    res.set_content(R"({"release": {"version": "1.)" + std::string(req.matches[1]) + R"("}})", "application/json");
  });
  const auto serving = server.start();
  const auto shelf = scan(env("parallel.json"));
  // Stopping here means no handler still touches the local mutex, condition variable or counter
  // once the test body ends and destroys them.
  server.stop();
  EXPECT_EQ(shelf["live_count"], 4);
  for (const char* id : {"p1", "p2", "p3", "p4"}) {
    EXPECT_EQ(shelf["live"][id]["source"], "live") << shelf["live"][id].dump();
    EXPECT_EQ(status_of(shelf, id)["latest_version"], std::string("1.") + id);
  }
}

// An in-process load of a catalog written for the test, against the loopback release store.
class LiveLoad : public LiveFeeds {
 protected:
  // load_live runs inside this process, so it reads the process's own environment rather than a
  // child's.
  void SetUp() override {
    setenv("HOME", (tmp.path() / "home").c_str(), 1);
    // A flag left over from an earlier test would otherwise switch live feeds off.
    unsetenv("ZARN_LIBRARY_NO_LIVE");
  }
  // Writes a schema-1 catalog into the temporary folder and points the in-process load at it.
  void use_catalog(const ordered_json& entries) {
    const fs::path file = tmp.path() / "catalog.json";
    zt::write_file(file, ordered_json{{"schema", 1}, {"entries", entries}}.dump());
    setenv("ZARN_LIBRARY_CATALOG", file.c_str(), 1);
  }
  // n entries "e0" to "e<n-1>" that differ only in id, all with the given mode.
  static ordered_json entries(int n, const char* mode) {
    ordered_json out = ordered_json::array();
    for (int i = 0; i < n; ++i)
      out.push_back({{"id", "e" + std::to_string(i)}, {"name", "E"}, {"kind", "app"}, {"mode", mode}});
    return out;
  }
};

// A load starts no thread for its feeds, whatever the size of the catalog; over HTTP/1.1 it
// has as many under way as the store's connections allow (all of them while there are few),
// never more, and each entry still gets its own feed.
TEST_F(LiveLoad, FeedsShareOnePoolOfTransfers) {
  // The number of transfers the load may have under way at once on HTTP/1.1.
  const int limit = static_cast<int>(catalog::kFeedHttp1Connections);
  std::mutex m;
  std::condition_variable cv;
  int in_flight = 0, most = 0, answered = 0, expected = 0, fills = 0;
  // Each request waits until the limit is reached (once more since it arrived) or every feed
  // left has arrived.
  server.raw().new_task_queue = [] { return new httplib::ThreadPool(catalog::kFeedHttp1Connections + 8); };
  server.raw().Get(kObjectRoute, [&](const httplib::Request& req, httplib::Response& res) {
    ++requests;
    {
      std::unique_lock lock(m);
      // most records the peak number of requests held open at once.
      most = std::max(most, ++in_flight);
      // fills counts each time the limit is reached.
      if (in_flight >= limit) ++fills;
      cv.notify_all();
      // The count of fills is taken when this request arrives. A later fill releases it, and so
      // does reaching the limit or having every expected feed arrive. With 3 feeds, the third
      // arrival makes answered + in_flight = 3 = expected and releases all three, so the peak is
      // 3.
      const int fill = fills;
      cv.wait_for(lock, std::chrono::seconds(5),
                  [&] { return fills != fill || in_flight >= limit || answered + in_flight >= expected; });
      --in_flight;
      ++answered;
    }
    // The version is "1." followed by the entry id, checked per entry below.
    res.set_content(R"({"release": {"version": "1.)" + std::string(req.matches[1]) + R"("}})", "application/json");
  });
  const auto serving = server.start();
  // The server's own threads are all started once it has answered.
  ASSERT_TRUE(platform::http::get_text(kBase + "warm%2Flibrary.json?alt=media", catalog::live_agent()));
  // What the catalog holds, whether live feeds are off, and the peak of concurrent requests
  // expected.
  struct Case {
    const char* what;
    int downloads, webs;
    bool no_live;
    int most;
  };
  // Web entries have no feed, so they add no requests. The last case mixes them with three feeds,
  // which should all be in flight together.
  const std::vector<Case> cases = {
      {"300 feeds", 300, 0, false, limit},
      {"300 feeds, live feeds off", 300, 0, true, 0},
      {"300 web entries", 0, 300, false, 0},
      {"3 feeds, all at once", 3, 5, false, 3},
  };
  for (const auto& c : cases) {
    ordered_json list = entries(c.downloads, "download");
    for (auto& e : entries(c.webs, "web")) {
      // The "w" prefix keeps web ids apart from download ids such as "e0".
      e["id"] = "w" + e["id"].get<std::string>();
      list.push_back(e);
    }
    use_catalog(list);
    if (c.no_live) setenv("ZARN_LIBRARY_NO_LIVE", "", 1);
    else unsetenv("ZARN_LIBRARY_NO_LIVE");
    // The counters are reset under the lock, because server threads from the last case may still
    // read them. fills is only compared with its own snapshot, so it needs no reset.
    requests = 0;
    {
      std::lock_guard lock(m);
      most = answered = 0;
      expected = c.no_live ? 0 : c.downloads;
    }
    const int before = g_threads_started.load();
    const auto loaded = catalog::load_live();
    // Any thread started during the load counts, whether for feeds or anything else.
    EXPECT_EQ(g_threads_started.load() - before, 0) << c.what;
    {
      std::lock_guard lock(m);
      EXPECT_EQ(most, c.most) << c.what;
    }
    EXPECT_EQ(requests.load(), c.no_live ? 0 : c.downloads) << c.what;
    // One live record per download entry; web entries get none.
    ASSERT_EQ(loaded.live.size(), static_cast<std::size_t>(c.downloads)) << c.what;
    for (const auto& [id, info] : loaded.live) {
      EXPECT_EQ(info.source, c.no_live ? "catalog" : "live") << c.what << id;
      if (c.no_live) continue;
      // Looks up the loaded entry with the same id and checks it took its own feed's version.
      const auto& entry = *std::find_if(loaded.loaded.catalog.entries.begin(), loaded.loaded.catalog.entries.end(),
                                        [&](const auto& e) { return e.id == id; });
      EXPECT_EQ(entry.release->version, "1." + id) << c.what;
    }
  }
  // Stops the server before the locals its handler uses go out of scope.
  server.stop();
}

// Feeds that never answer, or drip, all end with the time-out of one feed, within one limit
// for the whole set: a scan of many of them is not held up in rounds.
TEST_F(LiveFeeds, StalledFeedsAllTimeOutTogether) {
  // Feeds "s0" to "s199", served by a pool of only 48 server threads.
  constexpr int kStalled = 200;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  server.raw().new_task_queue = [] { return new httplib::ThreadPool(48); };
  server.raw().Get(kObjectRoute, [&](const httplib::Request& req, httplib::Response& res) {
    // The number after the "s" picks the behaviour. Even feeds never answer until released and
    // then return 503; odd feeds send one space every 200 ms, so bytes keep arriving but the JSON
    // never completes.
    if (std::stoi(req.matches[1].str().substr(1)) % 2 == 0) {
      std::unique_lock lock(m);
      cv.wait_for(lock, std::chrono::seconds(120), [&] { return done; });
      res.status = 503;
      return;
    }
    // Each call of the provider waits up to 200 ms, then writes a single space. Returning false
    // once released ends the body.
    res.set_chunked_content_provider("application/json", [&](std::size_t, httplib::DataSink& sink) {
      std::unique_lock lock(m);
      if (cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return done; })) return false;
      return sink.write(" ", 1);
    });
  });
  const auto serving = server.start();
  ordered_json list = ordered_json::array();
  for (int i = 0; i < kStalled; ++i) {
    list.push_back({{"id", "s" + std::to_string(i)}, {"name", "S"}, {"kind", "app"}, {"mode", "download"}});
  }
  // Only the catalog path is replaced; HOME and the scan roots stay in the temporary folder.
  zt::write_file(tmp.path() / "stalled.json", ordered_json{{"schema", 1}, {"entries", list}}.dump());
  Env e = env("catalog.json");
  e["ZARN_LIBRARY_CATALOG"] = (tmp.path() / "stalled.json").string();
  std::vector<std::string> args = {"--scan"};
  // Feeds waited for in rounds of the transfer limit would take several times the one limit.
  const auto r = zt::run(ZARN_APP_EXE, args, e, std::chrono::seconds(30));
  {
    std::lock_guard lock(m);
    // Releases every waiting handler so the server can stop.
    done = true;
  }
  cv.notify_all();
  server.stop();
  ASSERT_EQ(r.code, 0) << r.err;
  const auto shelf = ordered_json::parse(r.out);
  ASSERT_EQ(shelf["live"].size(), static_cast<std::size_t>(kStalled));
  // A feed whose connection is not made within the limit (a busy machine) times out connecting.
  const std::regex timed_out(
      R"((Operation timed out after \d+ milliseconds with \d+ (out of \d+ )?bytes received)|(Connection timed out after \d+ milliseconds))");
  for (const auto& [id, info] : shelf["live"].items()) {
    // Every stalled entry falls back to the catalog.
    EXPECT_EQ(info["source"], "catalog") << id;
    EXPECT_TRUE(std::regex_match(info["error"].get<std::string>(), timed_out)) << id << ": " << info["error"];
  }
}

// A catalog of `n` download entries "<prefix><i>" in the test's folder.
fs::path feed_catalog(const zt::TempDir& tmp, const std::string& prefix, int n) {
  // Every entry has the same name and kind and differs only in id, e.g. prefix "late" gives
  // "late0" to "late39".
  ordered_json list = ordered_json::array();
  for (int i = 0; i < n; ++i) {
    list.push_back({{"id", prefix + std::to_string(i)}, {"name", "F"}, {"kind", "app"}, {"mode", "download"}});
  }
  const fs::path file = tmp.path() / (prefix + ".json");
  zt::write_file(file, ordered_json{{"schema", 1}, {"entries", list}}.dump());
  return file;
}

// 40 feeds that each answer well within their own limit, but later than a load of 32 at a
// time under one shared limit could wait for: every one comes out live.
TEST_F(LiveFeeds, LateAnsweringFeedsAllComeOutLive) {
  constexpr int kFeeds = 40;
  // A pool of kFeeds + 8 server threads lets all forty requests sleep at once.
  server.raw().new_task_queue = [] { return new httplib::ThreadPool(kFeeds + 8); };
  server.raw().Get(kObjectRoute, [&](const httplib::Request& req, httplib::Response& res) {
    // 1.7 s of a 2 s limit: more than 32 x 2 s / 40.
    std::this_thread::sleep_for(std::chrono::milliseconds(1700));
    res.set_content(R"({"release": {"version": "1.)" + std::string(req.matches[1]) + R"("}})", "application/json");
  });
  const auto serving = server.start();
  Env e = env("catalog.json");
  e["ZARN_LIBRARY_CATALOG"] = feed_catalog(tmp, "late", kFeeds).string();
  // Sets the per-feed limit to 2000 ms for the child process.
  e["ZARN_TEST_FEED_LIMIT_MS"] = "2000";
  const auto shelf = scan(e);
  EXPECT_EQ(shelf["live_count"], kFeeds);
  for (const auto& [id, info] : shelf["live"].items()) EXPECT_EQ(info["source"], "live") << id << ": " << info.dump();
}

// With two connections to the store, feeds go out two at a time. Once the answering feeds are
// done, two that stall hold both connections for their whole limit, the next two as well; what
// could still not go out by twice the limit is given up unsent, in words that say so.
TEST_F(LiveFeeds, AFeedThatNeverWentOutSaysSo) {
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  int in_flight = 0, most = 0;
  std::vector<std::string> arrived;
  // Twelve server threads, well over the two connections the app is allowed here.
  server.raw().new_task_queue = [] { return new httplib::ThreadPool(12); };
  server.raw().Get(kObjectRoute, [&](const httplib::Request& req, httplib::Response& res) {
    const std::string slug = req.matches[1];
    std::unique_lock lock(m);
    arrived.push_back(slug);
    // Slugs starting with "s" stall until released, then get 503.
    if (slug.starts_with("s")) {
      cv.wait(lock, [&] { return released; });
      res.status = 503;
      return;
    }
    // Answering feeds overlap as far as the connections let them.
    most = std::max(most, ++in_flight);
    // Each answering feed is held up to 200 ms so that overlapping requests show up in the peak.
    cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return released; });
    --in_flight;
    res.set_content(R"({"release": {"version": "2.0"}})", "application/json");
  });
  const auto serving = server.start();
  ordered_json list = ordered_json::array();
  for (const char* id : {"q0", "q1", "q2", "s0", "s1", "s2", "s3", "s4", "s5"})
    list.push_back({{"id", id}, {"name", "F"}, {"kind", "app"}, {"mode", "download"}});
  zt::write_file(tmp.path() / "queued.json", ordered_json{{"schema", 1}, {"entries", list}}.dump());
  Env e = env("catalog.json");
  e["ZARN_LIBRARY_CATALOG"] = (tmp.path() / "queued.json").string();
  // With a 1000 ms limit and two connections: q0 to q2 finish quickly, then s0 and s1 hold both
  // connections for 1 s and s2 and s3 for the next 1 s. By 2 s, s4 and s5 have had no connection.
  e["ZARN_TEST_FEED_LIMIT_MS"] = "1000";
  e["ZARN_TEST_FEED_CONNECTIONS"] = "2";
  const auto r = zt::run_app({"--scan"}, e);
  {
    std::lock_guard lock(m);
    released = true;
    // Checked before release, while the handlers' record is final: at most two answering feeds
    // ever overlapped, and s4 and s5 never reached the server.
    EXPECT_LE(most, 2);
    for (const char* never : {"s4", "s5"}) EXPECT_EQ(std::count(arrived.begin(), arrived.end(), never), 0) << never;
  }
  cv.notify_all();
  ASSERT_EQ(r.code, 0) << r.err;
  const auto live = ordered_json::parse(r.out)["live"];
  for (const char* id : {"q0", "q1", "q2"}) EXPECT_EQ(live[id]["source"], "live") << id;
  // The stalled feeds send nothing, so exactly 0 bytes are received.
  const std::regex timed_out(R"(Operation timed out after \d+ milliseconds with 0 bytes received)");
  for (const char* id : {"s0", "s1", "s2", "s3"}) {
    EXPECT_TRUE(std::regex_match(live[id]["error"].get<std::string>(), timed_out)) << id << ": " << live[id]["error"];
  }
  for (const char* id : {"s4", "s5"}) {
    // The 2 s in the message is twice the 1000 ms limit.
    EXPECT_EQ(live[id]["error"], "not requested \u2014 no connection to its server came free for it within 2 s") << id;
    EXPECT_EQ(live[id]["source"], "catalog") << id;
  }
}

// A feed's "error" quotes at most an excerpt of the feed, however long the token it fails on.
TEST_F(LiveLoad, AFeedErrorQuotesAnExcerptOfTheFeed) {
  // A token of 8 << 20, i.e. 8388608 characters, far longer than any excerpt.
  const std::string big(8 << 20, 'v');
  // How an over-long version string appears: the first kExcerptLength characters, then an
  // ellipsis.
  const std::string shown = std::string(base::text::kExcerptLength, 'v') + "\u2026";
  // The parser's last-read token starts with the quote, so one character of the excerpt is the
  // quote and one fewer 'v' follows it.
  const std::string token = "\"" + std::string(base::text::kExcerptLength - 1, 'v') + "\u2026";
  struct Case {
    std::string id, body, error;
  };
  // The parser's own message for a syntax error, after the app's prefix.
  const std::string not_json = "feed is not JSON: [json.exception.parse_error.101] parse error at line 1, column ";
  const std::vector<Case> cases = {
      {"escape", R"({"release": {"version": ")" + big + R"(\q"}})", "last read: '" + token + "'"},
      {"control", R"({"release": {"version": ")" + big + "\x01\"}}", "last read: '" + token + "'"},
      {"number", R"({"release": {"version": 1)" + std::string(8 << 20, '9') + "e9999}}",
       "feed is not JSON: [json.exception.out_of_range.406] number overflow parsing '1" +
           std::string(base::text::kExcerptLength - 1, '9') + "\u2026'"},
      {"version", R"({"release": {"version": ")" + std::string(64, 'v') + R"("}, "delivery": {"targets": {"windows-x86_64": {"url": "https://x/w.msi"}}}})",
       "live feed (version " + shown + ") has no installable darwin target \u2014 using the catalog release"},
  };
  // Each request is answered with the body of the case whose id equals the slug.
  server.raw().Get(kObjectRoute, [&](const httplib::Request& req, httplib::Response& res) {
    for (const auto& c : cases)
      if (c.id == req.matches[1]) res.set_content(c.body, "application/json");
  });
  const auto serving = server.start();
  ordered_json list = ordered_json::array();
  for (const auto& c : cases) {
    // Every entry reads a library-style feed and has a darwin catalog target, so only the feed's
    // content decides the error.
    list.push_back({{"id", c.id}, {"name", c.id}, {"kind", "app"}, {"mode", "download"}, {"feed", {{"type", "library"}}},
                    {"targets", {{{"platform", "darwin-aarch64"}, {"kind", "tar.gz"}, {"url", "https://x/a.tar.gz"}}}}});
  }
  use_catalog(list);
  const auto loaded = catalog::load_live();
  server.stop();  // its handler reads `cases`
  for (const auto& c : cases) {
    const auto& info = loaded.live.at(c.id);
    ASSERT_TRUE(info.error) << c.id;
    // The bound holds even though the bodies are megabytes long.
    EXPECT_LT(info.error->size(), 400u) << c.id;
    EXPECT_NE(info.error->find(c.error), std::string::npos) << c.id << ": " << info.error->substr(0, 400);
    // The two syntax errors also keep the parser's full message prefix.
    if (c.id == "escape" || c.id == "control") {
      EXPECT_TRUE(info.error->starts_with(not_json)) << *info.error;
    }
  }
}

}  // namespace

namespace {

// Reads the checksum a maker publishes for one platform in a slug's library.json on the store.
TEST(SidecarSha256, ReadsTheMakerManifest) {
  // A server of this test's own, since no fixture is used here.
  zt::LoopbackServer server;
  server.raw().Get(kObjectRoute, [&](const httplib::Request& req, httplib::Response& res) {
    const std::string slug = req.matches[1];
    // Only library.json exists for any slug.
    if (req.matches[2] != "library.json") {
      res.status = 404;
    } else if (slug == "good") {
      // One platform has a padded string, one a number and one a null.
      res.set_content(R"({"delivery": {"targets": {"darwin-aarch64": {"sha256": "  ab12  "}, "x": {"sha256": 5},
                                                "y": {"sha256": null}}}})",
                      "application/json");
    } else if (slug == "bad") {
      res.set_content("nope", "text/plain");
    } else if (slug == "gone") {
      res.status = 404;
    } else {
      res.status = 500;
    }
  });
  const auto serving = server.start();
  // The checksum, "none", or the reason it could not be read.
  const auto published = [](const char* slug, const char* platform) -> std::string {
    const auto r = catalog::sidecar_sha256(slug, platform);
    return r ? r->value_or("none") : "unread: " + r.error();
  };
  // The padding around the checksum is returned as published, not trimmed.
  EXPECT_EQ(published("good", "darwin-aarch64"), "  ab12  ");
  EXPECT_EQ(published("good", "x"), "unread: the manifest's sha256 of x is not a string");
  EXPECT_EQ(published("good", "y"), "none");
  // A platform missing from the manifest reads as no checksum rather than as an error.
  EXPECT_EQ(published("good", "darwin-x86_64"), "none");
  EXPECT_TRUE(published("bad", "darwin-aarch64").starts_with("unread: the manifest is not JSON: "));
  // A missing manifest is not an error, unlike a server failure.
  EXPECT_EQ(published("gone", "darwin-aarch64"), "none");
  // Any other slug gets 500, which is reported as the reason.
  EXPECT_EQ(published("down", "darwin-aarch64"), "unread: the storage answered with HTTP status 500");
}

}  // namespace
