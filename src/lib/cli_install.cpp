#include "lib/cli_install.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>

#include "install/leftovers.hpp"
#include "lib/cli.hpp"
#include "lib/install_app.hpp"
#include "lib/update_launch.hpp"

namespace lib {

void print_progress(std::ostream& err, std::string_view phase, std::uint64_t done, std::uint64_t total) {
  if (total > 0)
    print_line(err, std::string(phase) + ": " + std::to_string(done) + "/" + std::to_string(total));
  else
    print_line(err, phase);
}

std::string pretty_json(const nlohmann::ordered_json& doc) {
  try {
    return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception&) {
    return {};
  }
}

namespace {

// SIGTERM, SIGINT, SIGHUP and SIGQUIT during an install end the process only after what the
// install started is ended (its programs, its partial download, its disk images, its hidden
// copy). They are blocked in every thread (the threads made later inherit that) and taken by
// one watching thread, which ends the install and then the process by the same signal. Runs
// before the install starts any thread.
void detach_images_on_ending_signals() {
  static std::once_flag once;
  std::call_once(once, [] {
    sigset_t ending;
    sigemptyset(&ending);
    bool any = false;
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
      // A signal the caller set to be ignored (a background job's SIGINT) stays ignored.
      struct sigaction current {};
      if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
      sigaddset(&ending, sig);
      any = true;
    }
    if (!any || pthread_sigmask(SIG_BLOCK, &ending, nullptr) != 0) return;
    try {
      std::thread([ending] {
        int sig = 0;
        while (sigwait(&ending, &sig) != 0) {
        }
        install::end_before_exit();
        // Ended as SIGTERM ends it: a core of what is left after the clean-up tells nothing.
        const struct rlimit no_core {0, 0};
        (void)::setrlimit(RLIMIT_CORE, &no_core);
        std::signal(sig, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        std::raise(sig);
        ::_exit(128 + sig);
      }).detach();
    } catch (const std::system_error&) {
      pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
    }
  });
}

// An install cut short by an ending signal returns while the watching thread still clears up:
// the process ends there, by the signal.
void await_the_end_if_interrupted() {
  if (!install::interrupted()) return;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

std::optional<int> cli_install_update_launch(const std::vector<std::string>& args) {
  if (slug_after(args, "--install") || slug_after(args, "--update")) {
    detach_images_on_ending_signals();
    // What ended runs left, as a windowed start clears it; live installs keep what they hold.
    if (!has_arg(args, "--dry-run")) install::clear_leftovers();
  }
  if (auto slug = slug_after(args, "--install")) {
    auto r = install_slug(*slug,
                          [](std::string_view phase, std::uint64_t done, std::uint64_t total) {
                            print_progress(std::cerr, phase, done, total);
                          },
                          has_arg(args, "--force"));
    await_the_end_if_interrupted();
    if (!r) {
      // The sentence may end in a tool's own output, whose lines stay.
      print_line(std::cerr, "install failed: " + r.error(), base::text::Layout::kept);
      return 1;
    }
    print_json(std::cout, pretty_json(install::to_json(*r)));
    return 0;
  }
  if (auto slug = slug_after(args, "--update")) {
    auto r = update_slug(*slug, has_arg(args, "--reinstall"), has_arg(args, "--dry-run"));
    await_the_end_if_interrupted();
    if (!r) {
      print_line(std::cerr, "update failed: " + r.error(), base::text::Layout::kept);
      return 1;
    }
    print_json(std::cout, pretty_json(to_json(*r)));
    return 0;
  }
  if (auto slug = slug_after(args, "--launch")) {
    auto r = launch_slug_checked(*slug, has_arg(args, "--force"));
    if (!r) {
      print_line(std::cerr, "launch failed: " + r.error());
      return 1;
    }
    print_line(std::cout, r->path);
    return 0;
  }
  return std::nullopt;
}

}  // namespace lib
