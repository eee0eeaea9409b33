// The kit scheme's decoding and address rules.
#include <gtest/gtest.h>

#include "zarn-updater/ui.hpp"

namespace ui = zarn_updater::ui;

TEST(KitQuery, PercentAndQueryDecoding) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    std::string query;
    Map want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"key=a%20b+c&key=x", {{"key", "x"}}},
      {"v=a%20b+c", {{"v", "a b c"}}},
      {"v=%41%62", {{"v", "Ab"}}},
      {"v=%4", {{"v", "%4"}}},
      {"v=%zz", {{"v", "%zz"}}},
      {"v=%", {{"v", "%"}}},
      {"v=100%25", {{"v", "100%"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"flag&&x=1&", {{"flag", ""}, {"x", "1"}}},
      {"%6Bey=%76alue", {{"key", "value"}}},
      {"=v", {{"", "v"}}},
      {"v=%C3%A9", {{"v", "\xC3\xA9"}}},
      {"v=%FF", {{"v", "\xEF\xBF\xBD"}}},
      {"v=a%C3", {{"v", "a\xEF\xBF\xBD"}}},
      {"v=%26%3D", {{"v", "&="}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ui::decode_query(c.query), c.want) << c.query;
  EXPECT_EQ(ui::percent_decode("a%20b+c"), "a b c");
}

TEST(KitQuery, TargetAndOwnWindows) {
  struct Case {
    std::string uri;
    bool has_host;
    std::string host, path, query;
  };
  const std::vector<Case> cases = {
      {"zarnkit://localhost/api/set?key=a&value=b", true, "localhost", "/api/set", "key=a&value=b"},
      {"zarnkit://localhost", true, "localhost", "/", ""},
      {"zarnkit://localhost?x=1", true, "localhost", "/", "x=1"},
      {"zarnkit:///settings.html", false, "", "/settings.html", ""},
      {"zarnkit:/progress.html", false, "", "/progress.html", ""},
      {"zarnkit://evil.example/api/state", true, "evil.example", "/api/state", ""},
      {"zarnkit://localhost:8080/", true, "localhost:8080", "/", ""},
      {"zarnkit://localhost/api/state#top", true, "localhost", "/api/state", ""},
  };
  for (const auto& c : cases) {
    auto t = ui::parse_target(c.uri);
    EXPECT_EQ(t.has_host, c.has_host) << c.uri;
    EXPECT_EQ(t.host, c.host) << c.uri;
    EXPECT_EQ(t.path, c.path) << c.uri;
    EXPECT_EQ(t.query, c.query) << c.uri;
  }
  EXPECT_TRUE(ui::is_own_webview("zarn-settings"));
  EXPECT_TRUE(ui::is_own_webview("zarn-progress"));
  for (const char* other : {"main", "", "zarn-settings2", "Zarn-Settings"}) EXPECT_FALSE(ui::is_own_webview(other)) << other;
}
