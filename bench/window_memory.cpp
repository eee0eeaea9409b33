// Resident memory of the windowed process (with its web processes) and of the menu-bar
// copy it relaunches when its window closes, each with all child processes, and of a copy
// started directly with "--background" in a fresh home folder. The menu-bar copy's goal is
// under 40 MiB resident. Needs a display: without one it runs itself again under xvfb-run
// and dbus-run-session.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Splits /proc/<pid>/cmdline at its NUL bytes into the argument list. A piece is stored only when
// its NUL is reached, so a last piece without one is dropped. A process that has ended gives an
// empty list.
std::vector<std::string> cmdline(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), {});
  std::vector<std::string> out;
  std::string cur;
  for (char c : all) {
    if (c) {
      cur += c;
    } else {
      out.push_back(cur);
      cur.clear();
    }
  }
  return out;
}

// The second field of /proc/<pid>/stat is the command name in parentheses, and that name may
// itself hold spaces or ')'. Searching from the end for ')' finds the real close, so the state
// letter and then the parent pid follow ") ". Gives -1 when the file cannot be read.
pid_t parent(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  auto at = s.rfind(')');
  if (at == std::string::npos) return -1;
  std::istringstream in(s.substr(at + 2));
  char st;
  pid_t pp = -1;
  in >> st >> pp;
  return pp;
}

// Collects the all-digit entries of /proc, which are the pids alive at the moment of the scan.
std::vector<pid_t> pids() {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    auto n = e.path().filename().string();
    if (!n.empty() && n.find_first_not_of("0123456789") == std::string::npos) out.push_back(std::stoi(n));
  }
  return out;
}

// Walks the descendants of root over a single snapshot of pids, reading each pid's parent again
// for every process taken from the work list. The cost is the snapshot size times the tree size.
// Root is always included, and a process started after the snapshot is missed.
std::vector<pid_t> tree(pid_t root) {
  std::vector<pid_t> out{root}, todo{root};
  auto all = pids();
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    for (pid_t q : all)
      if (parent(q) == p) {
        out.push_back(q);
        todo.push_back(q);
      }
  }
  return out;
}

// Returns the number after `field` on the first line that starts with it. For example, "VmRSS:
// 1234 kB" gives 1234, because std::stol skips the spaces and stops at " kB". Gives 0 when the
// file or line is missing, so a process that ends mid-count adds nothing.
long kib_field(pid_t pid, const char* file, const char* field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with(field)) return std::stol(line.substr(std::string(field).size()));
  return 0;
}

// 40 MiB expressed in KiB (40960), the bar both benchmarks hold the menu-bar copy to.
constexpr long kMenuBarGoalKiB = 40 * 1024;

struct Usage {
  long rss_kib = 0;
  long pss_kib = 0;
  int processes = 0;
  int web_processes = 0;
};

// Sums resident (VmRSS) and proportional (Pss) sizes over root and all its descendants. A process
// counts as a web process when its first argument contains "WebKit".
Usage usage(pid_t root) {
  Usage u;
  for (pid_t p : tree(root)) {
    u.rss_kib += kib_field(p, "status", "VmRSS:");
    u.pss_kib += kib_field(p, "smaps_rollup", "Pss:");
    ++u.processes;
    auto cmd = cmdline(p);
    if (!cmd.empty() && cmd[0].find("WebKit") != std::string::npos) ++u.web_processes;
  }
  return u;
}

// Finds a viewable top-level window whose _NET_WM_PID is `pid` and which is at least 393 pixels
// wide. XSync first makes the server's window list current. Returns 0 when nothing matches, which
// the caller treats as "not yet".
Window main_window(Display* d, pid_t pid) {
  Window r, parent_w, *kids = nullptr, found = 0;
  unsigned n = 0;
  Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  XSync(d, False);
  if (!XQueryTree(d, DefaultRootWindow(d), &r, &parent_w, &kids, &n)) return 0;
  for (unsigned i = 0; i < n && !found; ++i) {
    XWindowAttributes wa;
    if (!XGetWindowAttributes(d, kids[i], &wa) || wa.map_state != IsViewable) continue;
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, kids[i], pid_atom, 0, 1, False, AnyPropertyType, &type, &format, &items, &after,
                           &data) == 0 && data && items == 1 &&
        static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid && wa.width >= 393)
      found = kids[i];
    if (data) XFree(data);
  }
  if (kids) XFree(kids);
  return found;
}

// Sends a WM_PROTOCOLS client message carrying WM_DELETE_WINDOW, the request a window manager
// makes when a close button is pressed. XFlush is needed because nothing else here drains Xlib's
// output buffer.
void close_window(Display* d, Window w) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  XSendEvent(d, w, False, NoEventMask, &ev);
  XFlush(d);
}

