// The strict reader's member walk and value descriptions.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>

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

// Every reader of outside JSON allows the same nesting: kMaxNesting levels of arrays or objects
// pass, one more is refused with the same words (the strict reader adds the position).
TEST(StrictJson, OneNestingLimitForEveryReader) {
  const auto nested = [](int levels, bool objects) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += objects ? "{\"k\":" : "[";
    s += "0";
    for (int i = 0; i < levels; ++i) s += objects ? "}" : "]";
    return s;
  };
  const std::string refused = "nested deeper than 64 levels";
  ASSERT_EQ(strict_json::kMaxNesting, 64);
  struct Reader {
    const char* name;
    std::function<std::optional<std::string>(const std::string&)> error;  // none when read
  };
  const auto error_of = [](const auto& r) { return r ? std::nullopt : std::optional<std::string>(r.error()); };
  const std::vector<Reader> readers = {
      {"strict", [&](const std::string& t) { return error_of(strict_json::parse(t)); }},
      {"bounded", [&](const std::string& t) { return error_of(strict_json::read_bounded(t)); }},
      {"bounded, ordered", [&](const std::string& t) { return error_of(strict_json::read_bounded<nlohmann::ordered_json>(t)); }},
  };
  for (const auto& r : readers) {
    for (const bool objects : {false, true}) {
      EXPECT_EQ(r.error(nested(64, objects)), std::nullopt) << r.name << objects;
      const auto past = r.error(nested(65, objects));
      ASSERT_TRUE(past) << r.name << objects;
      EXPECT_TRUE(past->starts_with(refused)) << r.name << ": " << *past;
    }
  }
}

// Error texts quote at most an excerpt of the document: a bad token, a string value of the
// wrong type, a repeated key, each 8 MiB long.
TEST(StrictJson, ErrorsQuoteAnExcerptOfTheDocument) {
  const std::string big(8 << 20, 'a');
  const std::string shown = std::string(base::text::kExcerptLength, 'a') + "\u2026";
  // The parser's token begins with the string's opening quote.
  const std::string token = "\"" + std::string(base::text::kExcerptLength - 1, 'a') + "\u2026";
  const auto walked = [](const std::string& text) {
    auto v = strict_json::parse(text);
    if (!v) return v.error();
    auto r = strict_json::for_members(*v, "a map", [](const std::string&, const strict_json::Value& m) -> std::string {
      return m.kind == strict_json::Value::Kind::string ? strict_json::invalid_type(m, "a sequence") : "";
    });
    return r ? std::string() : r.error();
  };
  struct Case {
    const char* what;
    std::string error, quoted;
  };
  const std::vector<Case> cases = {
      {"bounded: a string ending in a bad escape", strict_json::read_bounded("[\"" + big + "\\q\"]").error(),
       "last read: '" + token + "'"},
      {"bounded: a control character after a long string", strict_json::read_bounded("[\"" + big + "\x01\"]").error(),
       "last read: '" + token + "'"},
      {"bounded: a number out of range", strict_json::read_bounded("[1" + std::string(8 << 20, '9') + "e9999]").error(),
       "number overflow parsing '1" + std::string(base::text::kExcerptLength - 1, '9') + "\u2026'"},
      {"strict: a long string of the wrong type", walked("{\"entries\": \"" + big + "\"}"),
       "invalid type: string \"" + shown + "\", expected a sequence at line 1 column "},
      {"strict: a long key given twice", walked("{\"" + big + "\": 1, \"" + big + "\": 2}"),
       "duplicate field `" + shown + "` at line 1 column "},
  };
  for (const auto& c : cases) {
    EXPECT_LT(c.error.size(), 300u) << c.what;
    EXPECT_NE(c.error.find(c.quoted), std::string::npos) << c.what << ": " << c.error.substr(0, 300);
  }
}

// A repeated key keeps its first place and its last value in the ordered reading, as the
// ordered map's own parse; the sorted one keeps the last value.
TEST(StrictJson, RepeatedKeysInTheBoundedReader) {
  for (const std::string text : {R"({"b":1,"a":2,"b":{"x":1,"x":[3]},"c":4,"a":5})", R"({"k":1,"k":2})", R"([{}])"}) {
    EXPECT_EQ(strict_json::read_bounded<nlohmann::ordered_json>(text)->dump(), nlohmann::ordered_json::parse(text).dump()) << text;
    EXPECT_EQ(strict_json::read_bounded(text)->dump(), nlohmann::json::parse(text).dump()) << text;
  }
}

TEST(StrictJson, DescribeShowsStringsEscaped) {
  const struct {
    std::string text, shown;
  } cases[] = {
      {"a\xff\"b", "string \"a\xef\xbf\xbd\\\"b\""},
      {"\x01\n", "string \"\\u0001\\n\""},
      {"del\x7f c1\xc2\x9b", "string \"del\\x7f c1\\u009b\""},
      {"rtl\u202e", "string \"rtl\\u202e\""},
  };
  for (const auto& c : cases) {
    strict_json::Value v;
    v.kind = strict_json::Value::Kind::string;
    v.text = c.text;
    EXPECT_EQ(strict_json::describe(v), c.shown) << c.text;
    EXPECT_NO_THROW(strict_json::invalid_type(v, "u64"));
  }
}

// A NUL is no end of the document for the bounded reader either.
TEST(StrictJson, TheBoundedReaderTakesTheWholeInput) {
  using namespace std::string_literals;
  const struct {
    std::string text, error;  // error empty: read
  } cases[] = {
      {"[1,2]\0{\"not json"s, "trailing characters at line 1 column 6"},
      {"{}\n \0"s, "trailing characters at line 2 column 2"},
      {"[1,\0 2]"s, "[json.exception.parse_error.101]"},
      {"[\"a\0\"]"s, "[json.exception.parse_error.101]"},
      {"[1,2] \n"s, ""},
  };
  for (const auto& c : cases) {
    const auto sorted = strict_json::read_bounded(c.text);
    const auto ordered = strict_json::read_bounded<nlohmann::ordered_json>(c.text);
    EXPECT_EQ(sorted.has_value(), c.error.empty()) << c.text;
    EXPECT_EQ(ordered.has_value(), c.error.empty()) << c.text;
    EXPECT_TRUE((sorted ? std::string() : sorted.error()).starts_with(c.error)) << c.text;
    EXPECT_TRUE((ordered ? std::string() : ordered.error()).starts_with(c.error)) << c.text;
  }
}

}  // namespace
