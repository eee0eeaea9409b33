// Runs the update plug-in's install or its start-up tidying for a bundle given on the command
// line, so that a test can trace and kill it at chosen system calls:
//   updater-swap-probe install <executable> <manifest URL> <Base64 public key> <running version>
//   updater-swap-probe start <executable>
#include <cstdio>
#include <string>

#include "updater/updater.hpp"

namespace up = updater;

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "start" && argc == 3) {
    up::detail::tidy(argv[2]);
    return 0;
  }
  if (mode != "install" || argc != 6) {
    std::fprintf(stderr, "usage: updater-swap-probe install EXE MANIFEST PUBKEY VERSION | start EXE\n");
    return 2;
  }
  up::Settings s{{argv[3]}, argv[4], argv[5]};
  auto found = up::check(s);
  if (!found || !*found) {
    std::fprintf(stderr, "no update: %s\n", found ? "none" : found.error().c_str());
    return 1;
  }
  auto done = up::detail::download_and_install(s, **found, argv[2], {}, {}, platform::fs::system_moves());
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().c_str());
    return 1;
  }
  return 0;
}
