/*
 * Holds the kit's shared state and wires it into the shell. Kit guards preferences and status with
 * separate mutexes and hands out copies; update_prefs saves while still holding its lock, so
 * concurrent changes are written one after another. setup resolves the preferences path, registers
 * one Kit, clears a pending version that is now running, applies the appearance, optionally
 * installs the menu and starts the update scheduler on a detached thread. Builder::build packages
 * setup and the scheme handler into a plug-in.
 */
#include "zarn-updater/lib.hpp"

#include <cstdio>
#include <system_error>
#include <thread>

#include "platform/paths.hpp"
#include "zarn-updater/menu.hpp"
#include "zarn-updater/ui.hpp"
#include "zarn-updater/update.hpp"

namespace zarn_updater {

using platform::shell::App;

Kit::Kit(Config c, std::filesystem::path path, prefs::Prefs p, std::shared_ptr<Services> s)
    : config(std::move(c)), prefs_path(std::move(path)), services(std::move(s)), prefs_state_(std::move(p)) {}

prefs::Prefs Kit::prefs() const {
  std::lock_guard lock(prefs_mutex_);
  return prefs_state_;
}

void Kit::update_prefs(const std::function<void(prefs::Prefs&)>& change) {
  std::lock_guard lock(prefs_mutex_);
  change(prefs_state_);
  prefs_state_.save(prefs_path);
}

Status Kit::status() const {
  std::lock_guard lock(status_mutex_);
  return status_state_;
}

// The progress counters live only while the phase is "downloading"; any other phase resets both to
// zero. The check runs before phase is moved from.
void Kit::set_status(std::string phase, std::string message, std::optional<std::string> version) {
  std::lock_guard lock(status_mutex_);
  const bool downloading = phase == "downloading";
  status_state_.phase = std::move(phase);
  status_state_.message = std::move(message);
  status_state_.version = std::move(version);
  if (!downloading) {
    status_state_.downloaded = 0;
    status_state_.total = 0;
  }
}

// Downloaded accumulates across calls while total is replaced each time, an unknown total becoming
// 0; chunks of 100 and 50 with total 400 leave 150 of 400.
void Kit::add_download(std::uint64_t chunk, std::optional<std::uint64_t> total) {
  std::lock_guard lock(status_mutex_);
  status_state_.downloaded += chunk;
  status_state_.total = total.value_or(0);
}

std::filesystem::path prefs_path_for(std::string_view identifier) {
  auto dir = platform::app_data_dir(identifier);
  if (dir) return *dir / "zarn-updater.json";
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  // When the temporary folder cannot be queried, "/tmp" is used, so a path is always returned.
  return (ec ? std::filesystem::path("/tmp") : tmp) / "zarn-updater.json";
}

std::optional<std::string> url_scheme(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = url.substr(0, colon);
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(scheme.front())) return std::nullopt;
  std::string out;
  for (char c : scheme) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return out;
}

platform::shell::WindowDef kit_window(const Config& config, std::string label, std::string url, std::string title,
                                      int width, int height) {
  platform::shell::WindowDef def;
  def.label = std::move(label);
  def.url = std::move(url);
  def.title = std::move(title);
  def.width = width;
  def.height = height;
  def.resizable = false;
  def.minimisable = false;
  // The scheme is copied into the check, and a target is allowed only when its lowercased scheme
  // equals it exactly.
  def.allow_navigation = [scheme = config.scheme](std::string_view target) {
    auto s = url_scheme(target);
    return s && *s == scheme;
  };
  return def;
}

std::expected<void, std::string> setup(App& app, const Config& config, std::shared_ptr<Services> services) {
  // 1-3: the preferences file, read, and the state registered once.
  auto path = prefs_path_for(app.context().identifier);
  // No services given means the shell-backed ones are built here.
  if (!services) services = shell_services(app);
  app.manage(std::make_shared<Kit>(config, path, prefs::load(path), std::move(services)));
  auto kit = app.state<Kit>();

  // 4-5: a pending version that now runs has started; the file is rewritten in full.
  const std::string running = app.context().version;
  // update_prefs saves the file even when no pending version is cleared.
  kit->update_prefs([&](prefs::Prefs& p) {
    if (p.pendingVersion &&
        updater::plain_version(*p.pendingVersion) == updater::plain_version(running))
      p.pendingVersion.reset();
  });

  // 6-7.
  ui::apply_appearance(app, kit->prefs().appearance);
  // A menu failure ends setup before the scheduler is started.
  if (kit->config.install_menu)
    if (auto r = menu::install(app); !r) return r;

  // 8.
  try {
    // The thread keeps the Kit alive through its shared_ptr but reaches the App by raw pointer, so
    // the App must outlive it. Failing to start the thread is logged and does not fail setup.
    std::thread([a = &app, kit] { update::run_scheduler(*a, kit); }).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "[zarn-updater] could not start the update scheduler: %s\n", e.what());
  }
  return {};
}

platform::shell::Plugin Builder::build() const {
  platform::shell::Plugin p;
  p.name = "zarn-updater";
  p.schemes.emplace_back(config_.scheme, [](App& app, const platform::shell::SchemeRequest& req) {
    return ui::protocol(app, req);
  });
  // Config and services are copied into the hook, so it does not depend on the Builder staying
  // alive.
  p.setup = [config = config_, services = services_](App& app) { return setup(app, config, services); };
  return p;
}

}  // namespace zarn_updater
