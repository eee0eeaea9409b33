// The windowed application under Xvfb and a D-Bus session: the real executable with the
// fixture page table, a Mac root with the stand-ins, X11 to look at its windows.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "auth/session.hpp"
#include "support/bundles.hpp"
#include "support/keyring.hpp"
#include "support/mac_world.hpp"
#include "support/sanitized.hpp"

// After httplib: Xlib defines macros such as Success and None.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Under ThreadSanitizer a window that lives for minutes on a busy machine stops taking presses
// and keys: JavaScriptCore's collector thread suspends the main thread with a signal and waits
// for its handler, which the sanitizer's signal deferral never runs while the main thread waits
// for the collector. The ring walks keep one window that long, so they skip there; the plain
// and the AddressSanitizer suites hold them.
constexpr const char* kLongWindowHangsUnderTsan =
    "JavaScriptCore's collector and the main thread wait for each other under ThreadSanitizer";

// `timeout` is a guard against a hang: a sanitizer build holds it kGuardScale times longer.
bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout * zt::kGuardScale;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

// A /proc file of a process, empty when the process has gone meanwhile (reading then fails).
std::string read_proc(pid_t pid, const char* name) {
  try {
    std::ifstream f("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), {});
  } catch (const std::exception&) {
    return "";
  }
}

std::vector<std::string> cmdline_of(pid_t pid) {
  const std::string all = read_proc(pid, "cmdline");
  std::vector<std::string> out;
  std::string cur;
  for (char c : all) {
    if (c == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

pid_t parent_of(pid_t pid) {
  const std::string stat = read_proc(pid, "stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  char state;
  pid_t ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

std::vector<pid_t> all_pids() {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (!name.empty() && std::all_of(name.begin(), name.end(), ::isdigit)) out.push_back(std::stoi(name));
  }
  return out;
}

// Every process below pid.
std::vector<pid_t> descendants(pid_t pid) {
  std::vector<pid_t> out, frontier{pid};
  const auto pids = all_pids();
  while (!frontier.empty()) {
    pid_t p = frontier.back();
    frontier.pop_back();
    for (pid_t q : pids)
      if (parent_of(q) == p) {
        out.push_back(q);
        frontier.push_back(q);
      }
  }
  return out;
}

bool any_web_process(pid_t pid) {
  for (pid_t c : descendants(pid)) {
    auto cmd = cmdline_of(c);
    if (!cmd.empty() && cmd[0].find("WebKit") != std::string::npos) return true;
  }
  return false;
}

// Processes running the fixture executable with exactly "--background".
std::vector<pid_t> background_copies() {
  std::vector<pid_t> out;
  for (pid_t p : all_pids()) {
    auto cmd = cmdline_of(p);
    if (cmd.size() == 2 && cmd[0] == ZARN_FIXTURE_EXE && cmd[1] == "--background") out.push_back(p);
  }
  return out;
}

class App {
 public:
  App(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& env,
      const fs::path& logs, const std::string& exe = ZARN_FIXTURE_EXE)
      : logs_(logs) {
    std::vector<std::string> envs = {"PATH=/usr/bin:/bin"};
    for (const char* keep : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"})
      if (const char* v = std::getenv(keep); v && !env.contains(keep)) envs.push_back(std::string(keep) + "=" + v);
    for (const auto& kv : zt::inherited_env())
      if (!env.contains(kv.substr(0, kv.find('=')))) envs.push_back(kv);
    for (const auto& [k, v] : env)
      if (v) envs.push_back(k + "=" + *v);
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ == 0) {
      int out = ::open((logs_ / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = ::open((logs_ / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int in = ::open("/dev/null", O_RDONLY);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      std::vector<char*> a, e;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      for (auto& s : envs) e.push_back(s.data());
      e.push_back(nullptr);
      execve(a[0], a.data(), e.data());
      _exit(127);
    }
  }
  ~App() {
    if (running()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    // GLib reports misuse of its objects as CRITICAL lines: none may appear.
    EXPECT_EQ(err().find("CRITICAL"), std::string::npos) << err();
    zt::fail_on_sanitizer_report(ZARN_FIXTURE_EXE, exited_ ? code_ : 0, err());
  }
  pid_t pid() const { return pid_; }
  bool running() {
    if (exited_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return false;
    }
    return true;
  }
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    wait_for([&] { return !running(); }, timeout);
    if (running()) return std::nullopt;
    return code_;
  }
  std::string err() const { return zt::read_file(logs_ / "err.txt"); }

 private:
  fs::path logs_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int code_ = -1;
};

// Our X11 view of the windows: no window manager runs, so top levels are root's children.
class X {
 public:
  // A window may vanish between listing and asking about it: such errors are not fatal.
  X() : dpy_(XOpenDisplay(nullptr)) { XSetErrorHandler([](Display*, XErrorEvent*) { return 0; }); }
  ~X() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  Display* dpy() const { return dpy_; }

  // The viewable main windows (WM_CLASS name "studio.zarn.suite") of a process.
  std::vector<Window> main_windows(pid_t pid) {
    std::vector<Window> out;
    Window root_ret, parent;
    Window* kids = nullptr;
    unsigned n = 0;
    XSync(dpy_, False);
    if (!XQueryTree(dpy_, DefaultRootWindow(dpy_), &root_ret, &parent, &kids, &n)) return out;
    for (unsigned i = 0; i < n; ++i) {
      XWindowAttributes wa;
      if (!XGetWindowAttributes(dpy_, kids[i], &wa) || wa.map_state != IsViewable) continue;
      XClassHint hint{};
      if (!XGetClassHint(dpy_, kids[i], &hint)) continue;
      bool ours = hint.res_name && std::string(hint.res_name) == "studio.zarn.suite";
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
      if (ours && window_pid(kids[i]) == pid) out.push_back(kids[i]);
    }
    if (kids) XFree(kids);
    return out;
  }

  pid_t window_pid(Window w) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    Atom pid_atom = XInternAtom(dpy_, "_NET_WM_PID", False);
    pid_t pid = -1;
    if (XGetWindowProperty(dpy_, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) ==
            Success &&
        data && items == 1)
      pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
    if (data) XFree(data);
    return pid;
  }

  std::string title(Window w) {
    XTextProperty p;
    std::string out;
    if (XGetWMName(dpy_, w, &p) && p.value) {
      out = reinterpret_cast<char*>(p.value);
      XFree(p.value);
    }
    return out;
  }

  // The colour at a point of the window, as 0xRRGGBB.
  unsigned long pixel(Window w, int px, int py) {
    XImage* img = XGetImage(dpy_, w, px, py, 1, 1, AllPlanes, ZPixmap);
    if (!img) return 0;
    unsigned long p = XGetPixel(img, 0, 0) & 0xffffff;
    XDestroyImage(img);
    return p;
  }

  // The process's viewable windows with this title.
  std::vector<Window> titled(pid_t pid, const std::string& want) {
    std::vector<Window> out;
    for (Window w : main_windows(pid))
      if (title(w) == want) out.push_back(w);
    return out;
  }

  // Types a key into the window (with Control held when asked), as the keyboard would.
  void key(Window w, KeySym sym, bool control = false) {
    XSetInputFocus(dpy_, w, RevertToParent, CurrentTime);
    XSync(dpy_, False);
    std::this_thread::sleep_for(300ms);
    const KeyCode ctrl = XKeysymToKeycode(dpy_, XK_Control_L);
    const KeyCode code = XKeysymToKeycode(dpy_, sym);
    if (control) XTestFakeKeyEvent(dpy_, ctrl, True, 0);
    XTestFakeKeyEvent(dpy_, code, True, 0);
    XTestFakeKeyEvent(dpy_, code, False, 0);
    if (control) XTestFakeKeyEvent(dpy_, ctrl, False, 0);
    XSync(dpy_, False);
  }

  // A key press in a window that has the input focus already (given first when it has not),
  // with Control and Shift held when asked.
  void press(Window w, KeySym sym, bool control = false, bool shift = false) {
    Window focused = 0;
    int revert = 0;
    XGetInputFocus(dpy_, &focused, &revert);
    if (focused != w) {
      XSetInputFocus(dpy_, w, RevertToParent, CurrentTime);
      XSync(dpy_, False);
      std::this_thread::sleep_for(300ms);
    }
    std::vector<KeyCode> held;
    if (control) held.push_back(XKeysymToKeycode(dpy_, XK_Control_L));
    if (shift) held.push_back(XKeysymToKeycode(dpy_, XK_Shift_L));
    for (KeyCode k : held) XTestFakeKeyEvent(dpy_, k, True, 0);
    const KeyCode code = XKeysymToKeycode(dpy_, sym);
    XTestFakeKeyEvent(dpy_, code, True, 0);
    XTestFakeKeyEvent(dpy_, code, False, 0);
    for (KeyCode k : held) XTestFakeKeyEvent(dpy_, k, False, 0);
    XSync(dpy_, False);
  }

  // Types lower-case letters and blanks.
  void type(Window w, const std::string& text) {
    for (char c : text) press(w, c == ' ' ? XK_space : XStringToKeysym(std::string(1, c).c_str()));
  }

  // A press of the first pointer button at a point of the window; the pointer then leaves
  // for the screen's corner, so that nothing shows a hover.
  void click(Window w, int px, int py) {
    int rx = 0, ry = 0;
    Window child = 0;
    XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), px, py, &rx, &ry, &child);
    XTestFakeMotionEvent(dpy_, -1, rx, ry, 0);
    XSync(dpy_, False);
    std::this_thread::sleep_for(150ms);
    XTestFakeButtonEvent(dpy_, 1, True, 0);
    XTestFakeButtonEvent(dpy_, 1, False, 0);
    XSync(dpy_, False);
    std::this_thread::sleep_for(150ms);
    XTestFakeMotionEvent(dpy_, -1, 0, 0, 0);
    XSync(dpy_, False);
  }

  // Asks the window to close, as a window manager's close button does.
  void close(Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy_, w, False, NoEventMask, &ev);
    XFlush(dpy_);
  }

 private:
  Display* dpy_;
};

std::map<std::string, std::optional<std::string>> display_env() {
  std::map<std::string, std::optional<std::string>> env;
  for (const char* keep : {"DISPLAY", "XAUTHORITY"})
    if (const char* v = std::getenv(keep)) env[keep] = v;
  return env;
}

void screenshot(const std::string& name) {
  fs::create_directories(ZARN_ARTIFACTS_DIR);
  auto r = zt::run("/usr/bin/import", {"-window", "root", std::string(ZARN_ARTIFACTS_DIR) + "/" + name},
                   display_env());
  EXPECT_EQ(r.code, 0) << r.err;
}

// The reports of one kind the fixture page opened, oldest first: http://127.0.0.1/<kind>?<JSON>.
std::vector<json> page_reports(const zt::MacWorld& world, const std::string& kind) {
  std::vector<json> out;
  for (const auto& call : world.calls("open")) {
    if (call.empty()) continue;
    const std::string& url = call.back();
    const std::string prefix = "http://127.0.0.1/" + kind + "?";
    if (!url.starts_with(prefix)) continue;
    out.push_back(json::parse(httplib::detail::decode_url(url.substr(prefix.size()), false), nullptr, false));
  }
  return out;
}

std::optional<json> page_report(const zt::MacWorld& world, const std::string& kind = "report") {
  auto all = page_reports(world, kind);
  if (all.empty()) return std::nullopt;
  return all.front();
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(x.dpy(), nullptr) << "no X display (run under xvfb-run)";
    logs = world.base() / "logs";
    fs::create_directories(logs);
    // No background update checks unless a test asks for them: whatever answers on the
    // storage port must not put a dialog in front of these tests.
    zt::write_file(kit_prefs(), R"({"autoCheck": false})");
  }
  fs::path kit_prefs() const {
    return world.home() / "Library/Application Support/studio.zarn.suite/zarn-updater.json";
  }
  // The update manifest of version 0.3.2 at the storage's address, its build at `url` with
  // the signature file `minisig`.
  static void serve_manifest(zt::LoopbackServer& server, const std::string& url, const fs::path& minisig) {
    const json manifest = {
        {"version", "0.3.2"},
        {"platforms", {{"darwin-aarch64", {{"url", url}, {"signature", zt::base64(zt::read_file(minisig))}}}}}};
    server.raw().Get(R"(/v0/b/zarn-test-bucket/o/.*)", [body = manifest.dump()](const httplib::Request&,
                                                                                httplib::Response& res) {
      res.set_content(body, "application/json");
    });
  }
  // The running bundle of the kit's tests: the fixture executable with its window modules
  // inside "Applications/Zarn Suite.app"; gives the executable's path.
  fs::path running_bundle() const {
    const fs::path exe = world.base() / "Applications/Zarn Suite.app/Contents/MacOS/zarn-library-app";
    fs::create_directories(exe.parent_path());
    fs::copy_file(ZARN_FIXTURE_EXE, exe);
    for (const char* module : {"zarn-shell-gtk.so", "zarn-shell-webkit.so"})
      fs::copy_file(fs::path(ZARN_FIXTURE_EXE).parent_path() / module, exe.parent_path() / module);
    return exe;
  }
  // Opens the Settings window from the main window's shortcut; its windows, none if it never came.
  std::vector<Window> open_settings(const App& app) {
    std::vector<Window> wins, settings;
    if (!wait_for([&] { return !(wins = x.main_windows(app.pid())).empty(); }, 30s)) return {};
    wait_for([&] {
      if (!(settings = x.titled(app.pid(), "Zarn Suite Settings")).empty()) return true;
      x.key(wins[0], XK_comma, true);
      return false;
    }, 30s);
    return settings;
  }
  void TearDown() override {
    for (pid_t p : background_copies()) kill(p, SIGKILL);
  }

  json tar_target(const std::string& url, const std::string& bytes) {
    return {{"platform", "darwin-aarch64"}, {"url", url},          {"file", "App.tar.gz"},
            {"kind", "tar.gz"},             {"size", bytes.size()}, {"sha256", zt::sha256_hex(bytes)},
            {"signing", "estate-notarized"}};
  }
  std::string app_tar() {
    const fs::path src = world.base() / "src";
    fs::create_directories(src);
    zt::BundleSpec spec;
    zt::make_bundle(src, spec);
    return zt::tar_gz_of(src);
  }

  zt::MacWorld world;
  X x;
  fs::path logs;
};

// Whether a library whose file name contains `name` is mapped into the process.
bool maps_library(pid_t pid, const std::string& name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(f, line))
    if (const auto slash = line.rfind('/'); slash != std::string::npos && line.find(name, slash) != std::string::npos)
      return true;
  return false;
}

// Clicks the tray menu item with this label through the menu the tray icon exports on the
// session bus, as the menu bar does; false (with what went wrong in `why`) when the
// process or its item is not found.
bool click_tray_item(pid_t pid, const std::string& label, std::string& why) {
  std::map<std::string, std::optional<std::string>> env;
  if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) env["DBUS_SESSION_BUS_ADDRESS"] = bus;
  auto gdbus = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"call", "--session"});
    return zt::run("/usr/bin/gdbus", args, env);
  };
  auto names = gdbus({"--dest", "org.freedesktop.DBus", "--object-path", "/", "--method",
                      "org.freedesktop.DBus.ListNames"});
  // The process may own several connections; the one of the tray icon serves its menu.
  const std::string menu = "/org/ayatana/NotificationItem/main_tray/Menu";
  std::string owner;
  zt::RunResult layout;
  for (std::size_t at = names.out.find("':"); at != std::string::npos && owner.empty();
       at = names.out.find("':", at + 1)) {
    const std::string name = names.out.substr(at + 1, names.out.find('\'', at + 1) - at - 1);
    auto r = gdbus({"--dest", "org.freedesktop.DBus", "--object-path", "/", "--method",
                    "org.freedesktop.DBus.GetConnectionUnixProcessID", name});
    if (r.code != 0 || r.out.find(" " + std::to_string(pid) + ",") == std::string::npos) continue;
    layout = gdbus({"--timeout", "3", "--dest", name, "--object-path", menu, "--method",
                    "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "['label']"});
    if (layout.code == 0) owner = name;
  }
  if (owner.empty()) {
    why = "no connection of the process serves the tray menu among " + names.out + names.err + layout.err;
    return false;
  }
  // ... <(2, {'label': <'Open Zarn Suite'>}, @av [])> ...
  const auto at = layout.out.find("{'label': <'" + label + "'>}");
  const auto open = at == std::string::npos ? at : layout.out.rfind("<(", at);
  if (open == std::string::npos) {
    why = "no item labelled " + label + " in " + layout.out + layout.err;
    return false;
  }
  const std::string id = layout.out.substr(open + 2, layout.out.find(',', open) - open - 2);
  auto clicked = gdbus({"--dest", owner, "--object-path", menu, "--method", "com.canonical.dbusmenu.Event", "--",
                        id, "clicked", "<0>", "0"});
  why = clicked.err;
  return clicked.code == 0;
}

// A start with "--background" maps neither WebKit nor the GL driver; "Open Zarn Suite" in its
// tray menu then makes the main window, whose page reaches the commands through the bridge.
TEST_F(WindowTest, BackgroundStartLoadsNoWebViewUntilTheTrayOpensTheWindow) {
  world.write_catalog(json::array());
  App app({"--foo", "--background"}, world.env(), logs);
  std::this_thread::sleep_for(4s);
  ASSERT_TRUE(app.running()) << app.err();
  EXPECT_TRUE(x.main_windows(app.pid()).empty());
  EXPECT_FALSE(any_web_process(app.pid()));
  for (const char* lib : {"libwebkit2gtk", "libjavascriptcoregtk", "zarn-shell-webkit", "libGLX_mesa"})
    EXPECT_FALSE(maps_library(app.pid(), lib)) << lib;

  std::string why;
  // The tray's menu may come up late on a busy machine.
  ASSERT_TRUE(wait_for([&] { return click_tray_item(app.pid(), "Open Zarn Suite", why); }, 30s))
      << why << "\n" << app.err();
  std::vector<Window> wins;
  ASSERT_TRUE(wait_for([&] { return !(wins = x.main_windows(app.pid())).empty(); }, 30s)) << app.err();
  ASSERT_EQ(wins.size(), 1u);
  XWindowAttributes wa;
  ASSERT_TRUE(XGetWindowAttributes(x.dpy(), wins[0], &wa));
  EXPECT_EQ(wa.width, 1120);
  EXPECT_EQ(wa.height, 760);
  std::optional<json> report;
  ASSERT_TRUE(wait_for([&] { return (report = page_report(world)).has_value(); }, 60s)) << app.err();
  EXPECT_EQ((*report)["version"], json({{"ok", true}, {"value", "0.3.1"}}));
  EXPECT_TRUE(any_web_process(app.pid()));
  // Leaving GL off is the process's own choice: what it starts does not inherit it.
  for (pid_t child : descendants(app.pid())) {
    const std::string environ = zt::read_file("/proc/" + std::to_string(child) + "/environ");
    EXPECT_EQ(environ.find("GDK_GL="), std::string::npos) << "process " << child;
  }
}

// The names of the threads of the web processes below pid.
std::vector<std::string> web_process_threads(pid_t pid) {
  std::vector<std::string> out;
  for (pid_t c : descendants(pid)) {
    auto cmd = cmdline_of(c);
    if (cmd.empty() || cmd[0].find("WebKitWebProcess") == std::string::npos) continue;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(c) + "/task", ec)) {
      std::string name = zt::read_file(task.path() / "comm");
      if (!name.empty() && name.back() == '\n') name.pop_back();
      out.push_back(name);
    }
  }
  return out;
}

