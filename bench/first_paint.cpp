// Time from exec to the first frame of the main window that shows the page, against a bare
// WebKitGTK window of the same size loading the same page files from disk (same markup,
// styles and scripts, no shell around them), on one display in one run. Cold runs start
// with a fresh home folder (fresh data folder and web cache), warm runs reuse one that a
// start has filled. A frame counts as the page once the window's view area (right of the
// navigation rail, below the menu bar and toolbar) shows more than a handful of colours: the
// loading view, the shelf or the error view; a blank web view or an empty window shows one.
// Needs a display: without one it runs itself again under xvfb-run and dbus-run-session.
// ZARN_BENCH_PAINT_RUNS sets the number of runs of each kind (default 5); medians are kept.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWidth = 1120;   // the main window's configured size
constexpr int kHeight = 760;
// The part of the window that holds the view (the loading view, the shelf or the error
// view): right of the navigation rail, below the menu bar and the toolbar.
constexpr int kViewLeft = 300;
constexpr int kViewTop = 120;
constexpr std::size_t kPaintedColours = 8;

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// The viewable top-level window of at least the main window's minimum width that pid owns.
Window window_of(Display* d, pid_t pid) {
  Window r, parent_w, *kids = nullptr, found = 0;
  unsigned n = 0;
  static const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  if (!XQueryTree(d, DefaultRootWindow(d), &r, &parent_w, &kids, &n)) return 0;
  for (unsigned i = 0; i < n && !found; ++i) {
    XWindowAttributes wa;
    if (!XGetWindowAttributes(d, kids[i], &wa) || wa.map_state != IsViewable || wa.width < 393) continue;
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, kids[i], pid_atom, 0, 1, False, AnyPropertyType, &type, &format, &items, &after,
                           &data) == Success && data && items == 1 &&
        static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid)
      found = kids[i];
    if (data) XFree(data);
  }
  if (kids) XFree(kids);
  return found;
}

// Whether the view's part of the window shows more than a handful of colours.
bool painted(Display* d, Window w) {
  XWindowAttributes wa;
  if (!XGetWindowAttributes(d, w, &wa) || wa.map_state != IsViewable || wa.width <= kViewLeft ||
      wa.height <= kViewTop)
    return false;
  XImage* img = XGetImage(d, w, kViewLeft, kViewTop, static_cast<unsigned>(wa.width - kViewLeft),
                          static_cast<unsigned>(wa.height - kViewTop), AllPlanes, ZPixmap);
  if (!img) return false;
  std::unordered_set<unsigned long> colours;
  for (int y = 0; y < img->height && colours.size() <= kPaintedColours; y += 4)
    for (int x = 0; x < img->width && colours.size() <= kPaintedColours; x += 4)
      colours.insert(XGetPixel(img, x, y));
  XDestroyImage(img);
  return colours.size() > kPaintedColours;
}

struct Start {
  double frame_s = 0;  // the window is on screen
  double paint_s = 0;  // it shows the page
};

