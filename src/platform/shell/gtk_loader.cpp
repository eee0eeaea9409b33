// Opens the window modules beside the executable as the process starts; loads the GTK
// window module from its descriptor on first use.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/shell/shell.hpp"

namespace platform::shell {
namespace {

constexpr std::array<const char*, 2> kModules{"zarn-shell-gtk.so", "zarn-shell-webkit.so"};

// A module file held open from the start: its descriptor, or why it could not be opened.
struct HeldModule {
  int fd = -1;
  std::string error;
};

std::array<HeldModule, kModules.size()> open_modules() {
  std::array<HeldModule, kModules.size()> held;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  for (std::size_t i = 0; i < kModules.size(); ++i) {
    if (ec) {
      held[i].error = "cannot find the executable: " + ec.message();
      continue;
    }
    const auto path = exe.parent_path() / kModules[i];
    held[i].fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (held[i].fd < 0) held[i].error = "cannot open " + path.string() + ": " + std::strerror(errno);
  }
  return held;
}

// Opened before main runs, while the files beside the executable are still this build's.
const std::array<HeldModule, kModules.size()> kHeld = open_modules();

std::expected<const GtkBackend*, std::string> backend() {
  static const GtkBackend* loaded = nullptr;
  if (loaded) return loaded;
  auto module = module_file("zarn-shell-gtk.so");
  if (!module) return std::unexpected("cannot load the window module: " + module.error());
  void* handle = ::dlopen(module->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return std::unexpected(std::string("cannot load the window module: ") + ::dlerror());
  using Entry = const GtkBackend* (*)();
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, "zarn_shell_gtk_backend"));
  if (!entry) return std::unexpected(std::string("the window module has no entry: ") + ::dlerror());
  loaded = entry();
  return loaded;
}

}  // namespace

std::expected<std::string, std::string> module_file(std::string_view name) {
  for (std::size_t i = 0; i < kModules.size(); ++i) {
    if (name != kModules[i]) continue;
    if (kHeld[i].fd < 0) return std::unexpected(kHeld[i].error);
    return "/proc/self/fd/" + std::to_string(kHeld[i].fd);
  }
  return std::unexpected("no window module is named " + std::string(name));
}

std::expected<App*, std::string> build_gtk(Builder builder, Context context) {
  auto b = backend();
  if (!b) return std::unexpected(b.error());
  return (*b)->build(std::move(builder), std::move(context));
}

void run_gtk(App* app, RunEventHandler on_event) {
  auto b = backend();
  if (b) (*b)->run(app, std::move(on_event));
  std::abort();  // only reached when the module vanished after building the application
}

}  // namespace platform::shell