// The inodes of the mapped files whose name contains `name`.
std::set<ino_t> mapped_inodes(pid_t pid, const std::string& name) {
  std::set<ino_t> out;
  std::ifstream f("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(f, line)) {
    // address perms offset dev inode path
    std::istringstream in(line);
    std::string address, perms, offset, dev, path;
    unsigned long inode = 0;
    in >> address >> perms >> offset >> dev >> inode;
    std::getline(in, path);
    if (path.find(name) != std::string::npos) out.insert(static_cast<ino_t>(inode));
  }
  return out;
}

bool any_thread_named(const std::vector<std::string>& threads, std::initializer_list<const char*> parts) {
  return std::any_of(threads.begin(), threads.end(), [&](const std::string& t) {
    return std::any_of(parts.begin(), parts.end(), [&](const char* p) { return t.find(p) != std::string::npos; });
  });
}

// Xvfb's GL is Mesa's software rasteriser: the main window's page draws without WebKit's
// compositor (no compositor or GL threads in its web process). A hardware driver's answer
// keeps the compositor.
TEST_F(WindowTest, CompositingFollowsTheKindOfGl) {
  world.write_catalog(json::array());
  for (const bool hardware : {false, true}) {
    SCOPED_TRACE(hardware ? "hardware GL" : "software GL");
    auto env = world.env();
    if (hardware) env["ZARN_TEST_GL_RENDERER"] = "Mesa Intel(R) UHD Graphics 620 (KBL GT2)";
    world.clear_calls();
    App app({}, env, logs);
    std::vector<Window> wins;
    ASSERT_TRUE(wait_for([&] { return !(wins = x.main_windows(app.pid())).empty(); }, 30s)) << app.err();
    ASSERT_TRUE(wait_for([&] { return page_report(world).has_value(); }, 60s)) << app.err();
    if (hardware) {
      EXPECT_TRUE(wait_for([&] { return any_thread_named(web_process_threads(app.pid()), {"Compositor"}); }, 30s))
          << ::testing::PrintToString(web_process_threads(app.pid()));
    } else {
      std::this_thread::sleep_for(2s);
      const auto threads = web_process_threads(app.pid());
      EXPECT_FALSE(threads.empty());
      EXPECT_FALSE(any_thread_named(threads, {"Compositor", "llvmpipe", "SkiaGPU"}))
          << ::testing::PrintToString(threads);
    }
  }
}

// A menu-bar copy whose bundle is replaced on disk (as "On next launch" does) opens its
// window with the window modules of its own build, not the new bundle's.
TEST_F(WindowTest, AWindowOpenedAfterTheBundleIsReplacedUsesTheRunningBuildsModules) {
  world.write_catalog(json::array());
  const fs::path apps = world.base() / "Applications";
  const fs::path macos = apps / "Zarn Suite.app/Contents/MacOS";
  const fs::path exe = macos / "zarn-library-app";
  fs::create_directories(macos);
  fs::copy_file(ZARN_FIXTURE_EXE, exe);
  const std::vector<std::string> modules{"zarn-shell-gtk.so", "zarn-shell-webkit.so"};
  std::set<ino_t> own;
  for (const auto& module : modules) {
    fs::copy_file(fs::path(ZARN_FIXTURE_EXE).parent_path() / module, macos / module);
    struct stat st{};
    ASSERT_EQ(::stat((macos / module).c_str(), &st), 0);
    own.insert(st.st_ino);
  }

  App app({"--background"}, world.env(), logs, exe.string());
  std::this_thread::sleep_for(4s);
  ASSERT_TRUE(app.running()) << app.err();
  EXPECT_FALSE(maps_library(app.pid(), "zarn-shell-webkit")) << "WebKit before the first window";

  // The swap: the running bundle moves aside and goes, a new one takes its path.
  const fs::path fresh = apps / ".Zarn Suite.app.new";
  fs::create_directories(fresh / "Contents/MacOS");
  fs::copy_file(exe, fresh / "Contents/MacOS/zarn-library-app");
  std::set<ino_t> theirs;
  for (const auto& module : modules) {
    fs::copy_file(macos / module, fresh / "Contents/MacOS" / module);
    struct stat st{};
    ASSERT_EQ(::stat((fresh / "Contents/MacOS" / module).c_str(), &st), 0);
    theirs.insert(st.st_ino);
  }
  fs::rename(apps / "Zarn Suite.app", apps / ".Zarn Suite.app.old");
  fs::rename(fresh, apps / "Zarn Suite.app");
  fs::remove_all(apps / ".Zarn Suite.app.old");

  std::string why;
  // The tray's menu may come up late on a busy machine.
  ASSERT_TRUE(wait_for([&] { return click_tray_item(app.pid(), "Open Zarn Suite", why); }, 30s))
      << why << "\n" << app.err();
  ASSERT_TRUE(wait_for([&] { return !x.main_windows(app.pid()).empty(); }, 30s)) << app.err();
  ASSERT_TRUE(wait_for([&] { return page_report(world).has_value(); }, 60s)) << app.err();
  for (const auto& module : modules) {
    const auto mapped = mapped_inodes(app.pid(), module);
    ASSERT_EQ(mapped.size(), 1u) << module << "\n" << read_proc(app.pid(), "maps");
    EXPECT_TRUE(own.contains(*mapped.begin())) << module << " is not the running build's";
    EXPECT_FALSE(theirs.contains(*mapped.begin())) << module << " came from the new bundle";
  }
}

TEST_F(WindowTest, MainWindowServesPagesAnswersCommandsAndRelaunchesIntoTheMenuBar) {
  const std::string tar = app_tar();
  zt::LoopbackServer server(-1);
  std::atomic<int> away{0};
  server.raw().Get("/dl/App.tar.gz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(tar, "application/gzip");
  });
  server.raw().Get("/dl/away", [&](const httplib::Request&, httplib::Response& res) {
    ++away;
    res.set_content("<p>elsewhere</p>", "text/html");
  });
  const auto serving = server.start();
  world.write_catalog(
      json::array({zt::download_entry("app", "App", tar_target(server.origin() + "/dl/App.tar.gz", tar))}));

  App app({}, world.env(), logs);
  std::vector<Window> wins;
  ASSERT_TRUE(wait_for([&] { return !(wins = x.main_windows(app.pid())).empty(); }, 30s)) << app.err();
  ASSERT_EQ(wins.size(), 1u);
  const Window w = wins[0];
  EXPECT_EQ(x.title(w), "Zarn Suite");

  // 1120 x 760, centred on the 1600 x 1000 screen, never smaller than 393 x 520.
  XWindowAttributes wa;
  ASSERT_TRUE(XGetWindowAttributes(x.dpy(), w, &wa));
  EXPECT_EQ(wa.width, 1120);
  EXPECT_EQ(wa.height, 760);
  EXPECT_EQ(wa.x, (1600 - 1120) / 2);
  EXPECT_EQ(wa.y, (1000 - 760) / 2);
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(x.dpy(), w, &hints, &supplied));
  ASSERT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 393);
  EXPECT_EQ(hints.min_height, 520);
  EXPECT_TRUE(any_web_process(app.pid()));

  // The page's calls through the bridge, and the events of the install it starts.
  std::optional<json> report;
  ASSERT_TRUE(wait_for([&] { return (report = page_report(world)).has_value(); }, 60s)) << app.err();
  screenshot("window-main.png");
  const json& r = *report;
  EXPECT_TRUE(r["frozen"].get<bool>());
  EXPECT_EQ(r["version"], json({{"ok", true}, {"value", "0.3.1"}}));
  for (const char* key : {"shelfMissing", "shelfMistyped"}) {
    EXPECT_FALSE(r[key]["ok"].get<bool>()) << key;
    EXPECT_EQ(r[key]["type"], "string") << key;  // the sentence itself, not an Error
    const std::string text = r[key]["error"].get<std::string>();
    EXPECT_NE(text.find("refresh"), std::string::npos) << text;
    EXPECT_NE(text.find("shelf_load"), std::string::npos) << text;
  }
  EXPECT_FALSE(r["check"]["ok"].get<bool>());
  EXPECT_TRUE(r["shelf"]["ok"].get<bool>());
  EXPECT_EQ(r["shelf"]["ids"], json::array({"app"}));
  EXPECT_EQ(r["shelf"]["keys"][0], "catalog");
  ASSERT_TRUE(r.contains("install"));
  EXPECT_TRUE(r["install"]["ok"].get<bool>()) << r["install"];
  EXPECT_EQ(r["install"]["path"], (world.applications() / "App.app").string());
  const auto& events = r["events"];
  ASSERT_FALSE(events.empty());
  // Every event came before the reply that follows them.
  EXPECT_EQ(r["install"]["eventsAtReply"].get<std::size_t>(), events.size());
  EXPECT_EQ(events.front(), "preflight:0/0:app");
  EXPECT_EQ(events.back(), "done:0/0:app");
  const std::string size = std::to_string(tar.size());
  EXPECT_NE(std::find(events.begin(), events.end(), "download:" + size + "/" + size + ":app"), events.end())
      << events;

  // The page then tries to leave our origin: refused, nothing is fetched.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(away.load(), 0);

  // Closing the last window: a copy starts with exactly "--background", this one exits 0.
  x.close(w);
  auto code = app.wait_exit(20s);
  ASSERT_TRUE(code.has_value()) << "the process stayed after its window closed\n" << app.err();
  EXPECT_EQ(*code, 0) << app.err();
  std::vector<pid_t> copies;
  ASSERT_TRUE(wait_for([&] { return !(copies = background_copies()).empty(); }, 10s));
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(copies[0]) + "/fd/0"), "/dev/null");
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(x.main_windows(copies[0]).empty());
  EXPECT_FALSE(any_web_process(copies[0]));
}

// The page's layout follows the window as it shrinks and grows: its media queries are
// evaluated against the new viewport both ways, also with CSS containers in the page.
TEST_F(WindowTest, LayoutFollowsTheWindowAsItShrinksAndGrows) {
  world.write_catalog(json::array());
  App app({}, world.env(), logs);
  std::vector<Window> wins;
  ASSERT_TRUE(wait_for([&] { return !(wins = x.main_windows(app.pid())).empty(); }, 30s)) << app.err();
  auto latest = [&] {
    auto all = page_reports(world, "layout");
    return all.empty() ? json() : all.back();
  };
  ASSERT_TRUE(wait_for([&] { return latest() == json({{"width", 1120}, {"rail", 180}}); }, 60s))
      << latest() << "\n" << app.err();
  // As a window manager resizes it: none runs here, so the request goes straight to the window.
  const struct {
    int width, height, rail;
  } steps[] = {{1000, 700, 180}, {700, 600, 48}, {393, 520, 48}, {800, 600, 180}, {1120, 760, 180},
               {600, 520, 48}, {900, 700, 180}, {393, 520, 48}, {1120, 760, 180}};
  for (const auto& step : steps) {
    XResizeWindow(x.dpy(), wins[0], static_cast<unsigned>(step.width), static_cast<unsigned>(step.height));
    XSync(x.dpy(), False);
    const json want = {{"width", step.width}, {"rail", step.rail}};
    EXPECT_TRUE(wait_for([&] { return latest() == want; }, 10s))
        << "at " << step.width << "x" << step.height << ": " << latest() << "\n" << app.err();
    if (step.width == 393) screenshot("window-narrow.png");
  }
}

// The pixels of a rectangle of the window, as 0xRRGGBB, row by row.
std::vector<unsigned long> pixels(Display* dpy, Window w, int px, int py, int width, int height) {
  std::vector<unsigned long> out;
  XImage* img = XGetImage(dpy, w, px, py, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes,
                          ZPixmap);
  if (!img) return out;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) out.push_back(XGetPixel(img, x, y) & 0xffffff);
  XDestroyImage(img);
  return out;
}

// A picture of a whole window, as 0xRRGGBB row by row.
struct Frame {
  int width = 0, height = 0;
  std::vector<unsigned long> px;
  unsigned long at(int px_x, int px_y) const { return px[static_cast<std::size_t>(px_y * width + px_x)]; }
  bool operator==(const Frame&) const = default;
};

Frame grab(Display* dpy, Window w) {
  XWindowAttributes wa;
  if (!XGetWindowAttributes(dpy, w, &wa)) return {};
  return {wa.width, wa.height, pixels(dpy, w, 0, 0, wa.width, wa.height)};
}

// The window once it has stopped changing: two pictures in a row alike (or the last one
// after two seconds).
Frame settled(Display* dpy, Window w) {
  // Quiet for three grabs in a row: on a loaded machine one equal pair may only mean that the
  // page has not drawn yet.
  std::this_thread::sleep_for(200ms);
  Frame last = grab(dpy, w);
  for (int i = 0, same = 0; i < 40; ++i) {
    std::this_thread::sleep_for(150ms);
    Frame now = grab(dpy, w);
    if (now == last) {
      if (++same == 2) return now;
    } else {
      same = 0;
      last = std::move(now);
    }
  }
  return last;
}

// The window once it has drawn something other than `before` (or after 3 s) and come to rest.
Frame settled_after(Display* dpy, Window w, const Frame& before) {
  for (int i = 0; i < 30 && grab(dpy, w) == before; ++i) std::this_thread::sleep_for(100ms);
  return settled(dpy, w);
}

int channel(unsigned long rgb, int shift) { return static_cast<int>((rgb >> shift) & 0xff); }

// Settled pictures until `problem` of one is empty (or the guard runs out): on a busy machine
// the page may draw an opening or a move frames late. The last picture stays in `frame`,
// and what was wrong with it is returned.
std::string settles_to(Display* dpy, Window w, Frame& frame, const std::function<std::string(const Frame&)>& problem,
                       std::chrono::milliseconds guard = 30s) {
  std::string why;
  wait_for([&] {
    frame = settled(dpy, w);
    why = problem(frame);
    return why.empty();
  }, guard);
  return why;
}

// A dialog open and at rest: drawn over `shut` (the window before the press that opens it)
// when given, then two settled pictures alike, since an opening drawn late may pause for as
// long as one settled picture takes.
Frame at_rest(Display* dpy, Window w, const Frame* shut = nullptr) {
  Frame now = shut ? settled_after(dpy, w, *shut) : settled(dpy, w);
  for (int i = 0; i < 10; ++i) {
    Frame again = settled(dpy, w);
    if (again == now) break;
    now = std::move(again);
  }
  return now;
}

// `colour` laid over `under` at `alpha`, as the page blends a translucent colour.
unsigned long blend(unsigned long colour, unsigned long under, double alpha) {
  unsigned long out = 0;
  for (int shift : {16, 8, 0}) {
    const double v = alpha * channel(colour, shift) + (1 - alpha) * channel(under, shift);
    out |= static_cast<unsigned long>(std::lround(v)) << shift;
  }
  return out;
}

bool near(unsigned long a, unsigned long b, int tolerance) {
  for (int shift : {16, 8, 0})
    if (std::abs(channel(a, shift) - channel(b, shift)) > tolerance) return false;
  return true;
}

// The focus ring of the window's pages: the accent colour at 70 %, 3 px wide.
constexpr double kRingAlpha = 0.7;
constexpr unsigned long kLightAccent = 0x6446d8, kDarkAccent = 0xa996ff;

// The pixels where `now` shows the ring over what `before` shows there.
std::vector<char> ring_over(const Frame& now, const Frame& before, unsigned long accent) {
  std::vector<char> mark(now.px.size(), 0);
  if (now.width != before.width || now.height != before.height) return mark;
  for (std::size_t i = 0; i < now.px.size(); ++i)
    mark[i] = now.px[i] != before.px[i] && near(now.px[i], blend(accent, before.px[i], kRingAlpha), 10);
  return mark;
}

// The pixels that show the ring over a plain `under` colour.
std::vector<char> ring_on(const Frame& now, unsigned long under, unsigned long accent) {
  std::vector<char> mark(now.px.size(), 0);
  const unsigned long ring = blend(accent, under, kRingAlpha);
  for (std::size_t i = 0; i < now.px.size(); ++i) mark[i] = near(now.px[i], ring, 6);
  return mark;
}

struct Box {
  int left = 0, top = 0, right = -1, bottom = -1;  // inclusive
  int width() const { return right - left + 1; }
  int height() const { return bottom - top + 1; }
  int cx() const { return (left + right) / 2; }
  int cy() const { return (top + bottom) / 2; }
};

// The bounds and pixels of the largest 8-connected group of marked pixels.
Box largest_group(const std::vector<char>& mark, int width, int height, std::vector<char>* group = nullptr) {
  std::vector<int> label(mark.size(), -1);
  Box best;
  std::size_t best_size = 0;
  int best_label = -1;
  for (std::size_t start = 0; start < mark.size(); ++start) {
    if (!mark[start] || label[start] >= 0) continue;
    const int id = static_cast<int>(start);
    std::vector<std::size_t> todo{start};
    label[start] = id;
    Box box{width, height, -1, -1};
    std::size_t size = 0;
    while (!todo.empty()) {
      const std::size_t i = todo.back();
      todo.pop_back();
      ++size;
      const int x = static_cast<int>(i % width), y = static_cast<int>(i / width);
      box = {std::min(box.left, x), std::min(box.top, y), std::max(box.right, x), std::max(box.bottom, y)};
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const int nx = x + dx, ny = y + dy;
          if (nx < 0 || ny < 0 || nx >= width || ny >= height) continue;
          const std::size_t n = static_cast<std::size_t>(ny * width + nx);
          if (mark[n] && label[n] < 0) {
            label[n] = id;
            todo.push_back(n);
          }
        }
    }
    if (size > best_size) {
      best_size = size;
      best = box;
      best_label = id;
    }
  }
  if (group) {
    group->assign(mark.size(), 0);
    for (std::size_t i = 0; i < mark.size(); ++i) (*group)[i] = label[i] == best_label && best_label >= 0;
  }
  return best;
}

