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

// Both readers count the values they build (the document itself is one) and refuse a document
// past the bound, as the bounded one does past the nesting limit; other faults keep the
// parser's own message.
TEST(StrictJson, BoundsOnValuesAndNesting) {
  const auto zeros = [](std::size_t n) {
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i) s += i ? ",0" : "0";
    return s + "]";
  };
  const std::string within = zeros(strict_json::kMaxValues - 1);
  const std::string past = zeros(strict_json::kMaxValues);
  const std::string too_many = "more than " + std::to_string(strict_json::kMaxValues) + " values";
  EXPECT_TRUE(strict_json::parse(within));
  EXPECT_EQ(strict_json::parse(past).error(), too_many + " at line 1 column " + std::to_string(past.size() - 1));
  EXPECT_TRUE(strict_json::read_bounded(within));
  EXPECT_EQ(strict_json::read_bounded(past).error(), too_many);
  EXPECT_EQ(strict_json::read_bounded<nlohmann::ordered_json>("[" + past + "]").error(), too_many);
  EXPECT_EQ(strict_json::read_bounded("{\"a\":" + std::string(64, '[') + std::string(64, ']') + "}").error(),
            "nested deeper than 64 levels");
  EXPECT_TRUE(strict_json::read_bounded(std::string(64, '[') + std::string(64, ']')));
  EXPECT_TRUE(strict_json::read_bounded("[1,2").error().starts_with("[json.exception.parse_error.101] parse error at line 1, column 5"));
  EXPECT_TRUE(strict_json::parse_bounded(past).is_discarded());
}

// A repeated key keeps its first place and its last value in the ordered reading, as the
// ordered map's own parse; the sorted one keeps the last value.
TEST(StrictJson, RepeatedKeysInTheBoundedReader) {
  for (const std::string text : {R"({"b":1,"a":2,"b":{"x":1,"x":[3]},"c":4,"a":5})", R"({"k":1,"k":2})", R"([{}])"}) {
    EXPECT_EQ(strict_json::read_bounded<nlohmann::ordered_json>(text)->dump(), nlohmann::ordered_json::parse(text).dump()) << text;
    EXPECT_EQ(strict_json::read_bounded(text)->dump(), nlohmann::json::parse(text).dump()) << text;
  }
}

TEST(StrictJson, DescribeShowsBytesThatAreNotUtf8) {
  strict_json::Value v;
  v.kind = strict_json::Value::Kind::string;
  v.text = "a\xff\"b";
  EXPECT_EQ(strict_json::describe(v), "string \"a\xef\xbf\xbd\\\"b\"");
  EXPECT_NO_THROW(strict_json::invalid_type(v, "u64"));
}

}  // namespace
