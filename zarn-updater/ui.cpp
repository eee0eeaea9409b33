/*
 * Serves the kit's custom scheme to the kit's own web views. protocol filters each request by
 * window label, method and host, then routes the path to an embedded HTML page or a JSON route.
 * The JSON routes read or change the preferences and status through Kit and reply with state_json,
 * so the settings page sees each change at once. The other helpers carry out what those routes ask
 * for: opening the log folder, copying the diagnostics text, setting the appearance, launch at
 * login and sign-out.
 */
#include "zarn-updater/ui.hpp"

#include <cstdio>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "strict_json/strict.hpp"
#include "zarn-updater/autostart.hpp"
#include "zarn-updater/menu.hpp"
#include "zarn-updater/update.hpp"

// Embedded page bytes with separate sizes; page builds a string_view from pointer and size, so no
// terminating byte is needed.
extern "C" const char zarn_kit_settings_page[];
extern "C" const unsigned long zarn_kit_settings_page_size;
extern "C" const char zarn_kit_progress_page[];
extern "C" const unsigned long zarn_kit_progress_page_size;

namespace zarn_updater::ui {

namespace {

// The platform this build presents itself as.
constexpr const char* kArchitecture = "aarch64";
// Used only in the last line of the diagnostics text.
constexpr const char* kOperatingSystem = "macos";

using SortedJson = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Shared by the sorted and the ordered JSON types, so the same dump settings work for both.
template <class J>
std::string compact(const J& j) {
  // No indentation, non-ASCII text left unescaped, and invalid UTF-8 replaced rather than thrown,
  // so text read from the system cannot make a reply fail.
  return j.dump(-1, ' ', false, J::error_handler_t::replace);
}

// Gives "aarch64 · release", used both in the state reply and in the diagnostics.
std::string build_text() { return std::string(kArchitecture) + " · release"; }

SchemeResponse forbidden() { return {403, {{"Content-Type", "text/plain"}}, "forbidden"}; }

// The policy lets inline scripts and styles run and lets the page fetch only its own origin and
// the kit's scheme; without the scheme in connect-src the page could not reach its JSON routes.
SchemeResponse page(const Config& config, std::string_view text) {
  return {200,
          {{"Content-Type", "text/html; charset=utf-8"},
           {"Content-Security-Policy",
            "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self' " +
                config.scheme + ":; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
           {"X-Content-Type-Options", "nosniff"}},
          std::string(text)};
}

const std::string kOk = R"({"ok":true})";

// Exact match only: "TRUE", "yes" or "" all count as false.
bool truthy(std::string_view value) { return value == "true" || value == "1"; }

std::optional<std::string> log_folder_text(const App& app) {
  // Without a log folder the diagnostics say "unavailable" rather than failing.
  auto dir = platform::app_log_dir(app.context().identifier);
  if (!dir) return std::nullopt;
  return base::unicode::lossy_utf8(dir->native());
}

}  // namespace

std::string url(const Config& config, std::string_view page) {
  return config.scheme + "://localhost/" + std::string(page);
}

bool is_own_webview(std::string_view label) { return label == menu::kSettingsWindow || label == update::kProgressWindow; }

SchemeResponse json(std::string body) {
  return SchemeResponse{200, {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}}, std::move(body)};
}

std::string endpoint(const App& app) {
  const auto& plugins = app.context().plugins;
  // Each level's type is checked before it is indexed, so a missing or wrongly shaped plug-in
  // setting falls back to the placeholder text instead of throwing.
  if (plugins.is_object() && plugins.contains("updater")) {
    const auto& u = plugins["updater"];
    if (u.is_object() && u.contains("endpoints")) {
      const auto& list = u["endpoints"];
      if (list.is_array() && !list.empty() && list.front().is_string()) return list.front().get<std::string>();
    }
  }
  return "(none configured)";
}

std::string state_json(App& app, const Kit& kit) {
  const prefs::Prefs p = kit.prefs();  // copied first, its lock released
  const Status st = kit.status();
  const auto& ctx = app.context();
  const auto opt = [](const auto& v) { return strict_json::or_null<SortedJson>(v); };
  // A nlohmann::json object keeps its keys sorted, so the key order written here does not reach
  // the reply.
  SortedJson j = {
      {"appName", ctx.product_name},
      {"build", build_text()},
      {"busy", kit.busy.load(std::memory_order_seq_cst)},
      {"endpoint", endpoint(app)},
      {"identifier", ctx.identifier},
      {"prefs",
       {{"autoCheck", p.autoCheck},
        {"appearance", p.appearance},
        {"launchAtLogin", p.launchAtLogin},
        {"snoozedUntil", opt(p.snoozedUntil)},
        {"snoozedVersion", opt(p.snoozedVersion)},
        {"pendingVersion", opt(p.pendingVersion)},
        {"lastChecked", opt(p.lastChecked)}}},
      {"showSignOut", kit.config.show_sign_out},
      {"status",
       {{"downloaded", st.downloaded},
        {"message", st.message},
        {"phase", st.phase},
        {"total", st.total},
        {"version", opt(st.version)}}},
      {"version", ctx.version},
  };
  return compact(j);
}

std::string diagnostics(App& app, const Kit& kit) {
  const prefs::Prefs p = kit.prefs();
  const auto& ctx = app.context();
  std::string out;
  out += ctx.product_name + " " + ctx.version + "\n";
  out += "identifier: " + ctx.identifier + "\n";
  out += "build: " + build_text() + "\n";
  out += "update endpoint: " + endpoint(app) + "\n";
  out += std::string("auto-check: ") + (p.autoCheck ? "true" : "false") + "\n";
  out += "last checked: " + (p.lastChecked ? std::to_string(*p.lastChecked) : std::string("never")) + "\n";
  out += "pending update: " + p.pendingVersion.value_or("none") + "\n";
  out += "prefs: " + base::unicode::lossy_utf8(kit.prefs_path.native()) + "\n";
  out += "logs: " + log_folder_text(app).value_or("unavailable") + "\n";
  out += std::string("os: ") + kOperatingSystem + " " + kArchitecture;
  return out;
}

std::map<std::string, std::string> decode_query(std::string_view query) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : base::text::query_pairs(query))
    out.insert_or_assign(percent_decode(name), value ? percent_decode(*value) : std::string());
  return out;
}