// What keeps the marked pixels from being a focus ring: the largest group must be a closed
// outline, a few pixels thick, round a box. Empty when it is one; `found` gets the box.
std::string ring_problem(const std::vector<char>& mark, int width, int height, Box* found = nullptr) {
  std::vector<char> ring;
  const Box b = largest_group(mark, width, height, &ring);
  if (found) *found = b;
  if (b.right < 0) return "no ring";
  const std::string where = " (" + std::to_string(b.width()) + "x" + std::to_string(b.height()) + " at " +
                            std::to_string(b.left) + "," + std::to_string(b.top) + ")";
  if (b.width() < 12 || b.height() < 12) return "no ring, only a speck" + where;
  auto on = [&](int x, int y) { return ring[static_cast<std::size_t>(y * width + x)] != 0; };
  // Each side, along its middle half, has the outline within its outer 6 px.
  auto side = [&](bool vertical, bool far) {
    const int from = vertical ? b.top + b.height() / 4 : b.left + b.width() / 4;
    const int to = vertical ? b.bottom - b.height() / 4 : b.right - b.width() / 4;
    int hits = 0, lines = 0;
    for (int t = from; t <= to; ++t, ++lines)
      for (int d = 0; d < 6; ++d) {
        const int x = vertical ? (far ? b.right - d : b.left + d) : t;
        const int y = vertical ? t : (far ? b.bottom - d : b.top + d);
        if (on(x, y)) {
          ++hits;
          break;
        }
      }
    return lines == 0 || hits * 10 >= lines * 9;
  };
  if (!side(false, false) || !side(false, true) || !side(true, false) || !side(true, true))
    return "not closed round a box" + where;
  std::size_t count = 0, inside = 0;
  for (int y = b.top; y <= b.bottom; ++y)
    for (int x = b.left; x <= b.right; ++x) {
      if (!on(x, y)) continue;
      ++count;
      if (x > b.left + 8 && x < b.right - 8 && y > b.top + 8 && y < b.bottom - 8) ++inside;
    }
  const double perimeter = 2.0 * (b.width() + b.height());
  if (inside * 20 > count) return "a filled area, not an outline" + where;
  const double thickness = static_cast<double>(count) / perimeter;
  if (thickness < 1.5 || thickness > 6) return "an outline " + std::to_string(thickness) + " px thick" + where;
  return "";
}

// The bounds of the largest patch of one colour.
Box patch_of(const Frame& f, unsigned long colour) {
  std::vector<char> mark(f.px.size(), 0);
  for (std::size_t i = 0; i < f.px.size(); ++i) mark[i] = near(f.px[i], colour, 4);
  return largest_group(mark, f.width, f.height);
}

// The application menu opened over the page and closed again: the page shows again where
// the menu was, without the pointer passing over it.
TEST_F(WindowTest, TheAreaAClosedMenuCoveredIsRepainted) {
  world.write_catalog(json::array());
  App app({}, world.env(), logs);
  std::vector<Window> wins;
  ASSERT_TRUE(wait_for([&] { return !(wins = x.main_windows(app.pid())).empty(); }, 30s)) << app.err();
  ASSERT_TRUE(wait_for([&] { return page_report(world).has_value(); }, 60s)) << app.err();
  settled(x.dpy(), wins[0]);
  // Below the menu bar, where the application submenu opens.
  const auto before = pixels(x.dpy(), wins[0], 0, 30, 320, 200);
  ASSERT_FALSE(before.empty());
  x.key(wins[0], XK_F10);
  XWindowAttributes wa;
  ASSERT_TRUE(XGetWindowAttributes(x.dpy(), wins[0], &wa));
  // The menu is a window of its own over the page: the screen shows it there.
  ASSERT_TRUE(wait_for([&] { return pixels(x.dpy(), DefaultRootWindow(x.dpy()), wa.x, wa.y + 30, 320, 200) != before; },
                       10s))
      << "no menu opened";
  screenshot("window-menu-open.png");
  x.key(wins[0], XK_Escape);
  std::this_thread::sleep_for(300ms);
  x.key(wins[0], XK_Escape);
  EXPECT_TRUE(wait_for([&] { return pixels(x.dpy(), wins[0], 0, 30, 320, 200) == before; }, 5s));
  screenshot("window-menu-closed.png");
}

TEST_F(WindowTest, BusyInstallKeepsTheProcessUntilItEnds) {
  // A download that takes a few seconds: the window closes while it runs.
  const std::string tar = app_tar();
  zt::LoopbackServer slow(-1);
  std::atomic<int> started{0};
  slow.raw().Get("/slow/App.tar.gz", [&](const httplib::Request&, httplib::Response& res) {
    ++started;
    res.set_content_provider(tar.size(), "application/gzip",
                             [&tar](size_t offset, size_t length, httplib::DataSink& sink) {
                               std::this_thread::sleep_for(500ms);
                               const size_t n = std::min<size_t>({length, tar.size() - offset,
                                                                  tar.size() / 8 + 1});
                               sink.write(tar.data() + offset, n);
                               return true;
                             });
  });
  const auto slow_serving = slow.start();
  world.write_catalog(
      json::array({zt::download_entry("app", "App", tar_target(slow.origin() + "/slow/App.tar.gz", tar))}));

  App app({}, world.env(), logs);
  std::vector<Window> wins;
  ASSERT_TRUE(wait_for([&] { return !(wins = x.main_windows(app.pid())).empty(); }, 30s)) << app.err();
  ASSERT_TRUE(wait_for([&] { return started.load() > 0; }, 30s)) << app.err();
  x.close(wins[0]);
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(app.running()) << "the process left during the install\n" << app.err();
  EXPECT_TRUE(background_copies().empty());
  EXPECT_FALSE(fs::exists(world.applications() / "App.app/Contents/Info.plist"));

  auto code = app.wait_exit(60s);
  ASSERT_TRUE(code.has_value()) << app.err();
  EXPECT_EQ(*code, 0) << app.err();
  EXPECT_TRUE(fs::exists(world.applications() / "App.app/Contents/Info.plist"));
  EXPECT_TRUE(wait_for([&] { return background_copies().size() == 1; }, 10s));
}

// Lets a stalled handler of the test's server return: held after the server's guard, so that it
// goes first and the guard's wait for the handlers under way ends.
struct StopOnExit {
  std::atomic<bool>& stop;
  ~StopOnExit() { stop = true; }
};

// Processes that name a path of the test's world: the stand-ins and what they start.
std::vector<pid_t> world_processes(const zt::MacWorld& world) {
  std::vector<pid_t> out;
  for (pid_t p : all_pids())
    for (const auto& arg : cmdline_of(p))
      if (arg.find(world.base().string()) != std::string::npos) {
        out.push_back(p);
        break;
      }
  return out;
}

// What installs leave: anything in Applications and Volumes, the download folder's entries
// but the kept downloads, and the records of partial files and attached images.
std::vector<std::string> install_leftovers(const zt::MacWorld& world, const std::set<std::string>& kept) {
  std::vector<std::string> out;
  for (const fs::path& dir : {world.applications(), world.volumes(), world.downloads(), world.data()}) {
    if (!fs::exists(dir)) continue;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename();
      if (dir == world.downloads() && kept.contains(name)) continue;
      if (dir == world.data() && !name.starts_with("mount-") && !name.starts_with("partial-") &&
          !name.starts_with("hidden-"))
        continue;
      out.push_back(e.path().string());
    }
  }
  return out;
}

// Quit (Ctrl+Q) while the page's install is held at a step: the process ends with 0, no program
// of the install runs on, and nothing of it stays but the kept download.
TEST_F(WindowTest, QuitDuringAnInstallEndsWhatItStarted) {
  const std::string tar = app_tar();
  const fs::path vol = world.base() / "vol";
  fs::create_directories(vol);
  zt::make_bundle(vol, zt::BundleSpec{});
  const std::string dmg = zt::dmg_of(vol);
  std::atomic<bool> stop{false};
  zt::LoopbackServer server(-1);
  // A quarter of the archive, then nothing until the test ends.
  server.raw().Get("/stall/App.tar.gz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(tar.size(), "application/gzip",
                             [&](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset == 0) return sink.write(tar.data(), tar.size() / 4);
                               while (!stop) std::this_thread::sleep_for(50ms);
                               return false;
                             });
  });
  server.raw().Get("/dl/App.tar.gz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(tar, "application/gzip");
  });
  server.raw().Get("/dl/App.dmg", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(dmg, "application/octet-stream");
  });
  const auto serving = server.start();
  const StopOnExit release{stop};
  json dmg_target = tar_target(server.origin() + "/dl/App.dmg", dmg);
  dmg_target["file"] = "App.dmg";
  dmg_target["kind"] = "dmg";
  const std::map<std::string, std::optional<std::string>> held_copy = {
      {"ZARN_TEST_DITTO_HOLD_FOR", (world.base() / "never").string()}};
  const fs::path hidden = world.applications() / ".App.app.zarn-new/Contents/Info.plist";

  struct Case {
    const char* step;
    json target;
    std::map<std::string, std::optional<std::string>> env;
    std::function<bool()> reached;
  };
  const std::vector<Case> cases = {
      {"download", tar_target(server.origin() + "/stall/App.tar.gz", tar), {},
       [&] { return fs::exists(world.downloads() / "App.tar.part"); }},
      {"copy from the archive, before the swap", tar_target(server.origin() + "/dl/App.tar.gz", tar), held_copy,
       [&] { return fs::exists(hidden); }},
      {"copy from the disk image, before the swap", dmg_target, held_copy,
       [&] { return fs::exists(hidden) && fs::exists(world.volumes() / "App"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    world.write_catalog(json::array({zt::download_entry("app", "App", c.target)}));
    fs::remove_all(world.downloads());
    App app({}, world.env(c.env), logs);
    std::vector<Window> wins;
    ASSERT_TRUE(wait_for([&] { return !(wins = x.main_windows(app.pid())).empty(); }, 30s)) << app.err();
    ASSERT_TRUE(wait_for(c.reached, 30s)) << app.err();
    x.key(wins[0], XK_q, true);
    auto code = app.wait_exit(20s);
    ASSERT_TRUE(code.has_value()) << "Quit did not end the process\n" << app.err();
    EXPECT_EQ(*code, 0) << app.err();
    EXPECT_EQ(world_processes(world), std::vector<pid_t>{});
    EXPECT_EQ(install_leftovers(world, {"App.tar.gz", "App.dmg"}), std::vector<std::string>{}) << app.err();
  }
}

// Quit (Ctrl+Q) while a disk image's install copies and its detach hangs, or while its attach
// hangs: the window goes before the clean-up starts, the process ends long before the held tool
// would, and the image it leaves attached keeps its record, which the next run detaches.
TEST_F(WindowTest, QuitEndsSoonWhateverTheDiskImageToolDoesAndTheWindowGoesAtOnce) {
  const fs::path vol = world.base() / "vol";
  fs::create_directories(vol);
  zt::make_bundle(vol, zt::BundleSpec{});
  const std::string dmg = zt::dmg_of(vol);
  zt::LoopbackServer server(-1);
  const fs::path other_src = world.base() / "other";
  fs::create_directories(other_src);
  zt::BundleSpec other_spec;
  other_spec.name = "Other";
  other_spec.bundle_id = "studio.zarn.test.other";
  zt::make_bundle(other_src, other_spec);
  const std::string other_tar = zt::tar_gz_of(other_src);
  server.raw().Get("/dl/App.dmg", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(dmg, "application/octet-stream");
  });
  server.raw().Get("/dl/Other.tar.gz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(other_tar, "application/gzip");
  });
  const auto serving = server.start();
  json target = tar_target(server.origin() + "/dl/App.dmg", dmg);
  target["file"] = "App.dmg";
  target["kind"] = "dmg";
  json other = tar_target(server.origin() + "/dl/Other.tar.gz", other_tar);
  other["file"] = "Other.tar.gz";
  world.write_catalog(
      json::array({zt::download_entry("app", "App", target), zt::download_entry("other", "Other", other)}));
  // A held tool would hold for 120 s; the guard below ends far sooner.
  const std::string never = (world.base() / "never").string();
  const fs::path hidden = world.applications() / ".App.app.zarn-new/Contents/Info.plist";
  const auto copying = [&] { return fs::exists(hidden) && fs::exists(world.volumes() / "App"); };
  const auto attaching = [&] { return fs::exists(world.volumes() / "App/App.app/Contents/Info.plist"); };

  struct Case {
    const char* what;
    std::map<std::string, std::optional<std::string>> env;
    std::function<bool()> reached;
    bool stops = false;  // the detach stops the launcher as it starts
  };
  const std::vector<Case> cases = {
      {"detach held, stopping the launcher as it starts",
       {{"ZARN_TEST_DITTO_HOLD_FOR", never}, {"ZARN_TEST_HDIUTIL_DETACH_HOLD", never},
        {"ZARN_TEST_HDIUTIL_DETACH_STOP", "1"}},
       copying, true},
      {"detach held", {{"ZARN_TEST_DITTO_HOLD_FOR", never}, {"ZARN_TEST_HDIUTIL_DETACH_HOLD", never}}, copying},
      {"attach held", {{"ZARN_TEST_HDIUTIL_ATTACH_HOLD", never}}, attaching},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    App app({}, world.env(c.env), logs);
    std::vector<Window> wins;
    ASSERT_TRUE(wait_for([&] { return !(wins = x.main_windows(app.pid())).empty(); }, 30s)) << app.err();
    ASSERT_TRUE(wait_for(c.reached, 30s)) << app.err();
    x.key(wins[0], XK_q, true);
    if (c.stops) {
      ASSERT_TRUE(wait_for([&] {
        const std::string stat = read_proc(app.pid(), "stat");
        const auto close = stat.rfind(')');
        return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'T';
      }, 20s)) << app.err();
      EXPECT_EQ(x.main_windows(app.pid()), std::vector<Window>{});
      kill(app.pid(), SIGCONT);
    }
    auto code = app.wait_exit(15s);
    ASSERT_TRUE(code.has_value()) << "Quit waited for the disk image tool\n" << app.err();
    EXPECT_EQ(*code, 0) << app.err();
    EXPECT_FALSE(fs::exists(hidden));
    EXPECT_TRUE(fs::exists(world.volumes() / "App")) << "the held tool cannot have detached it";
    EXPECT_EQ(world.mount_records().size(), 1u);

    // The next run, an install of another app from the command line, detaches it.
    auto next = world.app({"--install", "other", "--force"});
    EXPECT_EQ(next.code, 0) << next.err;
    EXPECT_TRUE(fs::is_empty(world.volumes()));
    EXPECT_EQ(world.mount_records().size(), 0u);
  }
}

// SIGTERM, SIGINT, SIGHUP and SIGQUIT while the window's install copies from its disk image end
// the run as Quit does: no program of the install runs on, nothing of it stays but the kept
// download, and the exit status tells the signal.
TEST_F(WindowTest, AnEndingSignalEndsTheRunAsQuitDoes) {
  const fs::path vol = world.base() / "vol";
  fs::create_directories(vol);
  zt::make_bundle(vol, zt::BundleSpec{});
  const std::string dmg = zt::dmg_of(vol);
  zt::LoopbackServer server(-1);
  server.raw().Get("/dl/App.dmg", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(dmg, "application/octet-stream");
  });
  const auto serving = server.start();
  json target = tar_target(server.origin() + "/dl/App.dmg", dmg);
  target["file"] = "App.dmg";
  target["kind"] = "dmg";
  world.write_catalog(json::array({zt::download_entry("app", "App", target)}));
  const fs::path hidden = world.applications() / ".App.app.zarn-new/Contents/Info.plist";
  for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(sig);
    App app({}, world.env({{"ZARN_TEST_DITTO_HOLD_FOR", (world.base() / "never").string()}}), logs);
    ASSERT_TRUE(wait_for([&] { return !x.main_windows(app.pid()).empty(); }, 30s)) << app.err();
    ASSERT_TRUE(wait_for([&] { return fs::exists(hidden) && fs::exists(world.volumes() / "App"); }, 30s))
        << app.err();
    kill(app.pid(), sig);
    auto code = app.wait_exit(20s);
    ASSERT_TRUE(code.has_value()) << "the signal did not end the process\n" << app.err();
    EXPECT_EQ(*code, 128 + sig) << app.err();
    EXPECT_EQ(world_processes(world), std::vector<pid_t>{});
    EXPECT_EQ(install_leftovers(world, {"App.dmg"}), std::vector<std::string>{}) << app.err();
  }
}

