// Helpers shared inside the allowance module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace allowance {

// Whether valid UTF-8 text holds a control character (U+0000–U+001F, U+007F–U+009F) or
// Unicode white space.
inline bool has_space_or_control(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  for (std::int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || u_isUWhiteSpace(c)) return true;
  }
  return false;
}

// Number of scalar values of valid UTF-8 text.
inline std::size_t scalar_count(std::string_view s) {
  std::size_t count = 0;
  for (char c : s) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

// A JSON number floored to a whole 64-bit integer, saturating; none for anything else.
std::optional<std::int64_t> whole(const nlohmann::json& v);
// The member `key` of an object, or null when absent or not an object.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key);

}  // namespace allowance
