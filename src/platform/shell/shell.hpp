// The desktop shell: windows with web views, the page bridge, the tray, run events and
// posting to the main thread. The system's code talks to `App`; the GTK backend
// (gtk.cpp) and the fake for tests (fake.hpp) implement it.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform::shell {

using Json = nlohmann::ordered_json;

// The scheme of our own pages and the origin they are served from.
inline constexpr const char* kPageScheme = "zarn";
inline constexpr const char* kPageOrigin = "zarn://localhost";

// A raw RGBA image, rows top to bottom, 4 bytes a pixel.
struct Image {
  int width = 0;
  int height = 0;
  std::string_view rgba;
};

// One compressed file of the page table.
struct Page {
  std::string_view path;     // "/index.html"
  std::string_view brotli;   // stored bytes (RFC 7932)
  std::string_view mime;     // content type sent with it
  std::string_view csp_extra;  // per-page script-src additions (empty for none)
};

struct PageTable {
  std::vector<Page> pages;
  std::vector<std::string> script_hashes;  // "'sha256-…'" entries for script-src
  const Page* find(std::string_view path) const;
};

struct WindowDef {
  std::string label{};
  std::string url{};  // full address, e.g. zarn://localhost/index.html
  std::string title{};
  int width = 800;
  int height = 600;
  std::optional<std::pair<int, int>> min_size{};
  bool centred = true;
  bool resizable = true;
  bool minimisable = true;
  bool maximisable = true;
  bool closable = true;
  bool file_drop = true;
  bool always_on_top = false;
  // Decides every main-frame navigation; unset: only the origin of `url`.
  std::function<bool(std::string_view url)> allow_navigation{};
};

// The compiled-in configuration the application is built from.
struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowDef> windows;
  std::string csp;  // policy for HTML pages; script-src gets the page table's hashes
  PageTable pages;
  Image window_icon;
  Json plugins = Json::object();  // plug-in settings by plug-in name
  Json capabilities = Json::array();
  const WindowDef* window(std::string_view label) const;
};

// The reply channel of one page command call. Exactly one answer reaches the page; a
// reply dropped unanswered rejects the call. Safe to answer from any thread: the answer
// is posted to the main loop.
class Reply {
 public:
  using Sink = std::function<void(bool ok, std::string json_or_text)>;
  Reply() = default;
  explicit Reply(Sink sink);
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) noexcept = default;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  void resolve(const Json& value);  // the value as compact JSON
  void reject(std::string text);    // the text as a JSON string
  bool answered() const;

 private:
  struct State {
    std::atomic<bool> done{false};
    Sink sink;
  };
  std::shared_ptr<State> state_;
};

struct Invoke {
  std::string command;
  Json args = Json::object();
  std::string webview;  // label of the sending web view
  Reply reply;
};

// A page's command call, `{"command": "…", "args": …}`, read through the bounded JSON reader.
// Fills `call.command` and `call.args` (an empty object when absent); false when the text is
// not such a call or nests deeper than the reader allows.
bool read_command_call(std::string_view text, Invoke& call);

// A window's fixed appearance; no theme follows the desktop's.
enum class Theme { Light, Dark };

// A menu entry: a plain item, a separator (no id, no submenu) or a submenu with its entries.
struct MenuItem {
  std::string id{};
  std::string text{};
  std::string accelerator{};  // "CmdOrCtrl+," and the like; empty for none
  std::vector<MenuItem> items{};
  bool submenu = false;
  bool separator() const { return id.empty() && !submenu; }
};

// The ids of the default menu's about and quit items, which the shell handles itself.
inline constexpr const char* kAboutItem = "shell-about";
inline constexpr const char* kQuitItem = "shell-quit";

// A free-standing information dialog with its buttons, left to right; the first is the default.
struct DialogDef {
  std::string title;
  std::string message;
  std::vector<std::string> buttons;
};
// The pressed button's label, or nothing for a cancel (Escape, the dialog closed).
using DialogAnswer = std::function<void(std::optional<std::string> button)>;

struct MenuEvent {
  std::string id;
};

struct TrayDef {
  std::string id;
  Image icon;
  bool icon_is_template = true;
  std::string tooltip;
  std::vector<MenuItem> menu;
  bool menu_on_left_click = true;
};

enum class RunEventKind { Ready, Reopen, ExitRequested, Exit };

struct RunEvent {
  RunEventKind kind = RunEventKind::Ready;
  std::optional<int> code;  // set for an exit requested with a code
  bool prevent_exit = false;  // set by the callback; honoured only without a code
};

struct SchemeRequest {
  std::string method;
  std::string uri;
  std::string webview;  // label of the requesting web view
};

struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class App;

using SchemeHandler = std::function<SchemeResponse(App&, const SchemeRequest&)>;

struct Plugin {
  std::string name;
  std::vector<std::pair<std::string, SchemeHandler>> schemes;
  std::function<std::expected<void, std::string>(App&)> setup;
};

using InvokeHandler = std::function<bool(App&, Invoke&)>;
using SetupHandler = std::function<std::expected<void, std::string>(App&)>;
using MenuHandler = std::function<void(App&, const MenuEvent&)>;
using RunEventHandler = std::function<void(App&, RunEvent&)>;

// What an application is built from, in the order the start assembles it.
struct Builder {
  std::vector<Plugin> plugins;
  InvokeHandler invoke;
  SetupHandler setup;
  // The application starts with no window (its tray icon only), so the shell loads nothing
  // that only windows need until the first one is made.
  bool windowless = false;