Target parse_target(std::string_view uri) {
  Target t;
  // The fragment is dropped first, so a "?" or "//" inside it never counts.
  if (auto hash = uri.find('#'); hash != std::string_view::npos) uri = uri.substr(0, hash);
  std::string_view rest = uri;
  if (auto colon = uri.find(':'); colon != std::string_view::npos && uri.find('/') > colon) rest = uri.substr(colon + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto end = rest.find_first_of("/?");
    t.host = std::string(rest.substr(0, end));
    t.has_host = !t.host.empty();
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  const auto q = rest.find('?');
  t.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) t.query = std::string(rest.substr(q + 1));
  if (t.path.empty()) t.path = "/";
  return t;
}

SchemeResponse protocol(App& app, const SchemeRequest& request) {
  const Target target = parse_target(request.uri);
  // The window label is checked before anything else, and only this refusal is logged; wrong
  // methods and hosts are refused silently.
  if (!is_own_webview(request.webview)) {
    std::fprintf(stderr, "[zarn-updater] refused %s from webview '%s' — the kit scheme is only for its own windows\n",
                 base::text::visible(target.path).c_str(), base::text::visible(request.webview).c_str());
    return forbidden();
  }
  if (request.method != "GET") return forbidden();
  if (target.has_host && target.host != "localhost") return forbidden();

  auto kit = app.state<Kit>();
  // Without Kit state no page can be built, so even the settings page is a 404.
  if (!kit) return {404, {}, "not found"};
  const auto query = decode_query(target.query);
  auto arg = [&](const char* name) {
    auto it = query.find(name);
    // A missing parameter reads as empty, which set_pref ignores as a key and treats as false as a
    // value.
    return it == query.end() ? std::string() : it->second;
  };
  const std::string& path = target.path;

  if (path == "/" || path == "/settings.html")
    return page(kit->config, std::string_view(zarn_kit_settings_page, zarn_kit_settings_page_size));
  if (path == "/progress.html")
    return page(kit->config, std::string_view(zarn_kit_progress_page, zarn_kit_progress_page_size));
  if (path == "/api/state") return json(state_json(app, *kit));
  if (path == "/api/check") {
    // Interactive but without notify, so no dialog opens for a result; spawn_check sets busy
    // before this returns, so the state reply shows busy as true.
    update::spawn_check(app, true, false);
    return json(state_json(app, *kit));
  }
  if (path == "/api/set") {
    set_pref(app, arg("key"), arg("value"));
    return json(state_json(app, *kit));
  }
  if (path == "/api/logs") {
    open_logs(app);
    return json(kOk);
  }
  if (path == "/api/copy") {
    std::string text = diagnostics(app, *kit);
    copy_to_clipboard(text);
    // The ordered type keeps "ok" ahead of "text", unlike the sorted state reply.
    return json(compact(OrderedJson{{"ok", true}, {"text", text}}));
  }
  if (path == "/api/signout") {
    sign_out(app);
    return json(kOk);
  }
  if (path == "/api/close") {
    const std::string window = arg("window");
    // The window may be the one asking: its request is answered first, the window closed
    // afterwards on the main loop.
    if (is_own_webview(window))
      (void)app.post([&app, window] {
        if (app.has_window(window)) (void)app.close(window);
      });
    return json(kOk);
  }
  return {404, {}, "not found"};
}

