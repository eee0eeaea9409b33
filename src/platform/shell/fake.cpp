/*
 * An in-memory App for tests. Windows are records in a vector, and the main loop is a
 * mutex-guarded queue: `post` appends work and wakes `drain_until`, and the test's thread runs the
 * work through `drain`. Replies to `invoke`, dialog answers, `clear_browsing_data` results and
 * emitted events all pass through that queue, so they are seen only after a drain. Exit requests
 * and `reopen` call the run-event handler at once, and a non-empty `fail_*` string makes the
 * matching call return that text.
 */
#include "platform/shell/fake.hpp"

namespace platform::shell {

FakeApp::FakeApp(Builder builder, Context context, RunEventHandler on_event)
    : App(std::move(context)), on_event_(std::move(on_event)) {
  // `builder_` is a member of App, so it is assigned here rather than in the initialiser list.
  builder_ = std::move(builder);
}

std::vector<std::string> FakeApp::webview_windows() const {
  std::vector<std::string> out;
  for (const auto& w : windows_) out.push_back(w.def.label);
  return out;
}

// The pointer stays valid only until `windows_` next grows or shrinks.
FakeApp::Window* FakeApp::window(std::string_view label) {
  for (auto& w : windows_)
    if (w.def.label == label) return &w;
  return nullptr;
}

std::expected<void, std::string> FakeApp::create_window(const WindowDef& def) {
  // The forced failure wins over the duplicate-label check.
  if (!fail_window.empty()) return std::unexpected(fail_window);
  if (window(def.label)) return std::unexpected("a window labelled " + def.label + " already exists");
  Window w;
  w.def = def;
  // A new window takes the default theme as it is now; later `set_default_theme` calls leave
  // existing windows alone.
  w.theme = default_theme;
  windows_.push_back(std::move(w));
  return {};
}

std::expected<void, std::string> FakeApp::set_theme(std::string_view label, std::optional<Theme> theme) {
  auto* w = window(label);
  if (!w) return std::unexpected("no such window");
  w->theme = theme;
  return {};
}

void FakeApp::clear_browsing_data(std::string_view label, std::function<void(std::expected<void, std::string>)> done) {
  auto* w = window(label);
  std::expected<void, std::string> result;
  if (!w)
    result = std::unexpected(std::string("no such window"));
  else if (!fail_clear.empty())
    result = std::unexpected(fail_clear);
  else
    ++w->browsing_data_cleared;
  // The result is fixed now but delivered only when drained; after `end_loop`, `post` refuses the
  // work and `done` is never called.
  post([done = std::move(done), result] { done(result); });
}

std::expected<void, std::string> FakeApp::evaluate_script(std::string_view label, std::string_view script) {
  auto* w = window(label);
  if (!w) return std::unexpected("no such window");
  w->scripts.emplace_back(script);
  return {};
}

std::expected<void, std::string> FakeApp::show(std::string_view label) {
  auto* w = window(label);
  if (!w) return std::unexpected("no such window");
  w->visible = true;
  return {};
}

std::expected<void, std::string> FakeApp::unminimise(std::string_view label) {
  auto* w = window(label);
  if (!w) return std::unexpected("no such window");
  w->minimised = false;
  return {};
}

std::expected<void, std::string> FakeApp::focus(std::string_view label) {
  auto* w = window(label);
  if (!w) return std::unexpected("no such window");
  // Focusing clears the flag on every other window, so at most one is focused.
  for (auto& other : windows_) other.focused = false;
  w->focused = true;
  return {};
}

void FakeApp::minimise(std::string_view label) {
  if (auto* w = window(label)) w->minimised = true;
}

std::expected<void, std::string> FakeApp::close(std::string_view label) {
  auto* w = window(label);
  if (!w) return std::unexpected("no such window");
  std::erase_if(windows_, [&](const Window& x) { return x.def.label == label; });
  if (windows_.empty()) {
    // If the handler sets prevent_exit, `exit_code` stays as it was; otherwise it becomes 0.
    ++exit_requests_without_code;
    RunEvent ev{RunEventKind::ExitRequested, std::nullopt, false};
    run_event(ev);
    if (!ev.prevent_exit) exit_code = 0;
  }
  return {};
}

void FakeApp::request_exit(int code) {
  exit_requests.push_back(code);
  RunEvent ev{RunEventKind::ExitRequested, code, false};
  run_event(ev);
  // Unlike `close`, this sets the code even when the handler sets prevent_exit.
  exit_code = code;
}

void FakeApp::run_event(RunEvent& ev) {
  if (on_event_) on_event_(*this, ev);
}

void FakeApp::reopen() {
  RunEvent ev{RunEventKind::Reopen, std::nullopt, false};
  run_event(ev);
}

bool FakeApp::post(std::function<void()> work) {
  // Notified under the lock: once the loop has taken the work, the caller touches this app no
  // more, so the loop's owner may destroy it.
  std::lock_guard lock(queue_mutex_);
  if (loop_ended_) return false;
  queue_.push_back(std::move(work));
  queue_cv_.notify_all();
  return true;
}

void FakeApp::end_loop() {
  std::lock_guard lock(queue_mutex_);
  loop_ended_ = true;
}

void FakeApp::emit(std::string_view event, const Json& payload) {
  // `webview_windows()` runs when the work is drained, so an event records the windows open at
  // that moment, not at emit time.
  post([this, name = std::string(event), payload] {
    events.push_back(Event{name, payload, webview_windows()});
  });
}

std::expected<void, std::string> FakeApp::set_tray(const TrayDef& t) {
  if (!fail_tray.empty()) return std::unexpected(fail_tray);
  tray = t;
  return {};
}

std::expected<void, std::string> FakeApp::set_menu(const std::vector<MenuItem>& menu) {
  if (!fail_menu.empty()) return std::unexpected(fail_menu);
  menu_bar = menu;
  return {};
}

std::expected<void, std::string> FakeApp::on_focus_changed(std::string_view label, std::function<void(bool)> hook) {
  auto* w = window(label);
  if (!w) return std::unexpected("no such window");
  w->focus_hooks.push_back(std::move(hook));
  return {};
}

void FakeApp::focus_changed(std::string_view label, bool focused) {
  auto* w = window(label);
  if (!w) return;
  // Copying the hooks keeps the loop sound if a hook registers another one on this window.
  auto hooks = w->focus_hooks;
  for (auto& h : hooks) h(focused);
}

void FakeApp::message_dialog(DialogDef dialog, DialogAnswer answer) {
  std::optional<std::string> pressed;
  {
    // The queue mutex also guards `dialogs` and `dialog_answers`, so dialogs may come from any
    // thread.
    std::lock_guard lock(queue_mutex_);
    dialogs.push_back(std::move(dialog));
    if (!dialog_answers.empty()) {
      pressed = dialog_answers.front();
      dialog_answers.pop_front();
    }
  }
  auto shared = std::make_shared<DialogAnswer>(std::move(answer));
  // After `end_loop` the answer is called at once with no button; the shared pointer outlives the
  // lambda that `post` refused.
  if (!post([shared, pressed] { (*shared)(pressed); })) (*shared)(std::nullopt);
}

std::shared_ptr<FakeApp::Answer> FakeApp::invoke(std::string command, Json args, std::string webview) {
  auto answer = std::make_shared<Answer>();
  // `answer` stays not done until a drain runs the posted reply.
  Reply reply([this, answer](bool ok, std::string text) {
    // Answers travel through the loop, like the real bridge's replies.
    post([answer, ok, text = std::move(text)] {
      answer->done = true;
      answer->ok = ok;
      answer->text = text;
    });
  });
  handle_invoke(Invoke{std::move(command), std::move(args), std::move(webview), std::move(reply)});
  return answer;
}

std::size_t FakeApp::drain() {
  std::size_t n = 0;
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(queue_mutex_);
      // The lock is released before the work runs, so work that posts more is run by the same
      // call; `n` counts every item run.
      if (queue_.empty()) return n;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
    ++n;
  }
}

bool FakeApp::drain_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    drain();
    if (pred()) return true;
    std::unique_lock lock(queue_mutex_);
    // A false result means the time-out passed with the queue still empty; one last drain and
    // check follow before returning.
    if (!queue_cv_.wait_until(lock, until, [&] { return !queue_.empty(); })) {
      lock.unlock();
      drain();
      return pred();
    }
  }
}

}  // namespace platform::shell
