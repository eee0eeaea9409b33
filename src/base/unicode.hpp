// Unicode helpers over UTF-8 text (ICU): lossy conversion and full lower/upper-casing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/text.hpp"

namespace base::unicode {

// Every invalid sequence replaced by U+FFFD (one per maximal invalid subpart).
std::string lossy_utf8(std::string_view bytes);
// "+" as a blank, "%XX" as its byte, every other byte (a lone "%" too) as it stands; the
// result read as UTF-8 with invalid sequences replaced by U+FFFD.
std::string percent_decode(std::string_view text);
// Every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~) as "%XX" with upper-case hex.
std::string percent_encode(std::string_view text);
// Full Unicode lower-casing (root locale).
std::string lower(std::string_view text);
// Full Unicode upper-casing (root locale); a character may become several (ß gives SS).
std::string upper(std::string_view text);
// The UTF-8 text with every Unicode white space character as ' ' and every decimal digit (of
// any script) as its ASCII digit, as numbers are read from text; none when it holds another
// character beyond ASCII or is not valid UTF-8.
std::optional<std::string> digits_and_spaces_as_ascii(std::string_view text);
// Unicode white space trimmed at both ends, then full lower-casing.
inline std::string fold(std::string_view s) { return lower(base::text::trim_unicode(s)); }

}  // namespace base::unicode
