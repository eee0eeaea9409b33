// Remote text cleaning and the wall clock shared by the account and online services.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace base::remote_text {

// Whole seconds since 1970-01-01 UTC; 0 when the clock reads before 1970.
std::int64_t now_secs();

// Control characters (U+0000–U+001F, U+007F–U+009F) become spaces, bidirectional controls
// (base::text::is_bidi_control) are dropped, Unicode white space runs
// collapse to single spaces (ends trimmed), and a text of more than `max` scalar values is cut
// to `max` − 1 of them followed by "…". Invalid UTF-8 is first replaced by U+FFFD.
std::string clean(std::string_view text, std::size_t max);

// Every occurrence of each non-empty secret (and of its percent-encoded form) replaced by "…",
// so no message built from a service's text can carry a credential of the call.
std::string masked(std::string text, std::initializer_list<std::string_view> secrets);

}  // namespace base::remote_text
