// The kit: its configuration, its state (preferences, update status, the single-flight busy
// flag) and the shell plug-in "zarn-updater" that sets it up.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/shell.hpp"
#include "updater/updater.hpp"
#include "zarn-updater/prefs.hpp"

namespace zarn_updater {

struct Config {
  std::string scheme = "zarnkit";
  std::string main_window = "main";
  std::uint64_t first_check_delay = 3;  // seconds
  std::uint64_t check_interval = 14400;
  std::uint64_t snooze = 86400;
  bool show_sign_out = false;
  bool install_menu = true;
};

struct Status {
  std::string phase;
  std::string message;
  std::optional<std::string> version;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  bool operator==(const Status&) const = default;
};

using ChunkFn = std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> total)>;

// What the kit asks of the world around it: the update plug-in, dialogs, the main thread,
// a task thread and the clock. Tests script it.
class Services {
 public:
  virtual ~Services() = default;
  virtual std::expected<std::optional<updater::Update>, std::string> check() = 0;
  virtual std::expected<void, std::string> download_and_install(const updater::Update& update,
                                                                const ChunkFn& on_chunk,
                                                                const std::function<void()>& on_done) = 0;
  // Starts the application anew and ends this process; returns only on failure.
  virtual std::expected<void, std::string> restart() = 0;
  // A free-standing dialog with one OK button; returns when it has been closed.
  virtual void alert(const std::string& title, const std::string& message) = 0;
  // A dialog with these buttons; the pressed label, or nothing for a cancel.
  virtual std::optional<std::string> ask(const std::string& title, const std::string& message,
                                         const std::vector<std::string>& buttons) = 0;
  // Runs window work on the main thread and returns when it is done.
  virtual void on_main(const std::function<void()>& work) = 0;
  // Starts a check task; throws when it cannot be started.
  virtual void spawn(std::function<void()> task) = 0;
  // The kit's clock: whole Unix seconds, 0 before 1970.
  virtual std::uint64_t now() = 0;
  // Sleeps; false when the caller should stop (only tests say so).
  virtual bool sleep(std::uint64_t seconds) = 0;
};

// The services of a running application: the update plug-in's settings from its managed
// state, the shell's dialogs and main loop, a detached thread per task, the wall clock.
std::shared_ptr<Services> shell_services(platform::shell::App& app);

// The kit state, registered once as managed state.
class Kit {
 public:
  Kit(Config config, std::filesystem::path prefs_path, prefs::Prefs prefs, std::shared_ptr<Services> services);

  const Config config;
  const std::filesystem::path prefs_path;
  const std::shared_ptr<Services> services;
  std::atomic<bool> busy{false};

  prefs::Prefs prefs() const;
  // Changes the preferences and saves them, under the preferences lock.
  void update_prefs(const std::function<void(prefs::Prefs&)>& change);
  Status status() const;
  void set_status(std::string phase, std::string message, std::optional<std::string> version);
  void add_download(std::uint64_t chunk, std::optional<std::uint64_t> total);

 private:
  mutable std::mutex prefs_mutex_;
  prefs::Prefs prefs_state_;
  mutable std::mutex status_mutex_;
  Status status_state_;
};

// The plug-in "zarn-updater": the kit's scheme and its setup hook.
class Builder {
 public:
  explicit Builder(Config config) : config_(std::move(config)) {}
  // Replaces the services the setup hook would make (tests).
  Builder& services(std::shared_ptr<Services> s) {
    services_ = std::move(s);
    return *this;
  }
  platform::shell::Plugin build() const;

 private:
  Config config_;
  std::shared_ptr<Services> services_;
};

// The setup hook's steps (Builder::build installs it).
std::expected<void, std::string> setup(platform::shell::App& app, const Config& config,
                                       std::shared_ptr<Services> services);

// Where the preferences file lies: the application data folder, else the temporary folder.
std::filesystem::path prefs_path_for(std::string_view identifier);

// The scheme of an address ("zarnkit" of "zarnkit://localhost/x"), when it reads as one.
std::optional<std::string> url_scheme(std::string_view url);

// A kit window on one of its pages: navigation limited to the kit's scheme.
platform::shell::WindowDef kit_window(const Config& config, std::string label, std::string url, std::string title,
                                      int width, int height);

}  // namespace zarn_updater