// A start clears what the records of installs of processes that are gone name, and nothing
// that a live install of another process holds or that only looks like a leftover.
TEST_F(WindowTest, AStartClearsWhatEndedInstallsLeftAndNothingLive) {
  const fs::path vol = world.base() / "vol";
  fs::create_directories(vol);
  zt::make_bundle(vol, zt::BundleSpec{});
  const std::string dmg = zt::dmg_of(vol);
  const fs::path held_vol = world.base() / "held-vol";
  fs::create_directories(held_vol);
  zt::BundleSpec held_spec;
  held_spec.name = "Held";
  held_spec.bundle_id = "studio.zarn.test.held";
  zt::make_bundle(held_vol, held_spec);
  const std::string held_dmg = zt::dmg_of(held_vol);
  const std::string tar = app_tar();
  std::atomic<bool> stop{false};
  zt::LoopbackServer server(-1);
  server.raw().Get("/stall/Live.tar.gz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(tar.size(), "application/gzip",
                             [&](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset == 0) return sink.write(tar.data(), tar.size() / 4);
                               while (!stop) std::this_thread::sleep_for(50ms);
                               return false;
                             });
  });
  server.raw().Get("/dl/App.dmg", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(dmg, "application/octet-stream");
  });
  server.raw().Get("/dl/Held.dmg", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(held_dmg, "application/octet-stream");
  });
  const auto serving = server.start();
  const StopOnExit release{stop};
  auto dmg_target = [&](const std::string& file, const std::string& bytes) {
    json t = tar_target(server.origin() + "/dl/" + file, bytes);
    t["file"] = file;
    t["kind"] = "dmg";
    return t;
  };
  json live_target = tar_target(server.origin() + "/stall/Live.tar.gz", tar);
  live_target["file"] = "Live.tar.gz";
  world.write_catalog(json::array({zt::download_entry("app", "App", dmg_target("App.dmg", dmg)),
                                   zt::download_entry("held", "Held", dmg_target("Held.dmg", held_dmg)),
                                   zt::download_entry("live", "Live", live_target)}));

  // Ended installs: one killed with its image attached, and what others left.
  auto killed = world.app({"--install", "app"}, {{"ZARN_TEST_DITTO_SIGNAL", "KILL"}});
  ASSERT_EQ(killed.code, -1) << killed.err;
  ASSERT_EQ(world.mount_records().size(), 1u);
  ASSERT_TRUE(fs::is_directory(world.applications() / ".App.app.zarn-new"));
  // What no record names: only looks like leftovers.
  fs::create_directories(world.applications() / ".Old.app.zarn-new/Contents");
  zt::write_file(world.downloads() / "Old.tar.part", "partial");
  fs::create_directories(world.downloads() / "old-unpack/Old.app");
  // Live installs of other processes: one downloading, one copying from its attached image.
  const fs::path logs2 = world.base() / "logs-live";
  fs::create_directories(logs2);
  App live({"--install", "live"}, world.env(), logs2);
  const fs::path logs3 = world.base() / "logs-held";
  fs::create_directories(logs3);
  App held({"--install", "held"}, world.env({{"ZARN_TEST_DITTO_HOLD_FOR", (world.base() / "never").string()}}),
           logs3);
  ASSERT_TRUE(wait_for([&] { return fs::exists(world.downloads() / "Live.tar.part"); }, 30s)) << live.err();
  ASSERT_TRUE(wait_for([&] { return fs::exists(world.applications() / ".Held.app.zarn-new/Contents/Info.plist"); },
                       30s))
      << held.err();
  // Only looks like a leftover: a link of that name to a folder elsewhere.
  const fs::path elsewhere = world.base() / "elsewhere.app";
  fs::create_directories(elsewhere / "Contents");
  fs::create_directory_symlink(elsewhere, world.applications() / ".Link.app.zarn-new");

  struct Left {
    const char* what;
    fs::path path;
    bool stays;
  };
  const std::vector<Left> left = {
      {"image attached by a killed install", world.volumes() / "App", false},
      {"hidden copy of a killed install", world.applications() / ".App.app.zarn-new", false},
      {"a folder at a hidden copy's name", world.applications() / ".Old.app.zarn-new", true},
      {"a file named like a partial download", world.downloads() / "Old.tar.part", true},
      {"a folder named like an unpack folder", world.downloads() / "old-unpack", true},
      {"kept download", world.downloads() / "App.dmg", true},
      {"live download", world.downloads() / "Live.tar.part", true},
      {"image of a live install", world.volumes() / "Held", true},
      {"hidden copy of a live placement", world.applications() / ".Held.app.zarn-new/Contents/Info.plist", true},
      {"a link, not a folder", world.applications() / ".Link.app.zarn-new", true},
      {"the link's target", elsewhere / "Contents", true},
  };
  App app({"--background"}, world.env(), logs);
  ASSERT_TRUE(wait_for([&] {
    return std::ranges::none_of(left, [](const Left& l) { return !l.stays && fs::exists(fs::symlink_status(l.path)); });
  }, 30s)) << app.err();
  for (const auto& l : left) EXPECT_EQ(fs::exists(fs::symlink_status(l.path)), l.stays) << l.what;
  EXPECT_EQ(world.mount_records().size(), 1u) << "only the live install's record stays";
  EXPECT_TRUE(live.running());
  EXPECT_TRUE(held.running());
}

// The kit in the running application: the preferences file at start, the first background
// check about 3 s later, the prompt answered with Escape (a snooze) and, on a second start,
// with "On next launch" (a signed update swapped in for the next start); Ctrl+comma opens
// one settings window.
TEST_F(WindowTest, KitPromptsSnoozesInstallsForTheNextLaunchAndOpensOneSettingsWindow) {
  world.write_catalog(json::array());
  // The running bundle: the fixture executable with its window modules inside an .app.
  const fs::path bundle = world.base() / "Applications/Zarn Suite.app";
  const fs::path exe = running_bundle();

  // The update: a new bundle saying 0.3.2, with the program, signed with the test build's key.
  const fs::path src = world.base() / "update";
  zt::make_bundle(src, "Zarn Suite.app", {{"CFBundleShortVersionString", "0.3.2"}});
  zt::write_file(src / "Zarn Suite.app/Contents/MacOS/marker", "0.3.2");
  fs::copy_file(exe, src / "Zarn Suite.app/Contents/MacOS/zarn-library-app");
  for (const char* module : {"zarn-shell-gtk.so", "zarn-shell-webkit.so"})
    fs::copy_file(exe.parent_path() / module, src / "Zarn Suite.app/Contents/MacOS" / module);
  const fs::path archive = world.base() / "update.tar.gz";
  auto tar = zt::run("/usr/bin/tar", {"-czf", archive.string(), "-C", src.string(), "Zarn Suite.app"});
  ASSERT_EQ(tar.code, 0) << tar.err;
  const fs::path key = world.base() / "test.key";
  fs::copy_file(ZARN_FIXTURES_DIR "/update-key/test.key", key);
  auto sign = zt::run("/usr/bin/minisign", {"-S", "-s", key.string(), "-m", archive.string(), "-x",
                                            archive.string() + ".minisig"});
  ASSERT_EQ(sign.code, 0) << sign.err;

  zt::LoopbackServer server(0);
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> checks;
  const json manifest = {{"version", "0.3.2"},
                         {"notes", "Fixes"},
                         {"pub_date", "2026-12-01T10:00:00Z"},
                         {"platforms",
                          {{"darwin-aarch64",
                            {{"url", server.origin() + "/dl/update.tar.gz"},
                             {"signature", zt::base64(zt::read_file(archive.string() + ".minisig"))}}}}}};
  server.raw().Get(R"(/v0/b/zarn-test-bucket/o/.*)", [&](const httplib::Request&, httplib::Response& res) {
    {
      std::lock_guard lock(mutex);
      checks.push_back(std::chrono::steady_clock::now());
    }
    res.set_content(manifest.dump(), "application/json");
  });
  const std::string archive_bytes = zt::read_file(archive);
  server.raw().Get("/dl/update.tar.gz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(archive_bytes, "application/gzip");
  });
  const auto serving = server.start();
  const fs::path prefs = kit_prefs();
  fs::remove(prefs);
  auto prefs_now = [&] { return json::parse(zt::read_file(prefs), nullptr, false); };

  {
    const auto started = std::chrono::steady_clock::now();
    App app({}, world.env(), logs, exe.string());
    ASSERT_TRUE(wait_for([&] { return fs::exists(prefs); }, 20s)) << app.err();
    const json at_start = prefs_now();
    ASSERT_TRUE(at_start.is_object());
    EXPECT_EQ(at_start.size(), 7u);
    EXPECT_EQ(at_start["autoCheck"], true);
    EXPECT_TRUE(zt::read_file(prefs).starts_with("{\n  \"autoCheck\": true,\n  \"appearance\": \"system\","));

    // The port is the test build's, so another copy of the program may ask too: look for
    // this start's request, the first one 3 s or more after it.
    auto first_after_delay = [&]() -> std::optional<std::chrono::steady_clock::duration> {
      std::lock_guard lock(mutex);
      for (auto at : checks)
        if (at - started >= 3s) return at - started;
      return std::nullopt;
    };
    ASSERT_TRUE(wait_for([&] { return first_after_delay().has_value(); }, 20s)) << app.err();
    EXPECT_LT(*first_after_delay(), 10s * zt::kGuardScale);

    std::vector<Window> dialog;
    ASSERT_TRUE(wait_for([&] { return !(dialog = x.titled(app.pid(), "Update available")).empty(); }, 20s))
        << app.err();
    screenshot("kit-update-available.png");
    x.key(dialog[0], XK_Escape);
    ASSERT_TRUE(wait_for([&] { return prefs_now()["snoozedVersion"] == "0.3.2"; }, 10s)) << app.err();
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_NEAR(prefs_now()["snoozedUntil"].get<double>(), static_cast<double>(now + 86400), 60.0);
    EXPECT_TRUE(x.titled(app.pid(), "Update available").empty());

    std::vector<Window> mains;
    ASSERT_TRUE(wait_for([&] { return !(mains = x.titled(app.pid(), "Zarn Suite")).empty(); }, 10s));
    std::vector<Window> settings;
    for (int press = 0; press < 2; ++press) {
      x.key(mains[0], XK_comma, true);
      ASSERT_TRUE(wait_for([&] { return !(settings = x.titled(app.pid(), "Zarn Suite Settings")).empty(); }, 10s))
          << app.err();
    }
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(x.titled(app.pid(), "Zarn Suite Settings").size(), 1u);
    XWindowAttributes wa;
    ASSERT_TRUE(XGetWindowAttributes(x.dpy(), settings[0], &wa));
    EXPECT_EQ(wa.width, 720);
    EXPECT_EQ(wa.height, 520);
  }

  // A second start without the snooze: "On next launch" (Tab from the default button).
  zt::write_file(prefs, R"({"autoCheck": true})");
  App app({}, world.env(), logs, exe.string());
  std::vector<Window> dialog;
  ASSERT_TRUE(wait_for([&] { return !(dialog = x.titled(app.pid(), "Update available")).empty(); }, 30s))
      << app.err();
  x.key(dialog[0], XK_Tab);
  x.key(dialog[0], XK_Return);
  ASSERT_TRUE(wait_for([&] { return prefs_now()["pendingVersion"] == "0.3.2"; }, 30s)) << app.err();
  EXPECT_EQ(zt::read_file(bundle / "Contents/MacOS/marker"), "0.3.2");
  EXPECT_TRUE(prefs_now()["snoozedVersion"].is_null());
  EXPECT_TRUE(x.titled(app.pid(), "Updating Zarn Suite").empty());
  EXPECT_TRUE(app.running());

  // Closing the window relaunches into the menu bar: the new build, by its path in the bundle.
  std::vector<Window> mains;
  ASSERT_TRUE(wait_for([&] { return !(mains = x.titled(app.pid(), "Zarn Suite")).empty(); }, 10s));
  x.close(mains[0]);
  auto code = app.wait_exit(20s);
  ASSERT_TRUE(code.has_value()) << app.err();
  EXPECT_EQ(*code, 0) << app.err();
  std::vector<pid_t> copies;
  auto relaunched = [&] {
    copies.clear();
    for (pid_t p : all_pids())
      if (cmdline_of(p) == std::vector<std::string>{exe.string(), "--background"}) copies.push_back(p);
    return !copies.empty();
  };
  EXPECT_TRUE(wait_for(relaunched, 10s)) << app.err();
  for (pid_t p : copies) {
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(p) + "/exe"), exe);
    kill(p, SIGKILL);
  }
}

// "Update now" opens the progress window at its inner size; a Quit during the download leaves
// no staging folder beside the bundle.
TEST_F(WindowTest, KitProgressWindowAndQuitDuringADownload) {
  world.write_catalog(json::array());
  const fs::path apps = world.base() / "Applications";
  const fs::path exe = running_bundle();

  // A well-formed signature by the test build's key (of another file: the download never ends).
  const fs::path key = world.base() / "test.key", signed_file = world.base() / "signed";
  fs::copy_file(ZARN_FIXTURES_DIR "/update-key/test.key", key);
  zt::write_file(signed_file, "x");
  auto sign = zt::run("/usr/bin/minisign", {"-S", "-s", key.string(), "-m", signed_file.string()});
  ASSERT_EQ(sign.code, 0) << sign.err;
  zt::LoopbackServer server(0);
  std::atomic<bool> stop{false};
  serve_manifest(server, server.origin() + "/dl/slow", signed_file.string() + ".minisig");
  // A download that goes on at 20 KiB/s for as long as the test lasts.
  server.raw().Get("/dl/slow", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(std::size_t{1} << 30, "application/gzip",
                             [&](std::size_t, std::size_t, httplib::DataSink& sink) {
                               std::this_thread::sleep_for(100ms);
                               const std::string block(2048, 'x');
                               return !stop && sink.write(block.data(), block.size());
                             });
  });
  const auto serving = server.start();
  const fs::path prefs = kit_prefs();
  zt::write_file(prefs, R"({"autoCheck": true})");
  auto staging = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(apps))
      if (e.path().filename() != "Zarn Suite.app") out.push_back(e.path().filename());
    return out;
  };

  App app({}, world.env(), logs, exe.string());
  std::vector<Window> dialog, progress, mains;
  ASSERT_TRUE(wait_for([&] { return !(dialog = x.titled(app.pid(), "Update available")).empty(); }, 30s))
      << app.err();
  x.key(dialog[0], XK_Return);
  ASSERT_TRUE(wait_for([&] { return !(progress = x.titled(app.pid(), "Updating Zarn Suite")).empty(); }, 20s))
      << app.err();
  ASSERT_TRUE(wait_for([&] { return staging().size() == 1; }, 20s)) << app.err();
  std::this_thread::sleep_for(1s);
  XWindowAttributes wa;
  ASSERT_TRUE(XGetWindowAttributes(x.dpy(), progress[0], &wa));
  EXPECT_EQ(wa.width, 420);
  EXPECT_EQ(wa.height, 170);
  screenshot("kit-progress-window.png");

  ASSERT_TRUE(wait_for([&] { return !(mains = x.titled(app.pid(), "Zarn Suite")).empty(); }, 10s));
  x.key(mains[0], XK_q, true);
  auto code = app.wait_exit(20s);
  stop = true;
  ASSERT_TRUE(code.has_value()) << "Quit did not end the process\n" << app.err();
  EXPECT_EQ(*code, 0) << app.err();
  EXPECT_EQ(staging(), std::vector<std::string>{}) << app.err();
  EXPECT_EQ(zt::read_file(exe), zt::read_file(ZARN_FIXTURE_EXE));
}

TEST_F(WindowTest, SettingsWindowShowsTheKitStateInTheStoredAppearance) {
  world.write_catalog(json::array());
  const fs::path prefs = world.home() / "Library/Application Support/studio.zarn.suite/zarn-updater.json";
  zt::write_file(prefs, R"({"autoCheck": false, "appearance": "dark", "lastChecked": 1780000000})");

  App app({}, world.env(), logs);
  const std::vector<Window> settings = open_settings(app);
  ASSERT_FALSE(settings.empty()) << app.err();

  // The page arrived over the kit's scheme and drew itself in the stored dark appearance
  // (background #191c20).
  EXPECT_TRUE(wait_for([&] { return x.pixel(settings[0], 4, 4) == 0x191c20; }, 30s))
      << std::hex << x.pixel(settings[0], 4, 4) << "\n" << app.err();
  std::this_thread::sleep_for(500ms);
  screenshot("kit-settings-window.png");

  // "Light" (the fifth control in tab order) is stored and applied to the windows.
  for (int i = 0; i < 5; ++i) x.key(settings[0], XK_Tab);
  x.key(settings[0], XK_space);
  EXPECT_TRUE(wait_for([&] { return x.pixel(settings[0], 4, 4) == 0xf6f7f9; }, 20s))
      << std::hex << x.pixel(settings[0], 4, 4) << "\n" << app.err();
  EXPECT_NE(zt::read_file(prefs).find(R"("appearance": "light")"), std::string::npos) << zt::read_file(prefs);

  // Escape asks the kit to close its window.
  x.key(settings[0], XK_Escape);
  EXPECT_TRUE(wait_for([&] { return x.titled(app.pid(), "Zarn Suite Settings").empty(); }, 20s)) << app.err();
  EXPECT_EQ(app.err().find("refused"), std::string::npos) << app.err();
}

std::string b64url(const std::string& bytes) {
  std::string out = zt::base64(bytes);
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// The issuer's two sign-in routes: the authorisation redirect back to the launcher, and a token
// reply whose ID token carries the nonce it was given and the email.
void serve_authorize(zt::LoopbackServer& issuer, std::mutex& mutex, std::string& nonce) {
  issuer.raw().Get("/api/auth/oauth2/authorize", [&mutex, &nonce](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mutex);
      nonce = req.get_param_value("nonce");
    }
    res.status = 302;
    res.set_header("Location", req.get_param_value("redirect_uri") + "?code=c1&state=" + req.get_param_value("state"));
  });
}

// The token reply of a sign-in: an ID token with the nonce the authorize page was given.
std::string sign_in_token_reply(const std::string& nonce, const std::string& email) {
  const json claims = {{"email", email}, {"name", "Thandi"}, {"exp", std::time(nullptr) + 3600}, {"nonce", nonce}};
  return json({{"id_token", "eyJhbGciOiJub25lIn0." + b64url(claims.dump()) + ".sig"},
               {"access_token", "at-1"},
               {"refresh_token", "rt-1"},
               {"expires_in", 3600}})
      .dump();
}

// Plays the browser: the issuer's authorize page, then its redirect back to the launcher;
// empty when the launcher took it.
std::string finish_in_browser(const zt::LoopbackServer& issuer, const std::string& authorize) {
  httplib::SSLClient browser("127.0.0.1", issuer.port());
  browser.set_ca_cert_path((zt::test_ca_dir() / "ca.pem").c_str());
  auto res = browser.Get(authorize.substr(issuer.origin().size()).c_str());
  if (!res || res->status != 302) return "the issuer did not redirect";
  const std::string redirect = res->get_header_value("Location");
  const std::string prefix = "http://127.0.0.1:";
  if (!redirect.starts_with(prefix)) return "redirect to " + redirect;
  httplib::Client back("127.0.0.1", std::stoi(redirect.substr(prefix.size())));
  auto done = back.Get(redirect.substr(redirect.find('/', prefix.size())).c_str());
  return done && done->status == 200 ? "" : "the launcher did not take the redirect";
}

