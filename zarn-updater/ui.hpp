// The kit's scheme: its request handler, routes and replies, the state and diagnostics it
// reports, and the preference actions its settings page asks for.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/shell/shell.hpp"

namespace zarn_updater::ui {

using platform::shell::SchemeResponse;

// "+" as a blank, "%XX" as its byte, every other byte (a lone "%" too) as it stands; the
// result read as UTF-8 with invalid sequences replaced by U+FFFD.
std::string percent_decode(std::string_view text);

// Pieces split at "&" (empty ones skipped), each at its first "=" (none: empty value), both
// sides percent-decoded; a later name replaces an earlier one.
std::map<std::string, std::string> decode_query(std::string_view query);

// The parts of a request address that the handler looks at.
struct Target {
  bool has_host = false;
  std::string host;
  std::string path;   // without the query; "/" when empty
  std::string query;  // without the "?"
};
Target parse_target(std::string_view uri);

// True only for the kit's own windows, "zarn-settings" and "zarn-progress".
bool is_own_webview(std::string_view label);

// 200 with the JSON content type and no caching.
SchemeResponse json(std::string body);

}  // namespace zarn_updater::ui
