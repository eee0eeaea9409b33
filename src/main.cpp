// zarn-library-app: a command-line verb when one is given, else the windowed application.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "lib/cli.hpp"
#include "base/fatal.hpp"
#include "lib/run.hpp"

namespace {

// Ends the process as a fatal stop does: the message on standard error, exit status 101.
int stop_with(const std::string& message) {
  std::cerr << base::text::visible(message, base::text::Layout::kept) << '\n' << std::flush;
  return 101;
}

// An exception nothing expected, on one line.
int unexpected(std::string what) {
  for (auto& c : what)
    if (c == '\n' || c == '\r') c = ' ';
  return stop_with("unexpected error: " + what);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  try {
    if (auto code = lib::cli(args)) return *code;
    lib::run();  // the windowed role; never returns
  } catch (const base::FatalStop& stop) {
    return stop_with(stop.what());
  } catch (const std::exception& e) {
    return unexpected(e.what());
  } catch (...) {
    return unexpected("unknown exception");
  }
  return 0;
}