void serve_sign_in(zt::LoopbackServer& issuer, std::mutex& mutex, std::string& nonce, const std::string& email) {
  serve_authorize(issuer, mutex, nonce);
  issuer.raw().Post("/api/auth/oauth2/token", [&mutex, &nonce, email](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex);
    res.set_content(sign_in_token_reply(nonce, email), "application/json");
  });
}

// A sign-in finished in the browser 20 s after the click, then an install whose download takes
// 30 s: both replies come long after their calls, and the window lives on through them.
TEST_F(WindowTest, LateRepliesReachThePageAndTheWindowLivesOn) {
  zt::Keyring keyring{world.home()};
  zt::LoopbackServer issuer{-1, true};
  std::mutex mutex;
  std::string nonce;
  serve_sign_in(issuer, mutex, nonce, "thandi.mokoena@example.co.za");
  const auto issuer_serving = issuer.start();

  const std::string tar = app_tar();
  zt::LoopbackServer slow(-1);
  slow.raw().Get("/slow/App.tar.gz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(tar.size(), "application/gzip",
                             [&tar](size_t offset, size_t length, httplib::DataSink& sink) {
                               std::this_thread::sleep_for(1s);
                               const size_t n = std::min<size_t>({length, tar.size() - offset, tar.size() / 30 + 1});
                               sink.write(tar.data() + offset, n);
                               return true;
                             });
  });
  const auto slow_serving = slow.start();
  // A catalog of the real one's size makes the replies long, as the real pages' are.
  json entries = json::array({zt::download_entry("slow", "Slow", tar_target(slow.origin() + "/slow/App.tar.gz", tar))});
  entries[0]["bundle_ids"] = json::array({"studio.zarn.test.app"});  // the archive's App.app is Slow's
  for (int i = 0; i < 400; ++i)
    entries.push_back(zt::download_entry("extra-" + std::to_string(i), "Extra " + std::to_string(i),
                                         tar_target(slow.origin() + "/slow/App.tar.gz", tar)));
  world.write_catalog(entries);

  auto env = world.env(keyring.env());
  env["ZARN_ID_ISSUER"] = issuer.origin() + "/";
  App app({}, env, logs);
  std::vector<Window> wins;
  ASSERT_TRUE(wait_for([&] { return !(wins = x.main_windows(app.pid())).empty(); }, 30s)) << app.err();
  std::optional<json> ready;
  ASSERT_TRUE(wait_for([&] { return (ready = page_report(world, "ready")).has_value(); }, 30s)) << app.err();
  EXPECT_EQ((*ready)["name"], "Not signed in");
  EXPECT_EQ((*ready)["button"], "Sign in with Zarn ID");

  // The account box's button is the page's only control.
  x.key(wins[0], XK_Tab);
  x.key(wins[0], XK_space);
  const auto clicked = std::chrono::steady_clock::now();
  std::string authorize;
  ASSERT_TRUE(wait_for([&] {
    for (const auto& call : world.calls("open"))
      if (!call.empty() && call.back().starts_with(issuer.origin())) authorize = call.back();
    return !authorize.empty();
  }, 20s)) << app.err();
  httplib::SSLClient browser("127.0.0.1", issuer.port());
  browser.set_ca_cert_path((zt::test_ca_dir() / "ca.pem").c_str());
  auto res = browser.Get(authorize.substr(issuer.origin().size()).c_str());
  ASSERT_TRUE(res && res->status == 302) << app.err();
  const std::string redirect = res->get_header_value("Location");
  const std::string prefix = "http://127.0.0.1:";
  ASSERT_TRUE(redirect.starts_with(prefix)) << redirect;
  const int port = std::stoi(redirect.substr(prefix.size()));

  std::this_thread::sleep_until(clicked + 20s);
  ASSERT_TRUE(app.running()) << app.err();
  httplib::Client back("127.0.0.1", port);
  auto done = back.Get(redirect.substr(redirect.find('/', prefix.size())).c_str());
  ASSERT_TRUE(done) << app.err();
  EXPECT_NE(done->body.find("Signed in to Zarn Suite"), std::string::npos) << done->body;

  std::optional<json> signed_in;
  ASSERT_TRUE(wait_for([&] { return (signed_in = page_report(world, "signed-in")).has_value(); }, 20s))
      << app.err();
  EXPECT_EQ((*signed_in)["name"], "Thandi");
  EXPECT_EQ((*signed_in)["sub"], "thandi.mokoena@example.co.za");
  EXPECT_EQ((*signed_in)["button"], "Sign out");
  EXPECT_TRUE(keyring.lookup("studio.zarn.suite.zarn-id", "session").has_value());
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(app.running()) << app.err();
  EXPECT_EQ(x.main_windows(app.pid()).size(), 1u);

  std::optional<json> installed;
  ASSERT_TRUE(wait_for([&] { return (installed = page_report(world, "installed")).has_value(); }, 90s))
      << app.err();
  EXPECT_TRUE((*installed)["ok"].get<bool>()) << *installed;
  EXPECT_GE((*installed)["ms"].get<int>(), 29000);
  EXPECT_EQ((*installed)["name"], "Thandi");
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(app.running()) << app.err();
  EXPECT_EQ(x.main_windows(app.pid()).size(), 1u);
  screenshot("window-late-replies.png");
}

// ---------------------------------------------------------------- the real pages

// The built launcher with its own pages, signed in (a session in the secret store), its AI
// allowance on a stand-in gateway, one app with art on the storefront (the test build's
// port): every dialog of the window can be reached. Each image is one flat colour, so
// the test finds it on the screen.
class RealPagesTest : public WindowTest {
 protected:
  static constexpr unsigned long kHero = 0x2e8b57, kShot = 0x8b2e57, kCover = 0x4060a0, kIcon = 0xc08040;

  // The main window of a first start, past its first-run guide, on Booker's own page.
  void open_booker_page(App& app, Window& w);

  void SetUp() override {
    WindowTest::SetUp();
    for (const auto& [name, colour] : std::vector<std::pair<std::string, unsigned long>>{
             {"hero", kHero}, {"shot-1", kShot}, {"shot-2", kShot}, {"cover", kCover}, {"icon", kIcon}}) {
      char spec[16];
      std::snprintf(spec, sizeof spec, "xc:#%06lx", colour);
      const fs::path file = world.base() / (name + ".png");
      auto made = zt::run("/usr/bin/convert", {"-size", "320x180", spec, file.string()});
      ASSERT_EQ(made.code, 0) << made.err;
      images["/art/booker/" + name + ".png"] = zt::read_file(file);
    }
    storefront.raw().Get(R"(/art/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      auto it = images.find(req.path);
      if (it == images.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "image/png");
    });
    storefront_serving.emplace(storefront.start());
    gateway.raw().Get("/v1/me/allowance", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"free":{"percentLeft":64,"limitCredits":10000},"resetsAt":"2026-12-01","balanceCredits":0})",
                      "application/json");
    });
    gateway_serving.emplace(gateway.start());
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    const json claims = {{"email", "thandi@example.co.za"}, {"name", "Thandi"}, {"exp", now + 3600}};
    const std::string token = "eyJhbGciOiJub25lIn0." + b64url(claims.dump()) + ".sig";
    keyring.store("studio.zarn.suite.zarn-id", "session",
                  auth::stored_form({token, "rt", now + 3600, "at", now + 3600}));

    const std::string tar = app_tar();
    json entry = zt::download_entry("booker", "Booker", tar_target(storefront.origin() + "/dl/App.tar.gz", tar));
    entry["blurb"] = "Rooms and desks on demand.";
    entry["art"] = {{"real", true},
                    {"icon", {{"src", "/art/booker/icon.png"}}},
                    {"cover", {{"src", "/art/booker/cover.png"}, {"width", 1280}, {"height", 720}}},
                    {"hero", {{"src", "/art/booker/hero.png"}, {"width", 1920}, {"height", 720}}},
                    {"screenshots", json::array({{{"src", "/art/booker/shot-1.png"}}, {{"src", "/art/booker/shot-2.png"}}})}};
    world.write_catalog(json::array({entry}));
    // No blinking caret: a picture of the window is the same from one moment to the next.
    zt::write_file(world.home() / ".config/gtk-3.0/settings.ini", "[Settings]\ngtk-cursor-blink=false\n");
  }

  std::map<std::string, std::optional<std::string>> env() {
    auto e = world.env(keyring.env());
    e["ZARN_ALLOWANCE_GATEWAY"] = gateway.origin();
    return e;
  }

  zt::Keyring keyring{world.home()};
  zt::LoopbackServer storefront{0};
  zt::LoopbackServer gateway{-1};
  std::map<std::string, std::string> images;
  // Last: serving ends before anything its routes read goes.
  std::optional<zt::LoopbackServer::Serving> storefront_serving, gateway_serving;
};

// Where a ring came: the bounds of the ring `now` shows over `before`, or what is wrong.
std::string ring_moved(const Frame& now, const Frame& before, unsigned long accent, Box& box) {
  return ring_problem(ring_over(now, before, accent), now.width, now.height, &box);
}

bool same_place(const Box& a, const Box& b) {
  return std::abs(a.left - b.left) <= 2 && std::abs(a.top - b.top) <= 2 && std::abs(a.right - b.right) <= 2 &&
         std::abs(a.bottom - b.bottom) <= 2;
}

// Tab round the open dialog and back again with Shift+Tab: at every stop the ring is drawn
// where it arrived (over what the stop before showed there), however it got there. The
// rings' places are returned, the stop the dialog opened on first. `shut` is the window
// before the press that opens the dialog, when the walk comes straight after that press.
std::vector<Box> walk_dialog(X& x, Window w, unsigned long accent, const std::string& name,
                             const Frame* shut = nullptr) {
  std::vector<Frame> frames{at_rest(x.dpy(), w, shut)};
  std::vector<Box> stops;
  bool round = false;
  // After a key, the ring where it arrived, waited for: the move may be drawn late.
  auto moved = [&](Box& box) {
    const Frame before = frames.back();
    Frame now = settled_after(x.dpy(), w, before);
    const std::string why =
        settles_to(x.dpy(), w, now, [&](const Frame& f) { return ring_moved(f, before, accent, box); });
    frames.push_back(std::move(now));
    return why;
  };
  for (int press = 0; press < 10 && !round; ++press) {
    x.press(w, XK_Tab);
    Box box;
    const std::string why = moved(box);
    if (stops.empty()) {
      Box opened;
      EXPECT_EQ(ring_moved(frames[0], frames[1], accent, opened), "") << name << ": the stop the dialog opened on";
      stops.push_back(opened);
    }
    EXPECT_EQ(why, "") << name << ": Tab " << press + 1;
    round = same_place(box, stops.front());
    if (!round) stops.push_back(box);
  }
  EXPECT_TRUE(round) << name << ": Tab does not come round";
  for (std::size_t k = 1; k <= stops.size(); ++k) {
    x.press(w, XK_Tab, false, true);
    Box box;
    EXPECT_EQ(moved(box), "") << name << ": Shift+Tab " << k << " of " << stops.size();
    EXPECT_TRUE(same_place(box, stops[(stops.size() - k) % stops.size()])) << name << ": Shift+Tab " << k;
  }
  return stops;
}

// Runs what the palette offers for `query` (typed into it, then Return), and waits until
// `done` holds; tries once more when the keys were too quick for the page.
bool from_palette(X& x, Window w, const std::string& query, const std::function<bool()>& done) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    x.press(w, XK_k, true);
    settled(x.dpy(), w);
    x.type(w, query);
    settled(x.dpy(), w);
    x.press(w, XK_Return);
    if (wait_for(done, 10s)) return true;
    x.press(w, XK_Escape);
  }
  return false;
}

// The largest patch of `colour` once a settled picture shows one wider than `wider`: the
// page may draw it late, or draw itself anew meanwhile. `frame` gets that picture; a patch
// that never came is returned as found, for the caller to check.
Box patch_shown(Display* dpy, Window w, unsigned long colour, int wider, Frame& frame) {
  Box box;
  wait_for([&] {
    frame = settled(dpy, w);
    box = patch_of(frame, colour);
    return box.width() > wider;
  }, 30s);
  return box;
}

// The app's page shows its Install button: the night gold of the page's hero.
constexpr unsigned long kNightGold = 0xe9c675;
bool install_shown(X& x, Window w) { return patch_of(grab(x.dpy(), w), kNightGold).width() > 60; }
// The Install button covered (by a dialog's backdrop), in a settled picture: a picture taken
// while the page draws itself anew may lack the button for a moment.
bool install_covered(X& x, Window w) { return patch_of(settled(x.dpy(), w), kNightGold).width() <= 60; }

// A pointer press at a point, once more when `done` does not come of it: a press that lands
// while the page draws itself anew (a focus reload, a late reply) does not reach the page.
bool press_for(X& x, Window w, int px, int py, const std::function<bool()>& done) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    x.click(w, px, py);
    if (wait_for(done, 10s)) return true;
  }
  return false;
}

void RealPagesTest::open_booker_page(App& app, Window& w) {
  std::vector<Window> wins;
  ASSERT_TRUE(wait_for([&] { return !(wins = x.main_windows(app.pid())).empty(); }, 30s)) << app.err();
  w = wins[0];
  ASSERT_TRUE(wait_for([&] {
    const Frame f = settled(x.dpy(), w);
    return ring_problem(ring_on(f, 0xffffff, kLightAccent), f.width, f.height).empty();
  }, 30s)) << "the first-run guide did not open\n" << app.err();
  x.press(w, XK_Escape);
  ASSERT_TRUE(from_palette(x, w, "booker", [&] { return install_shown(x, w); })) << "no app page";
}

// Every Tab and Shift+Tab stop in the guide, the palette, Get more AI, the install sheet and
// the lightbox shows the nav's ring, in both themes: focus that a dialog gives as it opens,
// that the dialog's trap moves (also after a pointer press on a button, where the engine's
// own rule shows none) and that comes back. A pointer press shows none.
TEST_F(RealPagesTest, EveryStopInTheDialogsShowsTheRing) {
  if (zt::kThreadSanitized) GTEST_SKIP() << kLongWindowHangsUnderTsan;
  App app({}, env(), logs, ZARN_APP_EXE);
  std::vector<Window> wins;
  ASSERT_TRUE(wait_for([&] { return !(wins = x.main_windows(app.pid())).empty(); }, 30s)) << app.err();
  const Window w = wins[0];
  // The first start opens the guide by itself, with the ring on its primary button.
  Frame opened;
  Box primary;
  ASSERT_TRUE(wait_for([&] {
    opened = settled(x.dpy(), w);
    return ring_problem(ring_on(opened, 0xffffff, kLightAccent), opened.width, opened.height, &primary).empty();
  }, 30s)) << app.err();
  walk_dialog(x, w, kLightAccent, "guide, light");
  screenshot("dialog-guide-light.png");

  // A pointer press on Continue: the next step's primary button takes focus, and the trap's
  // moves after it (which the engine alone would leave unringed) show the ring.
  const Frame first_step = settled(x.dpy(), w);
  x.click(w, primary.cx(), primary.cy());
  walk_dialog(x, w, kLightAccent, "guide step 2, light", &first_step);
  x.press(w, XK_Escape);

  for (const unsigned long accent : {kLightAccent, kDarkAccent}) {
    const std::string theme = accent == kLightAccent ? "light" : "dark";
    SCOPED_TRACE(theme);
    // The app's page, from the palette.
    ASSERT_TRUE(from_palette(x, w, "booker", [&] { return install_shown(x, w); })) << "no app page";

    // The install sheet, opened with a pointer press on the page's Install button.
    Frame page;
    const Box install = patch_shown(x.dpy(), w, kNightGold, 60, page);
    ASSERT_GT(install.width(), 60) << "no Install button on the app's page";
    ASSERT_TRUE(press_for(x, w, install.cx(), install.cy(), [&] { return install_covered(x, w); }))
        << "the install sheet did not open";
    walk_dialog(x, w, accent, "install sheet, " + theme, &page);
    screenshot("dialog-sheet-" + theme + ".png");
    x.press(w, XK_Escape);

    // The lightbox, opened with a pointer press on the large screenshot.
    Frame shown;
    const Box shot = patch_shown(x.dpy(), w, kHero, 100, shown);
    ASSERT_GT(shot.width(), 100) << "no screenshot on the app's page";
    // The lightbox shows the picture on its own, elsewhere, with the page dimmed behind it.
    ASSERT_TRUE(press_for(x, w, shot.cx(), shot.cy(), [&] { return !same_place(patch_of(settled(x.dpy(), w), kHero), shot); }))
        << "the lightbox did not open";
    const auto stops = walk_dialog(x, w, accent, "lightbox, " + theme, &shown);
    screenshot("dialog-lightbox-" + theme + ".png");
    // A pointer press on "Previous screenshot" (the second stop) moves to the other
    // picture; no ring comes with it.
    ASSERT_EQ(stops.size(), 3u) << "the lightbox's stops";
    const Frame before = settled(x.dpy(), w);
    x.click(w, stops[1].cx(), stops[1].cy());
    const Frame clicked = settled(x.dpy(), w);
    EXPECT_NE(before, clicked) << "the press did not step the lightbox";
    Box ring;
    EXPECT_NE(ring_moved(clicked, before, accent, ring), "") << "a pointer press shows the ring";
    x.press(w, XK_Escape);

    // The palette: its field is its only stop. A pointer press beside the field takes the
    // focus (and the ring) away; Tab brings both back.
    const Frame closed = settled(x.dpy(), w);
    x.press(w, XK_k, true);
    Frame palette = at_rest(x.dpy(), w, &closed);
    Box field;
    const unsigned long surface = accent == kLightAccent ? 0xffffff : 0x1a1a1f;
    ASSERT_EQ(settles_to(x.dpy(), w, palette,
                         [&](const Frame& f) {
                           return ring_problem(ring_on(f, surface, accent), f.width, f.height, &field);
                         }),
              "")
        << "the palette's field as the palette opens";
    x.click(w, field.right + 14, field.cy());
    Frame away;
    EXPECT_EQ(settles_to(x.dpy(), w, away,
                         [&](const Frame& f) { return ring_problem(ring_over(palette, f, accent), f.width, f.height); }),
              "")
        << "the press kept the ring";
    for (const bool shift : {false, true}) {
      x.press(w, XK_Tab, false, shift);
      Frame back;
      EXPECT_EQ(settles_to(x.dpy(), w, back,
                           [&](const Frame& f) { return ring_problem(ring_over(f, away, accent), f.width, f.height); }),
                "")
          << (shift ? "Shift+Tab" : "Tab") << " in the palette";
    }
    screenshot("dialog-palette-" + theme + ".png");

    // Get more AI, from the palette, with the ring on its Close button.
    x.press(w, XK_Escape);
    auto ring_elsewhere = [&] {
      const Frame f = grab(x.dpy(), w);
      Box at;
      return ring_problem(ring_on(f, surface, accent), f.width, f.height, &at).empty() && !same_place(at, field);
    };
    ASSERT_TRUE(from_palette(x, w, "get more", ring_elsewhere)) << "Get more AI did not open";
    walk_dialog(x, w, accent, "Get more AI, " + theme);
    screenshot("dialog-getmore-" + theme + ".png");
    x.press(w, XK_Escape);

    if (accent == kLightAccent) {
      ASSERT_TRUE(from_palette(x, w, "dark", [&] {
        const Frame f = grab(x.dpy(), w);
        return std::count(f.px.begin(), f.px.end(), 0x0f0f12ul) * 10 > static_cast<long>(f.px.size());
      })) << "the dark theme did not come";
      // The guide in the dark theme, from the palette.
      ASSERT_TRUE(from_palette(x, w, "guide", [&] {
        const Frame f = grab(x.dpy(), w);
        return ring_problem(ring_on(f, 0x1a1a1f, kDarkAccent), f.width, f.height).empty();
      })) << "the guide did not open";
      walk_dialog(x, w, kDarkAccent, "guide, dark");
      screenshot("dialog-guide-dark.png");
      x.press(w, XK_Escape);
    }
  }
}


