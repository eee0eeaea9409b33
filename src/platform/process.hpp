// Starting programs: by absolute path, no shell, standard input from the null device.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace platform::process {

struct Output {
  int code = -1;  // exit status; -1 when ended by a signal
  std::string status;  // in its usual text form: "exit status: 1", "signal: 15 (SIGTERM)"
  std::string out;
  std::string err;
  bool success() const { return code == 0; }
};

// Runs the program to its end, capturing both streams in full; no time-out.
// A program that cannot be started gives the operating system's error text.
std::expected<Output, std::string> run(const std::string& program, const std::vector<std::string>& args);

// Starts the program and does not wait for it (it is reaped in the background).
std::expected<void, std::string> spawn_detached(const std::string& program, const std::vector<std::string>& args);

}  // namespace platform::process
