// Whether an installed app has a running process.
#pragma once

#include <string>
#include <string_view>

namespace scan {

// True when pgrep finds a process whose command line contains app_path + "/Contents/MacOS/".
bool is_running(std::string_view app_path);

// app_path (trailing '/' removed) + "/Contents/MacOS/", with every extended-regular-expression
// metacharacter escaped so that it matches only itself.
std::string running_pattern(std::string_view app_path);

}  // namespace scan