void set_pref(App& app, std::string_view key, std::string_view value) {
  auto kit = app.state<Kit>();
  if (!kit) return;
  const bool on = truthy(value);
  if (key == "autoCheck") {
    kit->update_prefs([&](prefs::Prefs& p) { p.autoCheck = on; });
  } else if (key == "appearance") {
    // Any value other than "light" or "dark" is stored and applied as "system".
    const std::string stored = value == "light" || value == "dark" ? std::string(value) : "system";
    kit->update_prefs([&](prefs::Prefs& p) { p.appearance = stored; });
    apply_appearance(app, stored);
  } else if (key == "launchAtLogin") {
    bool in_place = false;
    // The stored value is what set_login_item returned, not the value asked for; with no home
    // folder it stays false.
    if (auto home = platform::home_dir())
      in_place = autostart::set_login_item(*home, app.context().identifier, on, autostart::executable_path());
    kit->update_prefs([&](prefs::Prefs& p) { p.launchAtLogin = in_place; });
  }
}

void apply_appearance(App& app, std::string_view appearance) {
  std::optional<platform::shell::Theme> theme;
  if (appearance == "light") theme = platform::shell::Theme::Light;
  if (appearance == "dark") theme = platform::shell::Theme::Dark;
  // The default is set first so windows opened later also get it; a nullopt theme lets windows
  // follow the desktop.
  app.set_default_theme(theme);
  for (const auto& label : app.webview_windows()) (void)app.set_theme(label, theme);
}

void open_logs(App& app) {
  auto dir = platform::app_log_dir(app.context().identifier);
  if (!dir) return;
  (void)platform::fs::make_folders(*dir);
  // The opener's first entry is the program and the rest are its arguments; the folder is appended
  // and the program split off for spawn_detached.
  auto argv = platform::opener();
  argv.push_back(dir->string());
  const std::string program = argv.front();
  argv.erase(argv.begin());
  (void)platform::process::spawn_detached(program, argv);
}

void copy_to_clipboard(std::string_view text) {
  (void)platform::process::run_attached(platform::mac_path("/usr/bin/pbcopy"), {}, text);
}

void sign_out(App& app) {
  auto kit = app.state<Kit>();
  if (!kit) return;
  // Copied by value because the callback below runs after this function returns.
  const std::string label = kit->config.main_window;
  if (!app.has_window(label)) return;
  App* handle = &app;
  app.clear_browsing_data(label, [handle, label](std::expected<void, std::string> cleared) {
    // The page is reloaded and focused even when clearing failed; the failure is only logged.
    if (!cleared)
      std::fprintf(stderr, "[zarn-updater] clear browsing data failed: %s\n", cleared.error().c_str());
    (void)handle->evaluate_script(label, "location.reload()");
    (void)handle->focus(label);
  });
}

}  // namespace zarn_updater::ui
