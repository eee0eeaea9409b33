// Small text helpers shared across modules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base::text {

// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// Whether line breaks and tabs stay as they are when control characters are shown escaped.
enum class Layout { escaped, kept };

// The text as a terminal may show it: every control character in a visible escaped form, never
// raw. NUL, tab, line feed and carriage return become "\0", "\t", "\n", "\r"; the other C0
// controls and DEL "\xHH"; the C1 controls (U+0080 to U+009F) "\u00HH"; the bidirectional
// controls (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) "\uHHHH"; a byte that is
// not part of a valid UTF-8 sequence "\xHH". With Layout::kept, line feeds and tabs stay (a
// tool's own output keeps its lines); everything else is as with Layout::escaped.
std::string visible(std::string_view text, Layout layout = Layout::escaped);

// Whether the code point is one of the bidirectional controls visible() escapes: the marks,
// embeddings, overrides and isolates that reorder the text around them.
bool is_bidi_control(std::uint32_t cp);

// JSON text as a terminal may show it: DEL, the C1 controls and the bidirectional controls,
// which only a string of it can hold, written as "\uHHHH" escapes; everything else, the
// layout's line breaks included, as it is. The JSON value is unchanged.
std::string json_visible(std::string_view json);

// How many characters of outside text a message quotes.
inline constexpr std::size_t kExcerptLength = 60;

// The first `max` characters of the text (a byte outside any UTF-8 sequence counts as one);
// `cut` tells whether anything was left out.
std::string_view head(std::string_view text, std::size_t max, bool& cut);

// What a message quotes of outside text: visible() of its head of kExcerptLength characters,
// followed by "…" when the text is longer. Costs the excerpt, not the text.
std::string excerpt(std::string_view text, std::size_t max = kExcerptLength);

// Removes leading and trailing Unicode white space (the White_Space property).
std::string trim_unicode(std::string_view s);

struct QueryPair {
  std::string_view key;
  std::optional<std::string_view> value;  // none when the piece has no "="
};

// The "&"-separated pieces of a query string or form body, empty pieces left out, each split
// at its first "="; nothing is decoded.
std::vector<QueryPair> query_pairs(std::string_view query);

// Appends the code point (at most U+10FFFF, no surrogate) as UTF-8.
void append_utf8(std::string& out, std::uint32_t cp);

// Decodes Base64 in either alphabet ("+/" or "-_") without padding; any other character fails.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace base::text
