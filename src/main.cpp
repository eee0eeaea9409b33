// zarn-library-app: a command-line verb when one is given, else the windowed application.
#include <iostream>
#include <string>
#include <vector>

#include "lib/cli.hpp"
#include "base/fatal.hpp"
#include "lib/run.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  try {
    if (auto code = zarn_library_app::cli(args)) return *code;
    zarn_library_app::run();  // the windowed role; never returns
  } catch (const zarn_library_app::FatalStop& stop) {
    std::cerr << stop.what() << '\n' << std::flush;
    return 101;
  }
  return 0;
}
