// The kit's scheme: its request handler, routes and replies, the state and diagnostics it
// reports, and the preference actions its settings page asks for.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/unicode.hpp"
#include "platform/shell/shell.hpp"
#include "zarn-updater/lib.hpp"

namespace zarn_updater::ui {

using platform::shell::App;
using platform::shell::SchemeRequest;
using platform::shell::SchemeResponse;

// The address of a kit page: "zarnkit://localhost/settings.html".
std::string url(const Config& config, std::string_view page);

// Answers every request on the kit's scheme (main thread): only the kit's own windows, GET
// only, no host but "localhost"; then the pages and the JSON routes.
SchemeResponse protocol(App& app, const SchemeRequest& request);

// True only for the kit's own windows, "zarn-settings" and "zarn-progress".
bool is_own_webview(std::string_view label);

// The first entry of the configuration's updater endpoints when it is a text, else
// "(none configured)".
std::string endpoint(const App& app);

// 200 with the JSON content type and no caching.
SchemeResponse json(std::string body);

// The state reply: compact JSON, keys sorted at every level.
std::string state_json(App& app, const Kit& kit);

// The ten lines of the diagnostics text, without a final line break.
std::string diagnostics(App& app, const Kit& kit);

using base::unicode::percent_decode;

// Pieces split at "&" (empty ones skipped), each at its first "=" (none: empty value), both
// sides percent-decoded; a later name replaces an earlier one.
std::map<std::string, std::string> decode_query(std::string_view query);

// The parts of a request address that the handler looks at.
struct Target {
  bool has_host = false;
  std::string host;   // the whole authority: a port or user part makes it another host
  std::string path;   // without the query; "/" when empty
  std::string query;  // without the "?"
};
Target parse_target(std::string_view uri);

// Changes one preference ("autoCheck", "appearance", "launchAtLogin"; other keys do nothing).
// A value counts as true only when it is "true" or "1".
void set_pref(App& app, std::string_view key, std::string_view value);

// "light" and "dark" fix every web-view window's appearance (and that of windows opened
// later); any other text lets them follow the desktop. Failures for single windows are ignored.
void apply_appearance(App& app, std::string_view appearance);

// Shows the application log folder (created first) with the opener; not waited for.
void open_logs(App& app);

// Hands the text to the clipboard program and waits for it; failures are ignored.
void copy_to_clipboard(std::string_view text);

// Resets the main window's web view: browsing data cleared, page reloaded, window focused.
void sign_out(App& app);

}  // namespace zarn_updater::ui
