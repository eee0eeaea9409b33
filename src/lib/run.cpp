#include "lib/run.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#include "auth/session.hpp"
#include "lib/busy.hpp"
#include "lib/commands.hpp"
#include "lib/config.hpp"
#include "install/leftovers.hpp"
#include "updater/updater.hpp"
#include "base/fatal.hpp"

namespace lib {

using platform::shell::App;

namespace {

constexpr std::size_t kConfigStack = 8u * 1024 * 1024;

struct ConfigJob {
  std::optional<std::expected<platform::shell::Context, std::string>> result;
  bool panicked = false;
};

void* build_config_thread(void* p) {
  auto* job = static_cast<ConfigJob*>(p);
  try {
    job->result = build_context();
  } catch (...) {
    job->panicked = true;
  }
  return nullptr;
}

platform::shell::Context build_config_on_big_stack() {
  ConfigJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kConfigStack);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, build_config_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) throw base::FatalStop(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  if (job.panicked || !job.result || !*job.result) {
    std::fprintf(stderr, "the generated application context panicked during creation%s%s\n",
                 job.result && !*job.result ? ": " : "",
                 job.result && !*job.result ? job.result->error().c_str() : "");
    std::fflush(stderr);
    std::exit(101);
  }
  return std::move(**job.result);
}

}  // namespace

platform::shell::Plugin updater_plugin() {
  platform::shell::Plugin p;
  p.name = "updater";
  // Driven from native code only: it offers no page command.
  p.setup = [](App& app) -> std::expected<void, std::string> {
    auto s = std::make_shared<updater::Settings>();
    s->current_version = app.context().version;
    const auto& cfg = app.context().plugins;
    if (cfg.contains("updater")) {
      const auto& u = cfg["updater"];
      if (u.contains("endpoints") && u["endpoints"].is_array())
        for (const auto& e : u["endpoints"])
          if (e.is_string()) s->endpoints.push_back(e.get<std::string>());
      if (u.contains("pubkey") && u["pubkey"].is_string()) s->pubkey = u["pubkey"].get<std::string>();
    }
    app.manage(std::move(s));
    // A swap cut short at the last run gets its bundle back; stale staging goes.
    updater::tidy_at_start();
    return {};
  };
  return p;
}

zarn_updater::Config kit_config() {
  zarn_updater::Config c;
  c.scheme = "zarnkit";
  c.main_window = kMainWindow;
  c.first_check_delay = 3;
  c.check_interval = 14400;
  c.snooze = 86400;
  c.show_sign_out = false;
  c.install_menu = true;
  return c;
}

platform::shell::Builder app_builder(std::shared_ptr<zarn_updater::Services> kit_services) {
  platform::shell::Builder b;
  b.plugin(updater_plugin());
  b.plugin(zarn_updater::Builder(kit_config()).services(std::move(kit_services)).build());
  b.invoke_handler([](App& app, platform::shell::Invoke& call) { return app_commands().handle(app, call); });
  return b;
}

std::expected<void, std::string> install_tray(App& app) {
  const std::string& word = app.context().product_name;
  platform::shell::TrayDef tray;
  tray.id = "main-tray";
  tray.icon = {44, 44, generated::tray_icon_rgba()};
  tray.icon_is_template = true;
  tray.tooltip = word;
  tray.menu = {{"tray-open", "Open " + word}, {"", ""}, {"tray-quit", "Quit " + word}};
  tray.menu_on_left_click = true;
  if (auto r = app.set_tray(tray); !r) return r;
  app.on_menu_event(tray_menu_handler);
  return {};
}

void tray_menu_handler(App& app, const platform::shell::MenuEvent& ev) {
  if (ev.id == "tray-open")
    open_main_window(app);
  else if (ev.id == "tray-quit")
    app.request_exit(0);
}