  Builder& plugin(Plugin p) {
    plugins.push_back(std::move(p));
    return *this;
  }
  Builder& invoke_handler(InvokeHandler h) {
    invoke = std::move(h);
    return *this;
  }
  Builder& setup_handler(SetupHandler h) {
    setup = std::move(h);
    return *this;
  }
  Builder& windowless_start(bool on) {
    windowless = on;
    return *this;
  }
};

// The application handle. It lives until the process ends; copies of the pointer are
// the "clones" that worker threads hold. Window, tray and menu calls belong on the main
// thread; post, emit, request_exit and managed state may be used from any thread.
class App {
 public:
  virtual ~App() = default;

  const Context& context() const { return context_; }

  // Labels of the open web-view windows.
  virtual std::vector<std::string> webview_windows() const = 0;
  bool has_window(std::string_view label) const;
  virtual std::expected<void, std::string> create_window(const WindowDef& def) = 0;
  virtual std::expected<void, std::string> show(std::string_view label) = 0;
  virtual std::expected<void, std::string> unminimise(std::string_view label) = 0;
  virtual std::expected<void, std::string> focus(std::string_view label) = 0;
  virtual std::expected<void, std::string> close(std::string_view label) = 0;

  // The window's light or dark appearance (its pages' colour scheme too); std::nullopt
  // follows the desktop.
  virtual std::expected<void, std::string> set_theme(std::string_view label, std::optional<Theme> theme) = 0;
  // The appearance that windows created from now on start with.
  virtual void set_default_theme(std::optional<Theme> theme) = 0;
  // Clears all browsing data of the window's web view (storage, cookies, caches); `done`
  // runs on the main thread once that has finished or failed.
  virtual void clear_browsing_data(std::string_view label,
                                   std::function<void(std::expected<void, std::string>)> done) = 0;
  // Runs a script in the window's page without waiting for its result.
  virtual std::expected<void, std::string> evaluate_script(std::string_view label, std::string_view script) = 0;

  // Ends the event loop with this code (the run-event callback sees the request first).
  virtual void request_exit(int code) = 0;
  // Queues work for the main thread, in order; false once the loop has ended.
  virtual bool post(std::function<void()> work) = 0;
  // Sends an event to every web view, posted after what is already queued.
  virtual void emit(std::string_view event, const Json& payload) = 0;

  virtual std::expected<void, std::string> set_tray(const TrayDef& tray) = 0;
  // The application menu: the shell's default (an application submenu titled with the
  // product name: its about item first, its quit item last), and setting one on the
  // application's windows.
  virtual std::vector<MenuItem> default_menu() const;
  virtual std::expected<void, std::string> set_menu(const std::vector<MenuItem>& menu) = 0;
  // Calls `hook` with true when that window gains the focus and false when it loses it, for
  // as long as this window lives.
  virtual std::expected<void, std::string> on_focus_changed(std::string_view label,
                                                            std::function<void(bool focused)> hook) = 0;
  // Shows a dialog; may be called from any thread, `answer` runs on the main thread (at
  // once with nothing when the loop has ended).
  virtual void message_dialog(DialogDef dialog, DialogAnswer answer) = 0;
  // Every menu event of the application goes to every handler registered here.
  void on_menu_event(MenuHandler handler);
  void dispatch_menu_event(const MenuEvent& ev);

  // Managed state by type: the first value registered stays.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    return state_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(find_state(std::type_index(typeid(T))));
  }

 protected:
  explicit App(Context context) : context_(std::move(context)) {}
  virtual std::shared_ptr<void> find_state(std::type_index type) const {
    std::lock_guard lock(state_mutex_);
    auto it = state_.find(type);
    return it == state_.end() ? nullptr : it->second;
  }
  // Runs the invoke handler, rejecting calls it does not take.
  void handle_invoke(Invoke call);
  // Runs the plug-ins' setup hooks, then the application's setup callback.
  std::expected<void, std::string> run_setup();

  Context context_;
  Builder builder_;
  RunEventHandler run_events_;

 private:
  mutable std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
  std::mutex menu_mutex_;
  std::vector<MenuHandler> menu_handlers_;
};

// The content security policy of an HTML page: the configured policy with script-src
// extended by the table's hashes and the page's own additions.
std::string page_csp(const Context& context, const Page& page);

// Serves a request for our page scheme from the table (Brotli-decoded per request).
SchemeResponse serve_page(const Context& context, std::string_view uri);

// The page bridge script injected at document start into our own pages.
std::string_view bridge_script();

// Every argument of this process, the program path first (from /proc/self/cmdline).
std::vector<std::string> process_arguments();

// The window modules of this build ("zarn-shell-gtk.so", "zarn-shell-webkit.so" beside the
// executable) are opened as the process starts and loaded from those descriptors only, so a
// bundle replaced on disk meanwhile never mixes another build's module into this process.
// `module_file` gives the path that loads the named one, or why it cannot be loaded.
std::expected<std::string, std::string> module_file(std::string_view name);

// The GTK backend's entry points, found in the window module "zarn-shell-gtk.so", which is
// loaded on first use.
struct GtkBackend {
  std::expected<App*, std::string> (*build)(Builder builder, Context context);
  void (*run)(App* app, RunEventHandler on_event);  // does not return
};

// The GTK application: initialises GTK, registers the page scheme and the plug-ins'
// schemes, runs the plug-ins' setup hooks and then the setup callback. The handle lives
// until the process ends.
std::expected<App*, std::string> build_gtk(Builder builder, Context context);
// Runs the GTK main loop on the calling (main) thread and ends the process with the
// requested exit code.
[[noreturn]] void run_gtk(App* app, RunEventHandler on_event);

}  // namespace platform::shell
