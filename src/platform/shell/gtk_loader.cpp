// Loads the GTK window module beside the executable on first use.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/shell/shell.hpp"

namespace platform::shell {
namespace {

std::expected<const GtkBackend*, std::string> backend() {
  static const GtkBackend* loaded = nullptr;
  if (loaded) return loaded;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("cannot find the executable: " + ec.message());
  auto module = exe.parent_path() / "zarn-shell-gtk.so";
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return std::unexpected(std::string("cannot load the window module: ") + ::dlerror());
  using Entry = const GtkBackend* (*)();
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, "zarn_shell_gtk_backend"));
  if (!entry) return std::unexpected(std::string("the window module has no entry: ") + ::dlerror());
  loaded = entry();
  return loaded;
}

}  // namespace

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