void open_main_window(App& app) {
  if (app.has_window(kMainWindow)) {
    (void)app.unminimise(kMainWindow);
    (void)app.show(kMainWindow);
    (void)app.focus(kMainWindow);
    return;
  }
  const platform::shell::WindowDef* def = app.context().window(kMainWindow);
  if (!def) return;
  if (auto r = app.create_window(*def); !r) {
    std::fprintf(stderr, "[window] could not create the main window: %s\n", r.error().c_str());
    return;
  }
  (void)app.show(kMainWindow);
  (void)app.focus(kMainWindow);
}

namespace {

bool background_start(const std::vector<std::string>& args) {
  return std::ranges::find(args, std::string("--background")) != args.end();
}

// SIGTERM, SIGINT, SIGHUP and SIGQUIT end the windowed run as Quit does, its clean-up included,
// with the exit status 128 + the signal's number. The handler only writes the signal's number to
// a pipe; a thread reads it and asks for the exit. Signals the caller ignores stay ignored.
int ending_signal_pipe[2] = {-1, -1};

extern "C" void on_ending_signal(int sig) {
  const int saved = errno;
  const auto c = static_cast<unsigned char>(sig);
  ssize_t n;
  do n = ::write(ending_signal_pipe[1], &c, 1);
  while (n < 0 && errno == EINTR);
  errno = saved;
}

void quit_on_ending_signals(App& app) {
  if (ending_signal_pipe[0] >= 0 || ::pipe2(ending_signal_pipe, O_CLOEXEC) != 0) return;
  try {
    std::thread([&app] {
      unsigned char sig = 0;
      ssize_t n;
      do n = ::read(ending_signal_pipe[0], &sig, 1);
      while (n < 0 && errno == EINTR);
      if (n == 1) app.request_exit(128 + sig);
    }).detach();
  } catch (const std::system_error&) {
    return;
  }
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    struct sigaction act {};
    act.sa_handler = on_ending_signal;
    act.sa_flags = SA_RESTART;
    sigemptyset(&act.sa_mask);
    (void)::sigaction(sig, &act, nullptr);
  }
}

// However the session ended (signed out, refused at a refresh, gone from the Keychain), every
// page that shows the account hears of it at once.
void tell_pages_session_ended() {
  if (App* app = APP.get()) app->emit(kSessionEndedEvent, platform::shell::Json::object());
}

}  // namespace

std::expected<void, std::string> setup(App& app, const std::vector<std::string>& args) {
  if (APP.set(&app)) auth::on_sign_out(tell_pages_session_ended);
  // What installs of an earlier run left when it ended during them, off the main thread: the
  // clean-up of disk images waits while another process attaches one.
  try {
    std::thread(install::clear_leftovers).detach();
  } catch (const std::system_error&) {
  }
  if (auto r = install_tray(app); !r) return r;
  if (!background_start(args)) open_main_window(app);
  return {};
}

void on_run_event(App& app, platform::shell::RunEvent& ev) {
  using K = platform::shell::RunEventKind;
  switch (ev.kind) {
    case K::Reopen:
      open_main_window(app);
      break;
    case K::ExitRequested:
      if (!ev.code) {
        ev.prevent_exit = true;
        maybe_shed(app);
      }
      break;
    case K::Exit:
      // The process ends without running destructors: a download in progress leaves nothing,
      // and an install in progress leaves no program running and nothing half made.
      install::end_before_exit();
      updater::discard_staging();
      break;
    default:
      break;
  }
}

void run() {
  platform::shell::Builder builder = app_builder();
  builder.setup_handler([](App& app) { return setup(app, platform::shell::process_arguments()); });
  builder.windowless_start(background_start(platform::shell::process_arguments()));
  platform::shell::Context context = build_config_on_big_stack();
  auto app = platform::shell::build_gtk(std::move(builder), std::move(context));
  if (!app) throw base::FatalStop("error while running Zarn Suite: " + app.error());
  quit_on_ending_signals(**app);
  platform::shell::run_gtk(*app, on_run_event);
}

}  // namespace lib
