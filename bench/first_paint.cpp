// Time from exec to the first frame of the main window that shows the page, against the
// fastest a bare WebKitGTK window of the same size paints a small static page on this
// machine: the bare view runs with WebKit's default settings and with compositing off
// (WEBKIT_DISABLE_COMPOSITING_MODE=1), and the faster median is the yardstick. A second line
// compares with a bare view loading the launcher's own page files from disk (same markup,
// styles and scripts, no shell around them). All on one display in one run. Cold runs start
// with a fresh home folder (fresh data folder, web cache and shader cache), warm runs reuse
// one that a start has filled. A frame counts as the page once the window's view area (right
// of the navigation rail, below the menu bar and toolbar) shows more than a handful of
// colours: the loading view, the shelf or the error view; a blank web view or an empty window
// shows one. The launcher's shelf counts as drawn once that area shows some hundreds.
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
constexpr std::size_t kShelfColours = 400;  // the shelf's tiles: art, text and pills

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

// How many colours the view's part of the window shows, counting up to `limit` + 1.
std::size_t colours_in_view(Display* d, Window w, std::size_t limit) {
  XWindowAttributes wa;
  if (!XGetWindowAttributes(d, w, &wa) || wa.map_state != IsViewable || wa.width <= kViewLeft ||
      wa.height <= kViewTop)
    return 0;
  XImage* img = XGetImage(d, w, kViewLeft, kViewTop, static_cast<unsigned>(wa.width - kViewLeft),
                          static_cast<unsigned>(wa.height - kViewTop), AllPlanes, ZPixmap);
  if (!img) return 0;
  std::unordered_set<unsigned long> colours;
  for (int y = 0; y < img->height && colours.size() <= limit; y += 4)
    for (int x = 0; x < img->width && colours.size() <= limit; x += 4)
      colours.insert(XGetPixel(img, x, y));
  XDestroyImage(img);
  return colours.size();
}

struct Start {
  double frame_s = 0;  // the window is on screen
  double paint_s = 0;  // it shows the page
  double shelf_s = 0;  // it shows the shelf (when asked to wait for it)
};

// What one kind of start runs: its arguments, the environment it adds, whether it draws a
// shelf.
struct Program {
  std::vector<std::string> argv;
  std::vector<std::pair<std::string, std::string>> env;
  bool shelf = false;
};