// A modal sheet over the rail at the window's smallest size: what the sheet and its backdrop
// cover shows no scrollbar, neither one showing as the sheet opens nor one that a resize
// would bring up (the engine paints overlay scrollbars above everything).
TEST_F(RealPagesTest, TheSheetCoversTheRailsScrollbarAtTheSmallestSize) {
  App app({}, env(), logs, ZARN_APP_EXE);
  Window w = 0;
  ASSERT_NO_FATAL_FAILURE(open_booker_page(app, w));
  Frame page;
  const Box install = patch_shown(x.dpy(), w, kNightGold, 60, page);
  ASSERT_GT(install.width(), 60) << "no Install button on the app's page";
  ASSERT_TRUE(press_for(x, w, install.cx(), install.cy(), [&] { return install_covered(x, w); }))
      << "the install sheet did not open";
  at_rest(x.dpy(), w, &page);

  XResizeWindow(x.dpy(), w, 393, 520);
  XSync(x.dpy(), False);
  // The page laid out for the new size: the sheet (its white) whole and centred in it.
  Frame resized;
  const bool laid_out = wait_for([&] {
    resized = settled(x.dpy(), w);
    const Box sheet = patch_of(resized, 0xffffff);
    return resized.width == 393 && sheet.width() > 200 && sheet.left > 0 && sheet.right < resized.width - 1 &&
           std::abs(sheet.left - (resized.width - 1 - sheet.right)) <= 2;
  }, 30s);
  screenshot("sheet-at-393x520.png");
  ASSERT_EQ(resized.width, 393);
  ASSERT_TRUE(laid_out) << "the sheet was not laid out for the window's new size";
  // An overlay scrollbar shows for a moment after a resize, then fades.
  std::this_thread::sleep_for(3500ms);
  const Frame later = settled(x.dpy(), w);
  std::size_t changed = 0;
  Box where{resized.width, resized.height, -1, -1};
  for (int py = 0; py < resized.height; ++py)
    for (int px = 0; px < resized.width; ++px)
      if (resized.at(px, py) != later.at(px, py)) {
        ++changed;
        where = {std::min(where.left, px), std::min(where.top, py), std::max(where.right, px), std::max(where.bottom, py)};
      }
  EXPECT_EQ(changed, 0u) << "something faded under the sheet between " << where.left << "," << where.top << " and "
                         << where.right << "," << where.bottom;
}

// An install started from the app page's sheet and run by keyboard: once Return on Close
// shuts the sheet, the page's own action has the focus again, with its ring, though the
// page was drawn anew after the install (here a failed one: the storefront has no build).
TEST_F(RealPagesTest, FocusComesBackToThePageWhenTheInstallSheetCloses) {
  App app({}, env(), logs, ZARN_APP_EXE);
  Window w = 0;
  ASSERT_NO_FATAL_FAILURE(open_booker_page(app, w));
  Frame page;
  const Box install = patch_shown(x.dpy(), w, kNightGold, 60, page);
  ASSERT_GT(install.width(), 60) << "no Install button on the app's page";
  ASSERT_TRUE(press_for(x, w, install.cx(), install.cy(), [&] { return install_covered(x, w); }))
      << "the install sheet did not open";
  const Frame sheet = at_rest(x.dpy(), w, &page);
  x.press(w, XK_Tab);
  Box go;
  Frame moved = settled_after(x.dpy(), w, sheet);
  ASSERT_EQ(settles_to(x.dpy(), w, moved, [&](const Frame& f) { return ring_moved(f, sheet, kLightAccent, go); }), "")
      << "the sheet's Install";
  x.press(w, XK_Return);
  Box close;
  ASSERT_TRUE(wait_for([&] {
    const Frame f = settled(x.dpy(), w);
    return ring_problem(ring_on(f, 0xffffff, kLightAccent), f.width, f.height, &close).empty() && !same_place(close, go);
  }, 60s)) << "the sheet's Close did not take the focus\n" << app.err();
  const Frame finished = settled(x.dpy(), w);
  x.press(w, XK_Return);
  Frame after = settled_after(x.dpy(), w, finished);
  Box back;
  const std::string why =
      settles_to(x.dpy(), w, after, [&](const Frame& f) { return ring_moved(f, page, kLightAccent, back); });
  screenshot("focus-after-install.png");
  ASSERT_EQ(why, "") << "no ring on the page once the sheet closed";
  EXPECT_TRUE(back.left <= install.cx() && install.cx() <= back.right && back.top <= install.cy() && install.cy() <= back.bottom)
      << "the ring is at " << back.left << "," << back.top << " to " << back.right << "," << back.bottom
      << ", not round the page's Install at " << install.cx() << "," << install.cy();
}

// A display of its own: Xvfb with one screen of the given size, managed by openbox.
class OwnScreen {
 public:
  OwnScreen(int width, int height, const fs::path& home) {
    int fds[2];
    if (pipe(fds) != 0) return;
    server_ = fork();
    if (server_ == 0) {
      close(fds[0]);
      const std::string fd = std::to_string(fds[1]), size = std::to_string(width) + "x" + std::to_string(height) + "x24";
      int null = ::open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", size.c_str(), "-nolisten", "tcp", "-ac",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) return;
    name_ = ":" + number;
    wm_ = fork();
    if (wm_ == 0) {
      setenv("DISPLAY", name_.c_str(), 1);
      setenv("HOME", home.c_str(), 1);
      int null = ::open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      execl("/usr/bin/openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
      _exit(127);
    }
    dpy_ = XOpenDisplay(name_.c_str());
    // Ready once the window manager has announced itself on the root window.
    wait_for([&] {
      Atom type;
      int format;
      unsigned long items = 0, after;
      unsigned char* data = nullptr;
      XGetWindowProperty(dpy_, DefaultRootWindow(dpy_), XInternAtom(dpy_, "_NET_SUPPORTING_WM_CHECK", False), 0, 1,
                         False, XA_WINDOW, &type, &format, &items, &after, &data);
      if (data) XFree(data);
      return items == 1;
    }, 10s);
  }
  ~OwnScreen() {
    if (dpy_) XCloseDisplay(dpy_);
    for (pid_t p : {wm_, server_})
      if (p > 0) {
        kill(p, SIGTERM);
        waitpid(p, nullptr, 0);
      }
  }
  const std::string& name() const { return name_; }
  Display* dpy() const { return dpy_; }

  // The client windows of a process, found through the window manager's list.
  std::vector<Window> clients(pid_t pid) {
    std::vector<Window> out;
    Atom type;
    int format;
    unsigned long items = 0, after;
    unsigned char* data = nullptr;
    XSync(dpy_, False);
    if (XGetWindowProperty(dpy_, DefaultRootWindow(dpy_), XInternAtom(dpy_, "_NET_CLIENT_LIST", False), 0, 64, False,
                           XA_WINDOW, &type, &format, &items, &after, &data) == Success && data) {
      const auto* list = reinterpret_cast<const Window*>(data);
      for (unsigned long i = 0; i < items; ++i) {
        unsigned char* p = nullptr;
        unsigned long n = 0;
        if (XGetWindowProperty(dpy_, list[i], XInternAtom(dpy_, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type,
                               &format, &n, &after, &p) == Success && p && n == 1 &&
            static_cast<pid_t>(*reinterpret_cast<unsigned long*>(p)) == pid)
          out.push_back(list[i]);
        if (p) XFree(p);
      }
    }
    if (data) XFree(data);
    return out;
  }
  Window client_of(pid_t pid) {
    const auto all = clients(pid);
    return all.empty() ? 0 : all.front();
  }

  // The client windows of a process with this title.
  std::vector<Window> titled(pid_t pid, const std::string& want) {
    std::vector<Window> out;
    for (Window w : clients(pid)) {
      XTextProperty name;
      if (!XGetWMName(dpy_, w, &name) || !name.value) continue;
      if (want == reinterpret_cast<char*>(name.value)) out.push_back(w);
      XFree(name.value);
    }
    return out;
  }

  // Whether the keyboard's focus is on the client or inside it.
  bool has_focus(Window client) {
    Window focused = 0;
    int revert = 0;
    XGetInputFocus(dpy_, &focused, &revert);
    for (Window w = focused; w != 0 && w != PointerRoot;) {
      if (w == client) return true;
      Window root = 0, parent = 0, *kids = nullptr;
      unsigned n = 0;
      if (!XQueryTree(dpy_, w, &root, &parent, &kids, &n)) return false;
      if (kids) XFree(kids);
      if (w == root) return false;
      w = parent;
    }
    return false;
  }

  // A key as the keyboard types it, wherever the focus is: nothing is focused for it.
  void type_key(KeySym sym) {
    const KeyCode code = XKeysymToKeycode(dpy_, sym);
    XTestFakeKeyEvent(dpy_, code, True, 0);
    XTestFakeKeyEvent(dpy_, code, False, 0);
    XSync(dpy_, False);
  }

  // The window manager's frame round a client: the root's child that holds it.
  XWindowAttributes frame_of(Window client) {
    Window w = client, root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    while (XQueryTree(dpy_, w, &root, &parent, &kids, &n)) {
      if (kids) XFree(kids);
      if (parent == root || parent == 0) break;
      w = parent;
    }
    XWindowAttributes wa{};
    XGetWindowAttributes(dpy_, w, &wa);
    return wa;
  }

 private:
  pid_t server_ = -1, wm_ = -1;
  std::string name_;
  Display* dpy_ = nullptr;
};

// At twice the scale on a 1440 x 900 screen (a work area of 720 x 450 logical pixels, less
// than the window's minimum height), the window and its frame fit the screen and its
// minimum is no larger than the window; on a large screen the sizes stay as defined (see
// MainWindowServesPagesAnswersCommandsAndRelaunchesIntoTheMenuBar).
TEST_F(WindowTest, TheWindowFitsASmallScreenAtTwiceTheScale) {
  world.write_catalog(json::array());
  OwnScreen screen(1440, 900, world.base());
  ASSERT_FALSE(screen.name().empty()) << "Xvfb did not start";
  ASSERT_NE(screen.dpy(), nullptr);
  auto env = world.env();
  env["DISPLAY"] = screen.name();
  env["GDK_SCALE"] = "2";
  App app({}, env, logs, ZARN_APP_EXE);
  Window client = 0;
  ASSERT_TRUE(wait_for([&] { return (client = screen.client_of(app.pid())) != 0; }, 30s)) << app.err();
  auto fits = [&] {
    const XWindowAttributes f = screen.frame_of(client);
    return f.x >= 0 && f.y >= 0 && f.x + f.width + 2 * f.border_width <= 1440 &&
           f.y + f.height + 2 * f.border_width <= 900;
  };
  EXPECT_TRUE(wait_for(fits, 10s));
  std::this_thread::sleep_for(3s);  // the page has drawn; nothing has moved the window since
  const XWindowAttributes frame = screen.frame_of(client);
  EXPECT_TRUE(fits()) << frame.width << "x" << frame.height << "+" << frame.x << "+" << frame.y;
  XWindowAttributes wa{};
  ASSERT_TRUE(XGetWindowAttributes(screen.dpy(), client, &wa));
  // The work area less the frame, in device pixels.
  EXPECT_GE(wa.width, 1400);
  EXPECT_GE(wa.height, 840);
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(screen.dpy(), client, &hints, &supplied));
  ASSERT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 2 * 393);
  EXPECT_LE(hints.min_height, wa.height);
  fs::create_directories(ZARN_ARTIFACTS_DIR);
  auto shot = zt::run("/usr/bin/import", {"-window", "root", std::string(ZARN_ARTIFACTS_DIR) + "/window-scale-2.png"},
                      {{"DISPLAY", screen.name()}});
  EXPECT_EQ(shot.code, 0) << shot.err;
}

// Under a window manager the kit's dialogs take the keyboard as they open, with their default
// button on Return: Return on "Update available" as it opened starts the update (here one
// signed with another key), and Return on the "Update failed" that follows closes it.
TEST_F(WindowTest, TheKitsDialogsTakeTheKeyboardAsTheyOpenUnderAWindowManager) {
  world.write_catalog(json::array());
  const fs::path exe = running_bundle();

  // A download signed, but with a key of its own rather than the build's.
  const fs::path download = world.base() / "update.tar.gz", pub = world.base() / "other.pub",
                 sec = world.base() / "other.key";
  zt::write_file(download, "not the launcher");
  auto made = zt::run("/usr/bin/minisign", {"-G", "-W", "-p", pub.string(), "-s", sec.string()});
  ASSERT_EQ(made.code, 0) << made.err;
  auto sign = zt::run("/usr/bin/minisign", {"-S", "-s", sec.string(), "-m", download.string()});
  ASSERT_EQ(sign.code, 0) << sign.err;
  zt::LoopbackServer server(0);
  serve_manifest(server, server.origin() + "/dl/update.tar.gz", download.string() + ".minisig");
  const std::string bytes = zt::read_file(download);
  server.raw().Get("/dl/update.tar.gz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(bytes, "application/gzip");
  });
  const auto serving = server.start();
  zt::write_file(kit_prefs(), R"({"autoCheck": true})");

  OwnScreen screen(1280, 800, world.base());
  ASSERT_FALSE(screen.name().empty()) << "Xvfb did not start";
  ASSERT_NE(screen.dpy(), nullptr);
  auto env = world.env();
  env["DISPLAY"] = screen.name();
  App app({}, env, logs, exe.string());
  // Each dialog as it opens: it comes, and then the keyboard's focus is in it.
  auto opened = [&](const std::string& title) {
    std::vector<Window> d;
    if (!wait_for([&] { return !(d = screen.titled(app.pid(), title)).empty(); }, 30s)) return std::string("no dialog");
    if (!wait_for([&] { return screen.has_focus(d[0]); }, 10s)) return std::string("the dialog has no focus");
    return std::string();
  };
  ASSERT_EQ(opened("Update available"), "") << app.err();
  screen.type_key(XK_Return);
  // The update starts with its progress window; the download's key is refused.
  ASSERT_EQ(opened("Update failed"), "") << "Return did not start the update\n" << app.err();
  EXPECT_NE(zt::read_file(logs / "out.txt").find("[zarn-updater] progress window open"), std::string::npos);
  fs::create_directories(ZARN_ARTIFACTS_DIR);
  zt::run("/usr/bin/import", {"-window", "root", std::string(ZARN_ARTIFACTS_DIR) + "/kit-update-failed.png"},
          {{"DISPLAY", screen.name()}});
  screen.type_key(XK_Return);
  EXPECT_TRUE(wait_for([&] { return screen.titled(app.pid(), "Update failed").empty(); }, 10s))
      << "Return did not close \"Update failed\"";
  EXPECT_TRUE(app.running()) << app.err();
}

// GLib's lines without what changes from one process to the next (the process id and the
// time of day).
std::set<std::string> stderr_lines(const std::string& text) {
  static const std::regex pid(R"(\(([^():]*):[0-9]+\))"), clock(R"([0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3})");
  std::set<std::string> out;
  for (const std::string& line : zt::lines_of(text))
    out.insert(std::regex_replace(std::regex_replace(line, pid, "($1)"), clock, "T"));
  return out;
}

// The window of a menu-bar copy says on standard error only what the window of a windowed
// start says there: it gets GL as that one does.
TEST_F(WindowTest, AWindowOfTheMenuBarCopyPrintsNothingTheFirstWindowDoesNot) {
  world.write_catalog(json::array());
  std::set<std::string> first;
  {
    fs::create_directories(logs / "first");
    App app({}, world.env(), logs / "first");
    ASSERT_TRUE(wait_for([&] { return !x.main_windows(app.pid()).empty(); }, 30s)) << app.err();
    ASSERT_TRUE(wait_for([&] { return page_report(world).has_value(); }, 60s)) << app.err();
    std::this_thread::sleep_for(1s);
    first = stderr_lines(app.err());
  }
  world.clear_calls();
  fs::create_directories(logs / "copy");
  App copy({"--background"}, world.env(), logs / "copy");
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(copy.running()) << copy.err();
  std::string why;
  ASSERT_TRUE(wait_for([&] { return click_tray_item(copy.pid(), "Open Zarn Suite", why); }, 30s))
      << why << "\n" << copy.err();
  ASSERT_TRUE(wait_for([&] { return !x.main_windows(copy.pid()).empty(); }, 30s)) << copy.err();
  ASSERT_TRUE(wait_for([&] { return page_report(world).has_value(); }, 60s)) << copy.err();
  std::this_thread::sleep_for(1s);
  for (const std::string& line : stderr_lines(copy.err()))
    EXPECT_TRUE(first.contains(line)) << "only the copy's window prints: " << line;
}

}  // namespace

