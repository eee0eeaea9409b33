// The strict reader's member walk and value descriptions.
#include <gtest/gtest.h>

#include <cstdint>

#include "strict_json/strict.hpp"

namespace {

std::string walk(const std::string& text, std::size_t fail_at = SIZE_MAX) {
  auto v = strict_json::parse(text);
  if (!v) return "parse: " + v.error();
  std::size_t i = 0;
  std::string seen;
  auto r = strict_json::for_members(*v, "a map", [&](const std::string& k, const strict_json::Value&) -> std::string {
    seen += k + ",";
    return i++ == fail_at ? "bad " + k : "";
  });
  return r ? seen : seen + " " + r.error();
}

std::string wide_object(std::size_t keys, const std::string& tail) {
  std::string s = "{";
  for (std::size_t i = 0; i < keys; ++i) s += "\"k" + std::to_string(i) + "\":0,";
  return s + tail + "}";
}

// Objects small and large (past the direct comparison) report the first key that repeats an
// earlier one, at its position, after visiting the members before it.
TEST(StrictJson, RepeatedKeysInSmallAndWideObjects) {
  // The column just after the last occurrence of the key.
  const auto after = [](const std::string& text, const std::string& key) {
    return std::to_string(text.rfind("\"" + key + "\"") + key.size() + 2);
  };
  const std::string small = R"({"a":1,"b":2,"a":3,"b":4})";
  EXPECT_EQ(walk(small), "a,b, duplicate field `a` at line 1 column " + after(small, "a"));
  EXPECT_EQ(walk(R"({"a":1,"b":2,"a":3})", 1), "a,b, bad b");

  const std::string wide = wide_object(20, R"("k3":1,"k1":2)");
  std::string seen;
  for (int i = 0; i < 20; ++i) seen += "k" + std::to_string(i) + ",";
  EXPECT_EQ(walk(wide), seen + " duplicate field `k3` at line 1 column " + after(wide, "k3"));
  EXPECT_EQ(walk(wide, 5), "k0,k1,k2,k3,k4,k5, bad k5");
  EXPECT_TRUE(walk(wide_object(50'000, R"("last":1)")).ends_with("k49999,last,"));
}

TEST(StrictJson, DescribeShowsBytesThatAreNotUtf8) {
  strict_json::Value v;
  v.kind = strict_json::Value::Kind::string;
  v.text = "a\xff\"b";
  EXPECT_EQ(strict_json::describe(v), "string \"a\xef\xbf\xbd\\\"b\"");
  EXPECT_NO_THROW(strict_json::invalid_type(v, "u64"));
}

}  // namespace