// Starts the program with HOME set to home and returns when its window shows the page (and
// the shelf, for a program that draws one); the process group is ended before returning.
std::optional<Start> measure(Display* d, const fs::path& home, const Program& program, const std::string& what) {
  const auto& argv = program.argv;
  const auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    setenv("HOME", home.c_str(), 1);
    for (const char* v : {"XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"}) unsetenv(v);
    setenv("ZARN_LIBRARY_NO_LIVE", "", 1);
    for (const auto& [k, v] : program.env) setenv(k.c_str(), v.c_str(), 1);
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
    if (w) {
      const std::size_t seen = colours_in_view(d, w, program.shelf ? kShelfColours : kPaintedColours);
      if (seen > kPaintedColours && s.paint_s == 0) s.paint_s = seconds();
      if (s.paint_s > 0 && (!program.shelf || seen > kShelfColours)) {
        if (program.shelf) s.shelf_s = seconds();
        out = s;
        break;
      }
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
  if (out && program.shelf)
    std::fprintf(stderr, "%s: window %.3f s, page %.3f s, shelf %.3f s\n", what.c_str(), out->frame_s,
                 out->paint_s, out->shelf_s);
  else if (out)
    std::fprintf(stderr, "%s: window %.3f s, page %.3f s\n", what.c_str(), out->frame_s, out->paint_s);
  else
    std::fprintf(stderr, "%s: %s\n", what.c_str(), w ? "the window never showed the page" : "no window");
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A small static page: a heading, some text and a few coloured blocks inside the view area.
void write_small_page(const fs::path& file) {
  std::FILE* f = std::fopen(file.c_str(), "w");
  if (!f) return;
  std::fputs("<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>small page</title></head>"
             "<body style=\"margin:0;padding:140px 40px 0 340px;font:15px sans-serif;background:#f4f3f0\">"
             "<h1 style=\"color:#4b32d4\">A small static page</h1>"
             "<p>A few lines of text, drawn with the platform's fonts, and three coloured blocks.</p>"
             "<div style=\"display:flex;gap:16px\"><div style=\"width:120px;height:80px;background:#d8f0dd\"></div>"
             "<div style=\"width:120px;height:80px;background:#fbe7cc\"></div>"
             "<div style=\"width:120px;height:80px;background:#dce8fb\"></div></div></body></html>\n",
             f);
  std::fclose(f);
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
  fs::create_directories(base);
  const fs::path small_page = base / "small.html";
  write_small_page(small_page);
  const std::string w = std::to_string(kWidth), h = std::to_string(kHeight);
  const Program launcher{{ZARN_APP_EXE}, {}, true};
  const Program bare{{ZARN_BARE_VIEW, w, h, "file://" + small_page.string()}, {}, false};
  const Program bare_off{{ZARN_BARE_VIEW, w, h, "file://" + small_page.string()},
                         {{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}, false};
  const Program same_page{{ZARN_BARE_VIEW, w, h, "file://" + fs::path(ZARN_PAGES_DIR "/index.html").string()},
                          {},
                          false};
  struct Kind {
    const char* name;
    const Program* program;
    fs::path warm_home;
    std::vector<double> cold_frame, cold, cold_shelf, warm_frame, warm, warm_shelf;
  };
  std::vector<Kind> kinds;
  for (auto [name, program] : {std::pair{"launcher", &launcher}, std::pair{"bare", &bare},
                               std::pair{"bare_nocomp", &bare_off}, std::pair{"bare_same_page", &same_page}})
    kinds.push_back(Kind{name, program, base / ("warm-" + std::string(name)), {}, {}, {}, {}, {}, {}});
  bool failed = false;
  for (auto _ : state) {
    // A first start fills each warm home; it is not counted.
    for (auto& k : kinds) {
      fs::create_directories(k.warm_home);
      if (!measure(d, k.warm_home, *k.program, std::string(k.name) + " first start")) failed = true;
    }
    // Alternating, so that drift of the machine falls on all alike.
    for (int i = 0; i < runs && !failed; ++i)
      for (auto& k : kinds) {
        const fs::path home = base / ("cold-" + std::string(k.name) + "-" + std::to_string(i));
        fs::create_directories(home);
        auto cold = measure(d, home, *k.program, std::string(k.name) + " cold");
        std::error_code ec;
        fs::remove_all(home, ec);
        auto warm = measure(d, k.warm_home, *k.program, std::string(k.name) + " warm");
        if (!cold || !warm) {
          failed = true;
          break;
        }
        k.cold_frame.push_back(cold->frame_s);
        k.cold.push_back(cold->paint_s);
        k.cold_shelf.push_back(cold->shelf_s);
        k.warm_frame.push_back(warm->frame_s);
        k.warm.push_back(warm->paint_s);
        k.warm_shelf.push_back(warm->shelf_s);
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
  const Kind &app = kinds[0], &bare_default = kinds[1], &bare_nocomp = kinds[2], &same = kinds[3];
  state.counters["launcher_cold_shelf_s"] = median(app.cold_shelf);
  state.counters["launcher_warm_shelf_s"] = median(app.warm_shelf);
  // The machine's limit: the faster of the bare view's two modes.
  const double limit_cold = std::min(median(bare_default.cold), median(bare_nocomp.cold));
  const double limit_warm = std::min(median(bare_default.warm), median(bare_nocomp.warm));
  const double cold = median(app.cold) / limit_cold;
  const double warm = median(app.warm) / limit_warm;
  const double shelf_cold = median(app.cold_shelf) / limit_cold;
  const double shelf_warm = median(app.warm_shelf) / limit_warm;
  const double same_cold = median(app.cold) / median(same.cold);
  const double same_warm = median(app.warm) / median(same.warm);
  state.counters["ratio_cold"] = cold;
  state.counters["ratio_warm"] = warm;
  state.counters["shelf_ratio_cold"] = shelf_cold;
  state.counters["shelf_ratio_warm"] = shelf_warm;
  state.counters["same_page_ratio_cold"] = same_cold;
  state.counters["same_page_ratio_warm"] = same_warm;
  state.counters["goal_met"] = cold <= 1.3 && warm <= 1.3 && shelf_cold <= 2 && shelf_warm <= 2;
  std::printf("first paint against the fastest bare web view (small static page; default %.3f s cold, %.3f s warm; "
              "compositing off %.3f s cold, %.3f s warm): launcher %.3f s cold, %.3f s warm; "
              "ratio %.2fx cold, %.2fx warm\n",
              median(bare_default.cold), median(bare_default.warm), median(bare_nocomp.cold),
              median(bare_nocomp.warm), median(app.cold), median(app.warm), cold, warm);
  std::printf("shelf drawn against the fastest bare web view: launcher %.3f s cold, %.3f s warm; "
              "ratio %.2fx cold, %.2fx warm\n",
              median(app.cold_shelf), median(app.warm_shelf), shelf_cold, shelf_warm);
  std::printf("same-page comparison (bare web view, default settings, the launcher's page files: %.3f s cold, "
              "%.3f s warm): ratio %.2fx cold, %.2fx warm\n",
              median(same.cold), median(same.warm), same_cold, same_warm);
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
