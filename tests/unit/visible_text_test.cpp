// Control characters from outside, as a terminal is shown them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace {

using base::text::Layout;
using base::text::visible;

TEST(VisibleText, EveryControlCharacterIsEscapedAndNothingElse) {
  struct Case {
    std::string in, escaped, kept;
  };
  const std::vector<Case> cases = {
      {"plain text — with “quotes” and ü", "plain text — with “quotes” and ü", "plain text — with “quotes” and ü"},
      {std::string("Ev\0il", 5), "Ev\\0il", "Ev\\0il"},
      {"a\nb\tc", "a\\nb\\tc", "a\nb\tc"},
      {"a\r\nb", "a\\r\\nb", "a\\r\nb"},
      {"\x1b]0;pwn\x07", "\\x1b]0;pwn\\x07", "\\x1b]0;pwn\\x07"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"\x01\x08\x0b\x0c\x1f\x7f", "\\x01\\x08\\x0b\\x0c\\x1f\\x7f", "\\x01\\x08\\x0b\\x0c\\x1f\\x7f"},
      // C1 controls (CSI is U+009B), written as UTF-8.
      {"x\xc2\x9b" "31my\xc2\x85", "x\\u009b31my\\u0085", "x\\u009b31my\\u0085"},
      // Bytes of no valid UTF-8 sequence: a lone C1 byte, a cut sequence, an overlong form.
      {"a\x9b" "b\xe2\x80" "c\xc0\xaf", "a\\x9bb\\xe2\\x80c\\xc0\\xaf", "a\\x9bb\\xe2\\x80c\\xc0\\xaf"},
      {"\xc2\xa0 and \xf0\x9f\x98\x80", "\xc2\xa0 and \xf0\x9f\x98\x80", "\xc2\xa0 and \xf0\x9f\x98\x80"},
      {"back\\slash", "back\\slash", "back\\slash"},
      // Bidirectional controls that reorder what surrounds them; their neighbours stay.
      {"a\u202eb\u2066c\u2069d\u200fe\u061cf\u202a", "a\\u202eb\\u2066c\\u2069d\\u200fe\\u061cf\\u202a",
       "a\\u202eb\\u2066c\\u2069d\\u200fe\\u061cf\\u202a"},
      {"\u2029\u2065\u202f\u200d", "\u2029\u2065\u202f\u200d", "\u2029\u2065\u202f\u200d"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(visible(c.in), c.escaped) << c.in;
    EXPECT_EQ(visible(c.in, Layout::kept), c.kept) << c.in;
    // Shown text is shown as it is.
    EXPECT_EQ(visible(c.escaped), c.escaped);
  }
}

// JSON for a terminal: DEL, C1 and bidirectional controls, which only its strings can hold, become
// \u escapes; the layout, other characters and bytes stay, and the value read back is the same.
TEST(VisibleText, JsonKeepsItsValueAndShowsNoControl) {
  using base::text::json_visible;
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"{\n  \"name\": \"plain — “quoted” ü \\u001b\"\n}", "{\n  \"name\": \"plain — “quoted” ü \\u001b\"\n}"},
      {"[\"x\xc2\x9b" "31my\xc2\x80\xc2\x9f\x7f\"]", "[\"x\\u009b31my\\u0080\\u009f\\u007f\"]"},
      {"{\"v\": \"1.0\u202e\u2067\u200f\u200e\u061c\u202a\u202b\u202c\u202d\u2066\u2068\u2069\"}",
       "{\"v\": \"1.0\\u202e\\u2067\\u200f\\u200e\\u061c\\u202a\\u202b\\u202c\\u202d\\u2066\\u2068\\u2069\"}"},
      {"[\"\xc2\xa0\u2065\u202f\u200d\u2028\xf0\x9f\x98\x80\"]", "[\"\xc2\xa0\u2065\u202f\u200d\u2028\xf0\x9f\x98\x80\"]"},
      {"[\"\\\\u202e is text\"]", "[\"\\\\u202e is text\"]"},
      {"\"a\x9b" "b\"", "\"a\x9b" "b\""},
      {"", ""},
  };
  for (const auto& c : cases) {
    const std::string shown = json_visible(c.in);
    EXPECT_EQ(shown, c.out) << c.in;
    if (nlohmann::json::accept(c.in)) EXPECT_EQ(nlohmann::json::parse(shown), nlohmann::json::parse(c.in)) << c.in;
  }
}

// A message quotes at most kExcerptLength characters of outside text, escaped, with "…" when
// cut; a character is never split and a stray byte counts as one.
TEST(VisibleText, ExcerptsAreShortAndEscaped) {
  using base::text::excerpt;
  using base::text::kExcerptLength;
  const std::string full(kExcerptLength, 'a');
  const std::string umlauts = [] {
    std::string s;
    for (std::size_t i = 0; i < kExcerptLength; ++i) s += "\xc3\xbc";
    return s;
  }();
  struct Case {
    std::string in, shown;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"1.2.3", "1.2.3"},
      {full, full},
      {full + "b", full + "\u2026"},
      {std::string(8 << 20, 'x'), std::string(kExcerptLength, 'x') + "\u2026"},
      {umlauts + "\xc3\xbc", umlauts + "\u2026"},
      {"a\x1b[31m\n" + std::string(100, 'z'), "a\\x1b[31m\\n" + std::string(kExcerptLength - 7, 'z') + "\u2026"},
      {std::string(kExcerptLength - 1, 'a') + "\xff\xfe", std::string(kExcerptLength - 1, 'a') + "\\xff\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(excerpt(c.in), c.shown) << c.in.substr(0, 80);
  EXPECT_EQ(excerpt("abcdef", 3), "abc\u2026");
}

}  // namespace
