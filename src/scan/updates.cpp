/*
 * Decides whether an app is running by asking pgrep for a process whose full command line contains
 * the bundle's Contents/MacOS/ folder, given as an escaped regular expression.
 */
#include "scan/updates.hpp"

#include <string_view>

#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace scan {

// For example, "/A/Foo.app/" gives "/A/Foo\.app/Contents/MacOS/".
std::string running_pattern(std::string_view app_path) {
  while (!app_path.empty() && app_path.back() == '/') app_path.remove_suffix(1);
  std::string pattern;
  pattern.reserve(app_path.size() * 2 + 16);
  for (char c : app_path) {
    if (std::string_view(".[]()*+?{}|^$\\").find(c) != std::string_view::npos) pattern.push_back('\\');
    pattern.push_back(c);
  }
  pattern += "/Contents/MacOS/";
  return pattern;
}

bool is_running(std::string_view app_path) {
  // The path is matched literally: "--" ends pgrep's options, the pattern is escaped.
  const auto out = platform::process::run(platform::mac_path("/usr/bin/pgrep"),
                                          {"-f", "--", running_pattern(app_path)});
  return out && out->code == 0;
}

}  // namespace scan
