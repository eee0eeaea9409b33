/*
 * Starts a private D-Bus session bus and an unlocked gnome-keyring secrets component for one test,
 * then reads and writes secrets through secret-tool against them. The constructor starts the bus,
 * then the keyring with HOME set to home_, then polls the bus until some process owns
 * org.freedesktop.secrets. If any step fails, it stops the bus and throws. env() gives the bus
 * address and runtime folder that every later call uses, and the destructor sends SIGTERM to both
 * recorded pids.
 */
#include "support/keyring.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace zt {
namespace {

// Any text that stoi rejects becomes -1, which callers treat as no pid.
int pid_from(const std::string& text) {
  try {
    return std::stoi(text);
  } catch (...) {
    return -1;
  }
}

}  // namespace

Keyring::Keyring(const std::filesystem::path& home) : home_(home) {
  ::chmod(runtime_.path().c_str(), 0700);
  const auto bus = runtime_.path() / "bus";
  const auto pid_file = runtime_.path() / "bus.pid";
  // The bus path and pid file are passed as $1 and $2, so the paths never become part of the
  // script text; --print-pid=1 sends the pid to standard output, which goes to the pid file.
  auto r = run("/bin/sh",
               {"-c", "exec dbus-daemon --session --address=\"unix:path=$1\" --fork --print-pid=1 >\"$2\" 2>/dev/null",
                "sh", bus.string(), pid_file.string()});
  // An empty or unreadable pid file parses to -1 and fails the check below, even when the shell
  // exited 0.
  bus_pid_ = pid_from(read_file(pid_file));
  if (r.code != 0 || bus_pid_ <= 0) throw std::runtime_error("cannot start a D-Bus session bus");

  auto e = env();
  e["HOME"] = home_.string();
  // The unlock password comes in on standard input.
  r = run("/bin/sh", {"-c", "printf zarn-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1"}, e);
  if (r.code != 0) {
    ::kill(bus_pid_, SIGTERM);
    throw std::runtime_error("cannot start gnome-keyring-daemon");
  }
  // The daemon's process id, as the bus knows it once the daemon has taken its name, so that
  // it is stopped with the bus.
  for (int attempt = 0; attempt < 100 && keyring_pid_ <= 0; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    r = run("/bin/sh", {"-c",
                        "dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                        "org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets"},
            e);
    // The literal reply ends with the pid after its last space, e.g. "   uint32 4711" gives
    // "4711"; a nonzero exit means the name is not taken yet, so polling goes on (100 tries, 50 ms
    // apart).
    const auto space = r.out.rfind(' ');
    if (r.code == 0) keyring_pid_ = pid_from(space == std::string::npos ? r.out : r.out.substr(space + 1));
  }
  if (keyring_pid_ <= 0) {
    ::kill(bus_pid_, SIGTERM);  // the daemon ends with its bus
    throw std::runtime_error("the secret store did not come up: " + r.err);
  }
}

Keyring::~Keyring() {
  // The keyring is signalled before its bus.
  if (keyring_pid_ > 0) ::kill(keyring_pid_, SIGTERM);
  if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);
}

std::map<std::string, std::optional<std::string>> Keyring::env() const {
  return {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime_.path() / "bus").string()},
          {"XDG_RUNTIME_DIR", runtime_.path().string()}};
}

std::optional<std::string> Keyring::lookup(const std::string& service, const std::string& account) const {
  auto e = env();
  e["HOME"] = home_.string();
  auto r = run("/usr/bin/secret-tool", {"lookup", "service", service, "account", account}, e);
  if (r.code != 0) return std::nullopt;
  return r.out;
}

void Keyring::store(const std::string& service, const std::string& account, const std::string& secret) const {
  auto e = env();
  e["HOME"] = home_.string();
  // The secret goes through printf %s as an argument, so no newline is added and % or backslashes
  // in it are not interpreted.
  auto r = run("/bin/sh", {"-c", "printf %s \"$1\" | secret-tool store --label=test service \"$2\" account \"$3\"", "sh",
                           secret, service, account},
               e);
  if (r.code != 0) throw std::runtime_error("secret-tool store failed: " + r.err);
}

}  // namespace zt
