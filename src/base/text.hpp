// Small text helpers shared across modules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base::text {

// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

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
