// Unicode helpers over UTF-8 text (ICU): validation, lossy conversion, trimming, lower-casing.
#pragma once

#include <string>
#include <string_view>

namespace unicode {

bool valid_utf8(std::string_view bytes);
// Every invalid sequence replaced by U+FFFD (one per maximal invalid subpart).
std::string lossy_utf8(std::string_view bytes);
// Unicode White_Space removed at both ends.
std::string trim(std::string_view text);
// Full Unicode lower-casing (root locale).
std::string lower(std::string_view text);
// trim, then lower.
inline std::string fold(std::string_view text) { return lower(trim(text)); }

}  // namespace unicode