// Starts argv with HOME set to home and returns when its window shows the page; the
// process group is ended before returning.
std::optional<Start> measure(Display* d, const fs::path& home, const std::vector<std::string>& argv,
                             const std::string& what) {
  const auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    setenv("HOME", home.c_str(), 1);
    for (const char* v : {"XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"}) unsetenv(v);
    setenv("ZARN_LIBRARY_NO_LIVE", "", 1);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  setpgid(pid, pid);
  const pid_t group = pid;
  auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
  std::optional<Start> out;
  Start s;
  Window w = 0;
  while (seconds() < 60) {
    if (!w && (w = window_of(d, pid)) != 0) s.frame_s = seconds();
    if (w && painted(d, w)) {
      s.paint_s = seconds();
      out = s;
      break;
    }
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  kill(-group, SIGTERM);
  if (pid > 0) {
    for (int i = 0; i < 100 && waitpid(pid, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(20ms);
    kill(-group, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  // The web processes of the group end with their owner; give them a moment.
  for (int i = 0; i < 100 && kill(-group, 0) == 0; ++i) std::this_thread::sleep_for(20ms);
  if (out)
    std::fprintf(stderr, "%s: window %.3f s, page %.3f s\n", what.c_str(), out->frame_s, out->paint_s);
  else
    std::fprintf(stderr, "%s: %s\n", what.c_str(), w ? "the window never showed the page" : "no window");
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_FirstPaint(benchmark::State& state) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    state.SkipWithError("no display");
    return;
  }
  XSetErrorHandler(ignore_x_errors);
  int runs = 5;
  if (const char* r = std::getenv("ZARN_BENCH_PAINT_RUNS")) runs = std::max(1, std::atoi(r));
  const fs::path base = fs::temp_directory_path() / ("zarn-bench-paint-" + std::to_string(getpid()));
  const std::vector<std::string> launcher{ZARN_APP_EXE};
  const std::vector<std::string> bare{ZARN_BARE_VIEW, std::to_string(kWidth), std::to_string(kHeight),
                                      "file://" + fs::path(ZARN_PAGES_DIR "/index.html").string()};
  struct Kind {
    const char* name;
    const std::vector<std::string>* argv;
    fs::path warm_home;
    std::vector<double> cold_frame, cold, warm_frame, warm;
  };
  std::vector<Kind> kinds{{"launcher", &launcher, base / "warm-launcher", {}, {}, {}, {}},
                          {"bare", &bare, base / "warm-bare", {}, {}, {}, {}}};
  bool failed = false;
  for (auto _ : state) {
    // A first start fills each warm home; it is not counted.
    for (auto& k : kinds) {
      fs::create_directories(k.warm_home);
      if (!measure(d, k.warm_home, *k.argv, std::string(k.name) + " first start")) failed = true;
    }
    // Alternating, so that drift of the machine falls on both alike.
    for (int i = 0; i < runs && !failed; ++i)
      for (auto& k : kinds) {
        const fs::path home = base / ("cold-" + std::string(k.name) + "-" + std::to_string(i));
        fs::create_directories(home);
        auto cold = measure(d, home, *k.argv, std::string(k.name) + " cold");
        std::error_code ec;
        fs::remove_all(home, ec);
        auto warm = measure(d, k.warm_home, *k.argv, std::string(k.name) + " warm");
        if (!cold || !warm) {
          failed = true;
          break;
        }
        k.cold_frame.push_back(cold->frame_s);
        k.cold.push_back(cold->paint_s);
        k.warm_frame.push_back(warm->frame_s);
        k.warm.push_back(warm->paint_s);
      }
  }
  XCloseDisplay(d);
  std::error_code ec;
  fs::remove_all(base, ec);
  if (failed) {
    state.SkipWithError("a window did not show its page within 60 s");
    return;
  }
  for (const auto& k : kinds) {
    const std::string n = k.name;
    state.counters[n + "_cold_frame_s"] = median(k.cold_frame);
    state.counters[n + "_cold_paint_s"] = median(k.cold);
    state.counters[n + "_warm_frame_s"] = median(k.warm_frame);
    state.counters[n + "_warm_paint_s"] = median(k.warm);
  }
  const double cold = median(kinds[0].cold) / median(kinds[1].cold);
  const double warm = median(kinds[0].warm) / median(kinds[1].warm);
  state.counters["ratio_cold"] = cold;
  state.counters["ratio_warm"] = warm;
  state.counters["goal_met"] = cold <= 1.3 && warm <= 1.3;
  std::printf("first paint: launcher %.3f s cold, %.3f s warm; bare web view %.3f s cold, %.3f s warm; "
              "ratio %.2fx cold, %.2fx warm\n",
              median(kinds[0].cold), median(kinds[0].warm), median(kinds[1].cold), median(kinds[1].warm), cold,
              warm);
}
BENCHMARK(BM_FirstPaint)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY") && !std::getenv("ZARN_BENCH_NESTED")) {
    // The display's session (its bus, a secret store it may start) lives in a home of its own.
    std::string self = fs::read_symlink("/proc/self/exe");
    std::string session_home = (fs::temp_directory_path() / "zarn-bench-paint-session-XXXXXX").string();
    if (!mkdtemp(session_home.data())) {
      perror("mkdtemp");
      return 1;
    }
    pid_t pid = fork();
    if (pid == 0) {
      setenv("ZARN_BENCH_NESTED", "1", 1);
      setenv("HOME", session_home.c_str(), 1);
      std::vector<char*> args{const_cast<char*>("xvfb-run"), const_cast<char*>("-a"), const_cast<char*>("-s"),
                              const_cast<char*>("-screen 0 1600x1000x24"), const_cast<char*>("dbus-run-session"),
                              const_cast<char*>("--")};
      args.push_back(self.data());
      for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
      args.push_back(nullptr);
      execvp("xvfb-run", args.data());
      perror("xvfb-run");
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::error_code ec;
    fs::remove_all(session_home, ec);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