// Polls every 100 ms until the deadline, then checks once more so that a condition met during the
// last sleep still counts. pred may have side effects, such as storing the window it found.
template <class F>
bool wait_until(F pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

// The launcher with `home` as HOME, no live feeds and the null device for its streams; `arg`
// is its one argument, or none.
pid_t start_app(const fs::path& home, const char* arg) {
  // The child's three standard streams go to /dev/null. With a null arg the execl list ends at
  // once, so the program gets no argument. The child exits with 127 if the exec fails.
  const pid_t app = fork();
  if (app == 0) {
    setenv("HOME", home.c_str(), 1);
    setenv("ZARN_LIBRARY_NO_LIVE", "", 1);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execl(ZARN_APP_EXE, ZARN_APP_EXE, arg, nullptr);
    _exit(127);
  }
  return app;
}

// Per iteration, the windowed app is measured 5 s after its window shows. Its window is then
// closed and the app reaped. The menu-bar copy is found by its exact arguments and measured 5 s
// later. Any failed step skips with an error and ends the loop.
void BM_WindowedVersusMenuBar(benchmark::State& state) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    state.SkipWithError("no display");
    return;
  }
  const fs::path home = fs::temp_directory_path() / ("zarn-bench-" + std::to_string(getpid()));
  fs::create_directories(home);
  for (auto _ : state) {
    const pid_t app = start_app(home, nullptr);
    Window w = 0;
    if (!wait_until([&] { return (w = main_window(d, app)) != 0; }, 30s)) {
      kill(app, SIGKILL);
      state.SkipWithError("the main window did not appear");
      break;
    }
    std::this_thread::sleep_for(5s);  // pages loaded, web processes settled
    const Usage windowed = usage(app);

    close_window(d, w);
    int status = 0;
    waitpid(app, &status, 0);
    pid_t copy = -1;
    wait_until([&] {
      for (pid_t p : pids()) {
        auto cmd = cmdline(p);
        // When several processes match, the last one scanned is kept.
        if (cmd.size() == 2 && cmd[0] == ZARN_APP_EXE && cmd[1] == "--background") copy = p;
      }
      return copy > 0;
    }, 10s);
    if (copy <= 0) {
      state.SkipWithError("no menu-bar copy was started");
      break;
    }
    std::this_thread::sleep_for(5s);  // past the copy's first update check, 3 s after its start
    const Usage menubar = usage(copy);
    kill(copy, SIGTERM);

    state.counters["windowed_rss_MiB"] = windowed.rss_kib / 1024.0;
    state.counters["windowed_pss_MiB"] = windowed.pss_kib / 1024.0;
    state.counters["windowed_processes"] = windowed.processes;
    state.counters["menubar_rss_MiB"] = menubar.rss_kib / 1024.0;
    state.counters["menubar_pss_MiB"] = menubar.pss_kib / 1024.0;
    state.counters["menubar_web_processes"] = menubar.web_processes;
    // Both ratios are 0 when the windowed total is 0, which avoids dividing by zero.
    state.counters["rss_ratio"] = windowed.rss_kib ? double(menubar.rss_kib) / windowed.rss_kib : 0;
    state.counters["pss_ratio"] = windowed.pss_kib ? double(menubar.pss_kib) / windowed.pss_kib : 0;
    // The goal needs three things: no web process, a menu-bar size at most a quarter of the
    // windowed one, and a size under 40 MiB. With 400 MiB windowed and 35 MiB menu-bar, 140 <= 400
    // and 35 < 40, so it is met.
    state.counters["goal_met"] = menubar.web_processes == 0 && menubar.rss_kib * 4 <= windowed.rss_kib &&
                                 menubar.rss_kib < kMenuBarGoalKiB;
  }
  XCloseDisplay(d);
  std::error_code ec;
  fs::remove_all(home, ec);
}
BENCHMARK(BM_WindowedVersusMenuBar)->Iterations(1)->Unit(benchmark::kSecond);

// The login item's start: "--background" in a fresh home folder, measured once its first
// update check (3 s after start) has run.
void BM_BackgroundStart(benchmark::State& state) {
  // Each iteration uses a fresh home folder, removed first in case an earlier run left one. After
  // 8 s, a non-zero result from waitpid with WNOHANG means the copy has already ended, so there is
  // nothing to measure.
  for (auto _ : state) {
    const fs::path home = fs::temp_directory_path() / ("zarn-bench-bg-" + std::to_string(getpid()));
    fs::remove_all(home);
    fs::create_directories(home);
    const pid_t app = start_app(home, "--background");
    std::this_thread::sleep_for(8s);
    int status = 0;
    if (waitpid(app, &status, WNOHANG) != 0) {
      state.SkipWithError("the menu-bar copy ended early");
      break;
    }
    const Usage u = usage(app);
    kill(app, SIGTERM);
    waitpid(app, &status, 0);
    std::error_code ec;
    fs::remove_all(home, ec);

    state.counters["background_rss_MiB"] = u.rss_kib / 1024.0;
    state.counters["background_pss_MiB"] = u.pss_kib / 1024.0;
    state.counters["background_web_processes"] = u.web_processes;
    state.counters["goal_met"] = u.web_processes == 0 && u.rss_kib < kMenuBarGoalKiB;
  }
}
BENCHMARK(BM_BackgroundStart)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

// Without a display, the program runs itself again with the same arguments under xvfb-run -a and
// dbus-run-session, on a 1600x1000 screen at 24-bit depth. The rerun inherits ZARN_BENCH_NESTED,
// which stops another relaunch if DISPLAY is still unset there. Returns 1 only when xvfb-run
// cannot be executed.
int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY") && !std::getenv("ZARN_BENCH_NESTED")) {
    setenv("ZARN_BENCH_NESTED", "1", 1);
    std::vector<char*> args{const_cast<char*>("xvfb-run"), const_cast<char*>("-a"), const_cast<char*>("-s"),
                            const_cast<char*>("-screen 0 1600x1000x24"), const_cast<char*>("dbus-run-session"),
                            const_cast<char*>("--")};
    std::string self = fs::read_symlink("/proc/self/exe");
    args.push_back(self.data());
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("xvfb-run", args.data());
    perror("xvfb-run");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
