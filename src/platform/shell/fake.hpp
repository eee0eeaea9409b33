// An in-memory shell for unit tests: windows are records, the main loop is a queue that
// the test drains on its own thread, replies and events are collected.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>

#include "platform/shell/shell.hpp"

namespace platform::shell {

class FakeApp : public App {
 public:
  struct Window {
    WindowDef def;
    bool visible = false;
    bool minimised = false;
    bool focused = false;
    std::optional<Theme> theme{};
    int browsing_data_cleared = 0;
    std::vector<std::string> scripts{};  // evaluated, in order
    std::vector<std::function<void(bool)>> focus_hooks{};
  };
  struct Answer {
    bool done = false;
    bool ok = false;
    std::string text;  // compact JSON of the value, or the rejection text
  };
  struct Event {
    std::string name;
    Json payload;
    std::vector<std::string> webviews;  // the web views it reached
  };

  FakeApp(Builder builder, Context context, RunEventHandler on_event = {});

  // Runs the plug-in hooks and the setup callback, as the real shell does at start.
  std::expected<void, std::string> start() { return run_setup(); }

  std::vector<std::string> webview_windows() const override;
  std::expected<void, std::string> create_window(const WindowDef& def) override;
  std::expected<void, std::string> show(std::string_view label) override;
  std::expected<void, std::string> unminimise(std::string_view label) override;
  std::expected<void, std::string> focus(std::string_view label) override;
  // Closing the last web-view window raises an exit request without a code.
  std::expected<void, std::string> close(std::string_view label) override;
  std::expected<void, std::string> set_theme(std::string_view label, std::optional<Theme> theme) override;
  void set_default_theme(std::optional<Theme> theme) override { default_theme = theme; }
  void clear_browsing_data(std::string_view label,
                           std::function<void(std::expected<void, std::string>)> done) override;
  std::expected<void, std::string> evaluate_script(std::string_view label, std::string_view script) override;
  void request_exit(int code) override;
  bool post(std::function<void()> work) override;
  void emit(std::string_view event, const Json& payload) override;
  std::expected<void, std::string> set_tray(const TrayDef& tray) override;
  std::vector<MenuItem> default_menu() const override {
    return default_menu_override ? *default_menu_override : App::default_menu();
  }
  std::expected<void, std::string> set_menu(const std::vector<MenuItem>& menu) override;
  std::expected<void, std::string> on_focus_changed(std::string_view label,
                                                    std::function<void(bool)> hook) override;
  // Dialogs are recorded; each takes the next of `dialog_answers` (nothing when none is left).
  void message_dialog(DialogDef dialog, DialogAnswer answer) override;

  // A page call, as the bridge makes it; the answer fills in when the loop delivers it.
  std::shared_ptr<Answer> invoke(std::string command, Json args, std::string webview = "main");
  void reopen();
  void menu(std::string id) { dispatch_menu_event(MenuEvent{std::move(id)}); }
  void minimise(std::string_view label);
  // Raises a focus change of a window, as the window system would.
  void focus_changed(std::string_view label, bool focused);

  // Runs queued main-thread work until the queue is empty.
  std::size_t drain();
  // Drains until pred holds or the time-out passes; true when it held.
  bool drain_until(const std::function<bool()>& pred,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Makes post fail from now on, as after the loop has ended.
  void end_loop();

  Window* window(std::string_view label);
  std::optional<int> exit_code;          // set when the loop would have ended
  std::vector<int> exit_requests;        // every request with a code
  int exit_requests_without_code = 0;
  std::optional<TrayDef> tray;
  std::vector<Event> events;
  std::string fail_window;  // error text for create_window when not empty
  std::string fail_tray;    // error text for set_tray when not empty
  std::string fail_clear;   // error text for clear_browsing_data when not empty
  std::optional<Theme> default_theme;
  std::optional<std::vector<MenuItem>> menu_bar;  // the menu set last
  std::string fail_menu;    // error text for set_menu when not empty
  std::optional<std::vector<MenuItem>> default_menu_override;  // stands in for default_menu()
  std::vector<DialogDef> dialogs;
  std::deque<std::optional<std::string>> dialog_answers;
  std::function<void()> on_state_lookup;  // runs before every managed-state lookup

 protected:
  std::shared_ptr<void> find_state(std::type_index type) const override {
    if (on_state_lookup) on_state_lookup();
    return App::find_state(type);
  }

 private:
  void run_event(RunEvent& ev);
  RunEventHandler on_event_;
  std::vector<Window> windows_;
  mutable std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<std::function<void()>> queue_;
  bool loop_ended_ = false;
};

}  // namespace platform::shell