// The real pages signed in, with an issuer on loopback for a sign-in that the test finishes
// as the browser would.
class AccountKeysTest : public RealPagesTest {
 protected:
  void SetUp() override {
    RealPagesTest::SetUp();
    serve_sign_in(issuer, mutex, nonce, "thandi@example.co.za");
    issuer_serving.emplace(issuer.start());
  }

  std::map<std::string, std::optional<std::string>> env() {
    auto e = RealPagesTest::env();
    e["ZARN_ID_ISSUER"] = issuer.origin() + "/";
    return e;
  }

  bool signed_in() const { return keyring.lookup("studio.zarn.suite.zarn-id", "session").has_value(); }

  // The authorize address the launcher opened after the first `seen` calls of `open`.
  std::string authorize_opened(std::size_t seen) const {
    const auto calls = world.calls("open");
    for (std::size_t i = seen; i < calls.size(); ++i)
      if (!calls[i].empty() && calls[i].back().starts_with(issuer.origin())) return calls[i].back();
    return "";
  }

  std::string finish_sign_in(const std::string& authorize) { return finish_in_browser(issuer, authorize); }

  zt::LoopbackServer issuer{-1, true};
  std::mutex mutex;
  std::string nonce;
  std::optional<zt::LoopbackServer::Serving> issuer_serving;
};

// Where the account box's button stands, for a ring found anywhere in the window.
bool round_account_button(const Box& ring, const Box& button) {
  return ring.left <= button.cx() && button.cx() <= ring.right && std::abs(ring.cy() - button.cy()) <= 24 &&
         std::abs(ring.width() - button.width()) <= 4;
}

// Sign out and sign in by keyboard, in both themes, after a pointer press (from then on the
// engine's own rule rings no focus that a script moves): the account box's button, redrawn as
// the other one when the command or the browser finishes, keeps the focus with its ring, and
// Return then runs it.
TEST_F(AccountKeysTest, SignOutAndSignInByKeyboardKeepTheRingOnTheAccountButton) {
  App app({}, env(), logs, ZARN_APP_EXE);
  std::vector<Window> wins;
  ASSERT_TRUE(wait_for([&] { return !(wins = x.main_windows(app.pid())).empty(); }, 30s)) << app.err();
  const Window w = wins[0];
  ASSERT_TRUE(wait_for([&] {
    const Frame f = settled(x.dpy(), w);
    return ring_problem(ring_on(f, 0xffffff, kLightAccent), f.width, f.height).empty();
  }, 30s)) << "the first-run guide did not open\n" << app.err();
  x.press(w, XK_Escape);

  // With nothing focused, the ninth Tab reaches the account box's Sign out (the search button
  // and the seven sections come first).
  for (int i = 0; i < 8; ++i) x.press(w, XK_Tab);
  const Frame on_last_section = settled(x.dpy(), w);
  x.press(w, XK_Tab);
  Box button;
  // Settled pictures until the ring stands whole: on a busy machine a picture may catch the
  // move half drawn.
  Frame moved = settled_after(x.dpy(), w, on_last_section);
  ASSERT_EQ(settles_to(x.dpy(), w, moved,
                       [&](const Frame& f) { return ring_moved(f, on_last_section, kLightAccent, button); }),
            "")
      << "Tab to the account button";

  // The ring on the account box's button, in a frame drawn after the change shows there.
  auto ring_on_button = [&](unsigned long surface, unsigned long accent) {
    Box ring;
    return wait_for([&] {
      const Frame f = settled(x.dpy(), w);
      return ring_problem(ring_on(f, surface, accent), f.width, f.height, &ring).empty() &&
             round_account_button(ring, button);
    }, 20s);
  };
  for (const unsigned long accent : {kLightAccent, kDarkAccent}) {
    const bool light = accent == kLightAccent;
    const std::string theme = light ? "light" : "dark";
    SCOPED_TRACE(theme);
    const unsigned long surface = light ? 0xffffff : 0x1a1a1f;
    // A pointer press that moves the focus to the theme already chosen (Light follows the
    // account button, Dark comes next; found by keyboard first), then back to the account
    // button by keyboard.
    const int away = light ? 1 : 2;
    const Frame from = settled(x.dpy(), w);
    for (int i = 0; i < away; ++i) x.press(w, XK_Tab);
    Box choice;
    Frame at_choice = settled_after(x.dpy(), w, from);
    ASSERT_EQ(settles_to(x.dpy(), w, at_choice, [&](const Frame& f) { return ring_moved(f, from, accent, choice); }), "")
        << "Tab to the theme buttons";
    for (int i = 0; i < away; ++i) x.press(w, XK_Tab, false, true);
    ASSERT_TRUE(ring_on_button(surface, accent)) << "Shift+Tab back to the account button";
    x.click(w, choice.cx(), choice.cy());
    settled(x.dpy(), w);
    for (int i = 0; i < away; ++i) x.press(w, XK_Tab, false, true);
    ASSERT_TRUE(ring_on_button(surface, accent)) << "no ring on the account button before Return\n" << app.err();

    for (int step = 0; step < 3; ++step) {
      const bool signing_out = signed_in();
      const std::size_t seen = world.calls("open").size();
      x.press(w, XK_Return);
      std::string authorize;
      if (signing_out) {
        ASSERT_TRUE(wait_for([&] { return !signed_in(); }, 20s)) << "Return did not sign out\n" << app.err();
      } else {
        ASSERT_TRUE(wait_for([&] { return !(authorize = authorize_opened(seen)).empty(); }, 20s))
            << "Return did not start the sign-in\n" << app.err();
        // The browser takes the keyboard meanwhile, and the user comes back once it is done.
        XSetInputFocus(x.dpy(), PointerRoot, RevertToPointerRoot, CurrentTime);
        XSync(x.dpy(), False);
        ASSERT_EQ(finish_sign_in(authorize), "") << app.err();
        ASSERT_TRUE(wait_for([&] { return signed_in(); }, 20s)) << app.err();
        XSetInputFocus(x.dpy(), w, RevertToParent, CurrentTime);
        XSync(x.dpy(), False);
      }
      EXPECT_TRUE(ring_on_button(surface, accent))
          << "no ring on the account button after " << (signing_out ? "signing out" : "signing in") << "\n" << app.err();
      screenshot("account-keys-" + theme + "-" + std::to_string(step) + ".png");
    }
    if (!light) {
      x.press(w, XK_Return);
      EXPECT_TRUE(wait_for([&] { return !signed_in(); }, 20s)) << "Return did not sign out\n" << app.err();
    } else {
      // Signed out now: the dark theme from the palette, whose closing gives the focus back.
      ASSERT_TRUE(from_palette(x, w, "dark", [&] { return patch_of(grab(x.dpy(), w), 0x1a1a1f).width() > 150; }))
          << "the dark theme did not come";
    }
  }
}


// The kit's Settings page draws its ring opaque, 2 px of the accent (white inside the chosen
// appearance): the pixels that show it in `now` over `plain`, a frame without any ring.
std::string settings_ring(const Frame& now, const Frame& plain, unsigned long accent, Box& box) {
  std::vector<char> mark(now.px.size(), 0);
  if (now.width == plain.width && now.height == plain.height)
    for (std::size_t i = 0; i < now.px.size(); ++i)
      mark[i] = now.px[i] != plain.px[i] &&
                (near(now.px[i], accent, 10) || (near(now.px[i], 0xffffff, 10) && near(plain.px[i], accent, 10)));
  return ring_problem(mark, now.width, now.height, &box);
}

// Tab and Shift+Tab go round the Settings window's eight controls in both appearances after a
// pointer press, each stop with its ring, from Copy straight back to Check now and the other
// way; so too from a pointer press on Copy, and Return then acts on the control the ring is on.
TEST_F(WindowTest, TabGoesRoundTheSettingsWindowWithTheRingOnEveryStop) {
  if (zt::kThreadSanitized) GTEST_SKIP() << kLongWindowHangsUnderTsan;
  world.write_catalog(json::array());
  zt::write_file(kit_prefs(), R"({"autoCheck": false, "appearance": "light"})");
  App app({}, world.env(), logs, ZARN_APP_EXE);
  const std::vector<Window> settings = open_settings(app);
  ASSERT_FALSE(settings.empty()) << app.err();
  const Window s = settings[0];
  std::vector<Box> stops;  // Check now first
  for (const bool light : {true, false}) {
    const std::string theme = light ? "light" : "dark";
    SCOPED_TRACE(theme);
    const unsigned long accent = light ? 0x1f6feb : 0x5c9dff;
    const unsigned long background = light ? 0xf6f7f9 : 0x191c20;
    ASSERT_TRUE(wait_for([&] { return x.pixel(s, 4, 4) == background; }, 30s))
        << std::hex << x.pixel(s, 4, 4) << "\n" << app.err();
    // A pointer press on the page's margin leaves no control focused.
    x.click(s, 4, 4);
    const Frame plain = settled(x.dpy(), s);
    // Tab (or Shift+Tab) once more; where the ring is then.
    auto step = [&](bool shift, Box& box) {
      const Frame before = settled(x.dpy(), s);
      x.press(s, XK_Tab, false, shift);
      return settings_ring(settled_after(x.dpy(), s, before), plain, accent, box);
    };
    Box box;
    ASSERT_EQ(step(false, box), "") << "the first Tab";
    if (light) stops.push_back(box);
    EXPECT_TRUE(same_place(box, stops[0])) << "the first Tab";
    for (std::size_t press = 1; press <= 8; ++press) {
      EXPECT_EQ(step(false, box), "") << "Tab " << press << " from Check now";
      if (stops.size() < 8)
        stops.push_back(box);
      else
        EXPECT_TRUE(same_place(box, stops[press % 8])) << "Tab " << press << " from Check now";
    }
    ASSERT_EQ(stops.size(), 8u);
    screenshot("kit-settings-tab-" + theme + ".png");
    for (std::size_t k = 1; k <= 8; ++k) {
      EXPECT_EQ(step(true, box), "") << "Shift+Tab " << k;
      EXPECT_TRUE(same_place(box, stops[(8 - k) % 8])) << "Shift+Tab " << k;
    }

    // A pointer press on Copy copies; Tab from there rings Check now, Shift+Tab rings Copy
    // again, and Return copies once more.
    const Box copy = stops[7];
    const std::size_t copied = world.calls("pbcopy").size();
    x.click(s, copy.cx(), copy.cy());
    ASSERT_TRUE(wait_for([&] { return world.calls("pbcopy").size() == copied + 1; }, 20s)) << app.err();
    EXPECT_EQ(step(false, box), "") << "Tab after the press on Copy";
    EXPECT_TRUE(same_place(box, stops[0])) << "Tab after the press on Copy";
    EXPECT_EQ(step(true, box), "") << "Shift+Tab back to Copy";
    EXPECT_TRUE(same_place(box, copy)) << "Shift+Tab back to Copy";
    x.press(s, XK_Return);
    EXPECT_TRUE(wait_for([&] { return world.calls("pbcopy").size() == copied + 2; }, 20s)) << "Return on Copy";

    if (light) {
      // Dark, two stops back from Copy, by keyboard.
      for (int i = 0; i < 2; ++i) x.press(s, XK_Tab, false, true);
      x.press(s, XK_Return);
    }
  }
}

// ---------------------------------------------------------------- the account, read from the window

// One node of the window as the accessibility bus shows it (see tests/probe/page_text_probe.cpp).
struct Shown {
  int depth = 0;
  std::string role, name, text;
  int x = 0, y = 0, width = 0, height = 0;
  bool showing = false, focused = false;
  int cx() const { return x + width / 2; }
  int cy() const { return y + height / 2; }
};

std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto tab = line.find('\t', start);
    out.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return out;
    start = tab + 1;
  }
}

// A probe on the accessibility bus of one session, kept for a test: every reading goes over its
// one connection.
class Probe {
 public:
  explicit Probe(const std::map<std::string, std::optional<std::string>>& bus) {
    std::signal(SIGPIPE, SIG_IGN);  // a probe that has gone fails the write instead
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> envs = {"PATH=/usr/bin:/bin"};
    for (const auto& [k, v] : bus)
      if (v) envs.push_back(k + "=" + *v);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      int null = ::open("/dev/null", O_WRONLY);
      dup2(null, 2);
      std::vector<char*> e;
      for (auto& v : envs) e.push_back(v.data());
      e.push_back(nullptr);
      char* argv[] = {const_cast<char*>(ZARN_PAGE_TEXT_PROBE), nullptr};
      execve(argv[0], argv, e.data());
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    (void)answer();  // the bus answers
  }
  ~Probe() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The lines of one reading of the process's windows; none when the probe has gone or stalls.
  std::vector<std::string> read(pid_t pid) {
    std::vector<std::string> lines;
    const std::string ask = std::to_string(pid) + "\n";
    if (from_ < 0 || ::write(to_, ask.data(), ask.size()) != static_cast<ssize_t>(ask.size())) return {};
    return answer();
  }

 private:
  // The lines up to the next ".".
  std::vector<std::string> answer() {
    std::vector<std::string> lines;
    for (;;) {
      const auto eol = buffer_.find('\n');
      if (eol != std::string::npos) {
        std::string line = buffer_.substr(0, eol);
        buffer_.erase(0, eol + 1);
        if (line == ".") return lines;
        lines.push_back(std::move(line));
        continue;
      }
      pollfd p{from_, POLLIN, 0};
      char chunk[65536];
      const ssize_t n = ::poll(&p, 1, 60000 * zt::kGuardScale) == 1 ? ::read(from_, chunk, sizeof chunk) : 0;
      if (n <= 0) {  // gone or stalled: no more readings
        ::close(from_);
        from_ = -1;
        return {};
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

// The nodes of a process's windows that are showing.
std::vector<Shown> shown_nodes(Probe& probe, pid_t pid) {
  std::vector<Shown> out;
  // A page's nodes stand in the web view's own coordinates: the view lies below the menu bar,
  // at the foot of its window.
  int frame_height = 0, page_depth = -1, page_top = 0;
  for (const auto& line : probe.read(pid)) {
    const auto f = split_tabs(line);
    if (f.size() != 6) continue;
    Shown n;
    n.depth = std::stoi(f[0]);
    n.role = f[1], n.name = f[2], n.text = f[3];
    std::sscanf(f[4].c_str(), "%d,%d,%d,%d", &n.x, &n.y, &n.width, &n.height);
    n.showing = f[5].find('s') != std::string::npos;
    n.focused = f[5].find('f') != std::string::npos;
    if (n.role == "frame") frame_height = n.height, page_depth = -1;
    if (page_depth >= 0 && n.depth <= page_depth) page_depth = -1;
    if (page_depth >= 0) n.y += page_top;
    if (n.role == "document web") page_depth = n.depth, page_top = frame_height - n.height;
    if (n.showing) out.push_back(std::move(n));
  }
  return out;
}

// The first node of that role (any, when empty) whose name or text is `label`.
std::optional<Shown> find_shown(const std::vector<Shown>& nodes, const std::string& role, const std::string& label) {
  for (const auto& n : nodes)
    if ((role.empty() || n.role == role) && (n.name == label || n.text == label)) return n;
  return std::nullopt;
}

// Every label of the nodes, one a line, for a failure's message.
std::string labels_of(const std::vector<Shown>& nodes) {
  std::string out;
  for (const auto& n : nodes)
    if (!n.name.empty() || !n.text.empty())
      out += "  [" + n.role + "] " + (n.name.empty() ? n.text : n.name) + " @" + std::to_string(n.x) + "," + std::to_string(n.y) + " " + std::to_string(n.width) + "x" + std::to_string(n.height) + "\n";
  return out;
}

// The real pages signed in on a loopback issuer whose token endpoint refreshes on request and
// refuses once told to, an allowance on the stand-in gateway, and a learning service whose
// connections answer makes Mirano → Zarn LMS "Connected". The window is read and pressed
// through what the accessibility bus shows of it.
class AccountWindowTest : public RealPagesTest {
 protected:
  void SetUp() override {
    RealPagesTest::SetUp();
    // An earlier window's accessibility bus (gone with its session) is not this window's.
    XDeleteProperty(x.dpy(), DefaultRootWindow(x.dpy()), XInternAtom(x.dpy(), "AT_SPI_BUS", False));
    XSync(x.dpy(), False);
    serve_authorize(issuer, mutex, nonce);
    issuer.raw().Post("/api/auth/oauth2/token", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      if (req.get_param_value("grant_type") == "refresh_token") {
        if (refuse) {
          ++refused;
          res.status = 400;
          res.set_content(R"({"error":"invalid_grant"})", "application/json");
          return;
        }
        // Due again at once: every use of the session asks for a new access token.
        res.set_content(R"({"access_token":"at-next","expires_in":0})", "application/json");
        return;
      }
      res.set_content(sign_in_token_reply(nonce, "thandi@example.co.za"), "application/json");
    });
    issuer_serving.emplace(issuer.start());
    // The accessibility bus of the window's session, up before the window registers with it.
    probe.emplace(keyring.env());
    goals.raw().Get("/api/connect/status", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"connections":[{"client":"mirano","status":"active"}]})", "application/json");
    });
    goals_serving.emplace(goals.start());

    // Mirano and Tarnê in the catalog, so that their pair is the customer's to see.
    json entries = json::array({zt::download_entry("booker", "Booker", tar_target(storefront.origin() + "/dl/App.tar.gz", "x"))});
    for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{{"mirano", "Mirano"}, {"tarne", "Tarn\u00ea"}})
      entries.push_back(zt::download_entry(id, name, tar_target(storefront.origin() + "/dl/" + id + ".tar.gz", "x")));
    world.write_catalog(entries);
  }

  // Signed in with an access token that is due: the first use refreshes it.
  void store_due_session() {
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    const json claims = {{"email", "thandi@example.co.za"}, {"name", "Thandi"}, {"exp", now + 3600}};
    keyring.store("studio.zarn.suite.zarn-id", "session",
                  auth::stored_form({"eyJhbGciOiJub25lIn0." + b64url(claims.dump()) + ".sig", "rt", now + 3600, "at", now}));
  }

  std::map<std::string, std::optional<std::string>> env() {
    auto e = RealPagesTest::env();
    e["ZARN_ID_ISSUER"] = issuer.origin() + "/";
    return e;
  }

  std::vector<Shown> shown(const App& app) { return shown_nodes(*probe, app.pid()); }

  // Waits until `pred` holds of what the window shows; `last` keeps the last reading.
  bool shows(const App& app, const std::function<bool(const std::vector<Shown>&)>& pred, std::vector<Shown>& last,
             std::chrono::milliseconds guard = 30s) {
    return wait_for([&] { return pred(last = shown(app)); }, guard);
  }

  // A pointer press on the node labelled so, found when it shows; false when it never does.
  bool press(const App& app, Window w, const std::string& role, const std::string& label) {
    std::vector<Shown> last;
    std::optional<Shown> node;
    if (!shows(app, [&](const auto& nodes) { return (node = find_shown(nodes, role, label)).has_value(); }, last)) {
      ADD_FAILURE() << "no " << role << " \"" << label << "\" shows:\n" << labels_of(last);
      return false;
    }
    x.click(w, node->cx(), node->cy());
    return true;
  }

  bool signed_in() const {
    const auto item = keyring.lookup("studio.zarn.suite.zarn-id", "session");
    return item && auth::parse_stored(*item).has_value();
  }

  // The addresses of the issuer's authorize page that the launcher opened, in order.
  std::vector<std::string> authorize_opened() const {
    std::vector<std::string> out;
    for (const auto& call : world.calls("open"))
      if (!call.empty() && call.back().starts_with(issuer.origin())) out.push_back(call.back());
    return out;
  }

  std::string finish_sign_in(const std::string& authorize) { return finish_in_browser(issuer, authorize); }

  // Starts the window and waits until its page shows on the accessibility bus. A busy machine
  // may leave a web view's first registration with the bus unanswered, and then its page never
  // shows there: such a window is started once more.
  Window start_window(std::optional<App>& app) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      app.reset();
      app.emplace(std::vector<std::string>{}, env(), logs, ZARN_APP_EXE);
      std::vector<Window> wins;
      if (!wait_for([&] { return !(wins = x.main_windows(app->pid())).empty(); }, 30s)) continue;
      std::vector<Shown> last;
      if (shows(*app, [](const auto& n) { return find_shown(n, "push button", "Show the guide") || find_shown(n, "push button", "Skip for now"); }, last))
        return wins[0];
    }
    ADD_FAILURE() << "the window's page never showed on the accessibility bus\n" << (app ? app->err() : "");
    return 0;
  }

  // The first-run guide closed, when it opened.
  void past_the_guide(App& app, Window w) {
    std::vector<Shown> last;
    if (!find_shown(shown(app), "push button", "Skip for now")) return;
    x.press(w, XK_Escape);
    EXPECT_TRUE(shows(app, [](const auto& n) { return !find_shown(n, "push button", "Skip for now"); }, last))
        << "the guide did not close:\n" << labels_of(last);
  }

  zt::LoopbackServer issuer{-1, true};
  zt::LoopbackServer goals{ZARN_TEST_PORT + 1};  // the goals service of the test build
  std::mutex mutex;
  std::string nonce;
  bool refuse = false;  // under mutex
  int refused = 0;      // under mutex
  std::optional<zt::LoopbackServer::Serving> issuer_serving, goals_serving;
  std::optional<Probe> probe;
};

