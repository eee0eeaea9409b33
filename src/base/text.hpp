// Small text helpers shared across modules.
#pragma once

#include <string>
#include <string_view>

namespace text {

// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// Removes leading and trailing Unicode white space (the White_Space property).
std::string trim_unicode(std::string_view s);

}  // namespace text
