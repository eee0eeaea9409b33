// `--scan` with no catalog override in a test build: the catalog endpoint and every live
// feed of the compiled-in catalog are asked on the build's loopback server, nowhere else.
#include <gtest/gtest.h>

#include <httplib.h>

#include <mutex>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "catalog/live.hpp"
#include "support/support.hpp"

namespace {

TEST(BuiltinCatalog, ScanWithoutOverrideStaysOnTheBuildsServers) {
  zt::TempDir tmp;
  zt::LoopbackServer server;
  std::mutex mu;
  std::set<std::string> paths;
  server.raw().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    paths.insert(req.path);
    res.status = 404;
  });
  const auto serving = server.start();

  const auto r = zt::run_app({"--scan"}, {{"HOME", (tmp.path() / "home").string()},
                                          {"ZARN_LIBRARY_CATALOG", std::nullopt},
                                          {"ZARN_LIBRARY_SCAN_ROOTS", (tmp.path() / "apps").string()}});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto shelf = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(shelf["source"], "embedded");

  // Every feed and download the built-in copy names lies on the build's release storage.
  const std::string storage = catalog::release_storage_base();
  int feeds = 0;
  for (const auto& e : shelf["catalog"]["entries"]) {
    if (e.contains("update") && e["update"].is_object() && e["update"]["feed_url"].is_string()) {
      EXPECT_EQ(e["update"]["feed_url"].get<std::string>().rfind(storage, 0), 0u) << e["update"]["feed_url"];
    }
    if (e["targets"].is_array()) {
      for (const auto& t : e["targets"]) EXPECT_EQ(t["url"].get<std::string>().rfind(storage, 0), 0u) << t["url"];
    }
  }
  for (const auto& [id, info] : shelf["live"].items()) {
    ++feeds;
    EXPECT_EQ(info["feed_url"].get<std::string>().rfind(storage, 0), 0u) << id << ": " << info["feed_url"];
  }
  EXPECT_GT(feeds, 0);

  std::lock_guard lock(mu);
  EXPECT_TRUE(paths.count("/catalog.json")) << "the catalog endpoint was not asked here";
  EXPECT_EQ(static_cast<int>(paths.size()), 1 + feeds) << "one catalog request and one per live feed";
}

}  // namespace