// Connections drawn from a good answer, the AI allowance on screen, then the token endpoint
// refuses the refresh that the toolbar's refresh of that page asks for (400 invalid_grant):
// with no further press, the rail card, Home, the guide's first step and Connections all show
// the account signed out, and Connections' "Sign in again" signs in once more.
TEST_F(AccountWindowTest, ARefusedRefreshSignsEveryAccountBoundViewOut) {
  store_due_session();
  std::optional<App> started;
  const Window w = start_window(started);
  ASSERT_NE(w, 0u);
  App& app = *started;
  past_the_guide(app, w);
  std::vector<Shown> now;
  ASSERT_TRUE(shows(app, [](const auto& n) { return find_shown(n, "push button", "Sign out") && find_shown(n, "push button", "AI allowance"); }, now))
      << "not signed in with the allowance:\n" << labels_of(now) << app.err();

  ASSERT_TRUE(from_palette(x, w, "connections", [&] { return find_shown(shown(app), "", "Mirano \u2192 Tarn\u00ea").has_value(); }))
      << "no connections:\n" << labels_of(shown(app));
  EXPECT_TRUE(find_shown(shown(app), "", "Connected")) << labels_of(shown(app));
  ASSERT_TRUE(from_palette(x, w, "allowance", [&] { return find_shown(shown(app), "heading", "Your AI allowance").has_value(); }))
      << "no allowance page:\n" << labels_of(shown(app));

  {
    std::lock_guard lock(mutex);
    refuse = true;
  }
  const auto was_refused = [&] {
    std::lock_guard lock(mutex);
    return refused > 0;
  };
  // The page reads the allowance again on a refresh at most every 2 s: pressed until it does.
  for (int attempt = 0; attempt < 5 && !was_refused(); ++attempt) {
    ASSERT_TRUE(press(app, w, "push button", "Check for updates"));
    wait_for(was_refused, 10s);
  }
  ASSERT_TRUE(was_refused()) << app.err();
  EXPECT_TRUE(wait_for([&] { return !signed_in(); }, 20s)) << "the session stayed stored";

  // At once, with nothing pressed: the rail, Home and its stage.
  const bool out = shows(app, [](const auto& n) {
    return find_shown(n, "", "Not signed in") && find_shown(n, "push button", "Sign in with Zarn ID") &&
           !find_shown(n, "push button", "Sign out") && !find_shown(n, "push button", "AI allowance") &&
           !find_shown(n, "push button", "See your connections") && find_shown(n, "heading", "Home");
  }, now, 20s);
  EXPECT_TRUE(out) << "the window still shows the ended session:\n" << labels_of(now);
  screenshot("account-session-ended.png");

  // Connections: no cached pairs of the ended account.
  ASSERT_TRUE(from_palette(x, w, "connections", [&] { return find_shown(shown(app), "", "Sign in with Zarn ID to see this.").has_value(); }))
      << "Connections does not ask to sign in:\n" << labels_of(shown(app));
  now = shown(app);
  EXPECT_FALSE(find_shown(now, "", "Mirano \u2192 Tarn\u00ea")) << labels_of(now);
  EXPECT_FALSE(find_shown(now, "", "Connected")) << labels_of(now);

  // The guide's first step is open again.
  ASSERT_TRUE(from_palette(x, w, "guide", [&] { return find_shown(shown(app), "", "One account for every Zarn app.").has_value(); }))
      << "no guide:\n" << labels_of(shown(app));
  now = shown(app);
  EXPECT_TRUE(find_shown(now, "push button", "Sign in with Zarn ID")) << labels_of(now);
  EXPECT_FALSE(find_shown(now, "", "Signed in with Zarn ID")) << labels_of(now);
  x.press(w, XK_Escape);
  ASSERT_TRUE(shows(app, [](const auto& n) { return !find_shown(n, "push button", "Skip for now"); }, now)) << labels_of(now);

  // "Sign in again" signs in: the rail and Connections follow.
  const std::size_t opened = authorize_opened().size();
  ASSERT_TRUE(press(app, w, "push button", "Sign in again"));
  std::vector<std::string> opens;
  ASSERT_TRUE(wait_for([&] { return (opens = authorize_opened()).size() > opened; }, 20s)) << app.err();
  ASSERT_EQ(finish_sign_in(opens.back()), "") << app.err();
  EXPECT_TRUE(wait_for([&] { return signed_in(); }, 20s)) << app.err();
  EXPECT_TRUE(shows(app, [](const auto& n) {
    return find_shown(n, "", "Thandi") && find_shown(n, "push button", "Sign out") && find_shown(n, "", "Mirano \u2192 Tarn\u00ea");
  }, now, 20s)) << "not signed in again:\n" << labels_of(now);
}

// A sign-in left waiting in the browser: a press on the guide's "Sign in with Zarn ID", then on
// the rail's button (which says it opens the page again), each opens the browser once more at
// the same address, and finishing there signs the window in.
TEST_F(AccountWindowTest, APendingSignInOpensAgainFromEverySignInControl) {
  keyring.store("studio.zarn.suite.zarn-id", "session", "signed out");  // reads as no session
  std::optional<App> started;
  const Window w = start_window(started);
  ASSERT_NE(w, 0u);
  App& app = *started;
  std::vector<Shown> now;
  // The guide at its first step (the first-run one, else from the toolbar); the rest of the
  // window is inert behind it, and out of the accessibility tree.
  ASSERT_TRUE(shows(app, [&](const auto& n) {
    if (find_shown(n, "", "One account for every Zarn app.")) return true;
    if (const auto help = find_shown(n, "push button", "Show the guide")) x.click(w, help->cx(), help->cy());
    return false;
  }, now)) << "no guide:\n" << labels_of(now) << app.err();

  // The guide's sign-in button: the browser opens.
  const auto guide_button = [&] {
    for (const auto& n : shown(app))
      if (n.role == "push button" && n.name.starts_with("Sign in with Zarn ID")) return std::optional<Shown>(n);
    return std::optional<Shown>();
  };
  std::optional<Shown> in_guide;
  ASSERT_TRUE(wait_for([&] { return (in_guide = guide_button()).has_value(); }, 20s)) << labels_of(shown(app));
  x.click(w, in_guide->cx(), in_guide->cy());
  std::vector<std::string> opens;
  ASSERT_TRUE(wait_for([&] { return (opens = authorize_opened()).size() == 1; }, 20s))
      << "at " << in_guide->cx() << "," << in_guide->cy() << "\n" << labels_of(shown(app)) << app.err();
  const std::string pending = opens[0];

  // Again from the guide, then from the rail, whose button now says what it does.
  ASSERT_TRUE(wait_for([&] { return (in_guide = guide_button()).has_value(); }, 20s)) << labels_of(shown(app));
  x.click(w, in_guide->cx(), in_guide->cy());
  ASSERT_TRUE(wait_for([&] { return (opens = authorize_opened()).size() == 2; }, 20s))
      << "the guide's button did nothing while the sign-in waits\n" << app.err();
  x.press(w, XK_Escape);
  ASSERT_TRUE(shows(app, [](const auto& n) { return find_shown(n, "", "Finish signing in in your browser\u2026").has_value(); }, now))
      << labels_of(now);
  ASSERT_TRUE(press(app, w, "push button", "Open sign-in page again"));
  ASSERT_TRUE(wait_for([&] { return (opens = authorize_opened()).size() == 3; }, 20s))
      << "the rail's button did nothing while the sign-in waits\n" << app.err();
  for (const auto& address : opens) EXPECT_EQ(address, pending);

  ASSERT_EQ(finish_sign_in(pending), "") << app.err();
  EXPECT_TRUE(wait_for([&] { return signed_in(); }, 20s)) << app.err();
  EXPECT_TRUE(shows(app, [](const auto& n) { return find_shown(n, "", "Thandi") && find_shown(n, "push button", "Sign out"); }, now, 20s))
      << "not signed in:\n" << labels_of(now);
  EXPECT_EQ(authorize_opened().size(), 3u);
}

// The real pages with the probe (fixtures/window-probe): three apps on this Mac, two of them
// with an update (one updating itself, with a long name), signed in.
class ProbedPagesTest : public RealPagesTest {
 protected:
  void SetUp() override {
    RealPagesTest::SetUp();
    const std::string tar = app_tar();
    auto app = [&](const std::string& id, const std::string& name, const std::string& version) {
      json e = zt::download_entry(id, name, tar_target(storefront.origin() + "/dl/" + id + ".tar.gz", tar), version);
      e["release"]["pub_date"] = "2026-11-03";
      e["blurb"] = name + " for small teams.";
      zt::BundleSpec spec;
      spec.name = name;
      spec.bundle_id = "studio.zarn.test." + id;
      spec.version = "1.2";
      spec.build = "20";
      spec.quarantined = false;
      zt::make_bundle(world.applications(), spec);
      return e;
    };
    json mirano = app("mirano", "Mirano", "1.4");
    mirano["release"]["notes"] = "Faster start-up.";
    mirano["whats_new"] = {{"version", "1.4"}, {"items", {"Summaries in Afrikaans", "A new share sheet"}}};
    json pilot = app("pilot", "Pilot Flight Planner for Long Haul Operations Teams", "1.4");
    pilot["release"]["notes"] = "Charts for the southern routes, and a faster briefing view.";
    pilot["update"] = {{"channel", "self"}, {"handoff", "open"}, {"feed", "updater"}, {"slug", "pilot"},
                       {"feed_url", storefront.origin() + "/feeds/pilot.json"}};
    world.write_catalog(json::array({mirano, pilot, app("ledger", "Ledger", "1.2")}));
  }

  // The probe's reports of a kind, oldest first.
  std::vector<json> reports(const std::string& kind) const { return page_reports(world, kind); }
  json latest(const std::string& kind) const {
    auto all = reports(kind);
    return all.empty() ? json::object() : all.back();
  }
  // The view the latest layout report names ("updates", "home-view", "app ID").
  std::string view_shown() const {
    const json l = latest("layout");
    return l.contains("view") && l["view"].is_string() ? l["view"].get<std::string>() : "";
  }
  // The first focus report after the first `seen` ones that names another target than
  // `from`, once it came: a redraw gives focus again to the control that had it, and tells.
  std::optional<json> focus_after(std::size_t seen, const std::string& from = "") const {
    std::optional<json> got;
    wait_for([&] {
      auto all = reports("focus");
      for (std::size_t i = seen; i < all.size() && !got; ++i)
        if (all[i].value("to", "") != from) got = all[i];
      return got.has_value();
    }, 20s);
    return got;
  }
  std::string focused() const { return latest("focus").value("to", ""); }

  // The main window of a first start, its first-run guide open (the probe saw its focus).
  Window start(App& app) {
    std::vector<Window> wins;
    if (!wait_for([&] { return !(wins = x.main_windows(app.pid())).empty(); }, 30s)) return 0;
    if (!wait_for([&] { return !reports("focus").empty(); }, 60s)) return 0;
    return wins[0];
  }
};

// At the window's minimum size the Updates page, Home and an app page lay out whole, as the
// real web view draws them: no two controls or texts over each other, nothing cut off without its full text
// in a title, no text squeezed to one word a line.
TEST_F(ProbedPagesTest, TheUpdatesPageHomeAndAnAppPageLayOutWholeAtTheSmallestSize) {
  App app({}, env(), logs, ZARN_PROBE_EXE);
  const Window w = start(app);
  ASSERT_NE(w, 0u) << "no window with its first-run guide\n" << app.err();
  x.press(w, XK_Escape);
  XResizeWindow(x.dpy(), w, 393, 520);
  XSync(x.dpy(), False);
  for (const auto& [query, view] : std::vector<std::pair<std::string, std::string>>{
           {"updates", "updates"}, {"home", "home-view"}, {"pilot", "app pilot"}}) {
    SCOPED_TRACE(view);
    ASSERT_TRUE(from_palette(x, w, query, [&] { return view_shown() == view; }))
        << latest("layout") << "\n" << app.err();
    const bool whole = wait_for([&] {
      const json l = latest("layout");
      return l.value("width", 0) == 393 && view_shown() == view && l["problems"] == json::array();
    }, 20s);
    screenshot("probe-" + view + "-393.png");
    EXPECT_TRUE(whole) << latest("layout").dump(2);
  }
}

// In the first-run guide a tile's Open shows "Done" for a while after its launch: Tab then
// goes on to the next tile's Open, as it does once "Done" has gone.
TEST_F(ProbedPagesTest, TabDuringATilesDoneMovesToTheNextTile) {
  App app({}, env(), logs, ZARN_PROBE_EXE);
  const Window w = start(app);
  ASSERT_NE(w, 0u) << "no window with its first-run guide\n" << app.err();
  // Signed in, the first step's primary button is Continue: on to the apps, whose own
  // Continue then has focus.
  std::size_t seen = reports("focus").size();
  x.press(w, XK_Return);
  ASSERT_TRUE(wait_for([&] { return reports("focus").size() > seen && focused() == "button Continue"; }, 20s))
      << "Continue did not move on\n" << app.err();
  // The tiles' Open buttons in their order, by Tab from there.
  std::vector<std::string> tiles;
  for (int press = 0; press < 12 && tiles.size() < 3; ++press) {
    const std::string from = focused();
    seen = reports("focus").size();
    x.press(w, XK_Tab);
    const auto got = focus_after(seen, from);
    ASSERT_TRUE(got) << "Tab " << press + 1 << " moved no focus\n" << app.err();
    const std::string to = (*got)["to"];
    if (to.ends_with(" open") && std::find(tiles.begin(), tiles.end(), to) == tiles.end()) tiles.push_back(to);
  }
  ASSERT_EQ(tiles.size(), 3u) << "the apps step lacks its three tiles";
  // Back on the second tile.
  x.press(w, XK_Tab, false, true);
  ASSERT_TRUE(wait_for([&] { return focused() == tiles[1]; }, 20s)) << focused();

  // "Done" lasts 2.5 s: a Tab that came after it is tried again.
  bool during = false;
  for (int attempt = 0; attempt < 3 && !during; ++attempt) {
    const std::size_t launches = world.calls("open").size();
    x.press(w, XK_Return);
    ASSERT_TRUE(wait_for([&] {
      const json d = latest("done");
      return d.is_object() && d["done"] == json::array({tiles[1]});
    }, 20s)) << "the launch showed no \"Done\"\n" << app.err();
    ASSERT_GT(world.calls("open").size(), launches);
    seen = reports("focus").size();
    x.press(w, XK_Tab);
    const auto got = focus_after(seen, tiles[1]);
    ASSERT_TRUE(got) << "Tab during \"Done\" moved no focus\n" << app.err();
    during = (*got)["done"] == json::array({tiles[1]});
    if (during) {
      EXPECT_EQ((*got)["to"], tiles[2]) << "Tab during \"Done\" went elsewhere";
      screenshot("probe-tab-during-done.png");
      break;
    }
    // Too late for "Done": back to the second tile once it has gone, and again.
    ASSERT_TRUE(wait_for([&] { return latest("done")["done"] == json::array(); }, 20s));
    x.press(w, XK_Tab, false, true);
    ASSERT_TRUE(wait_for([&] { return focused() == tiles[1]; }, 20s)) << focused();
  }
  EXPECT_TRUE(during) << "no Tab came while \"Done\" showed";
}
