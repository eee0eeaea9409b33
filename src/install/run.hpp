// Starting the system programs of the installer.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace install {

struct RunResult {
  bool success = false;  // exited normally with status 0
  int code = -1;         // exit status, -1 when killed by a signal
  std::string status;    // the exit status as text ("exit status: 1", "signal: 15 (SIGTERM)")
  std::string output;    // standard output followed by standard error, as UTF-8 text
  std::string out;       // standard output alone
  std::string err;       // standard error alone
  std::string raw_out;   // standard output as captured, unconverted
};

// Starts the program by absolute path without a shell, standard input from the null device,
// both streams captured, and waits for it. A program that cannot be started gives
// program + ": " + the operating system's error text.
std::expected<RunResult, std::string> run(const std::string& program,
                                          const std::vector<std::string>& args);

// As run, but a failure to start gives the operating system's error text alone; with
// `working_folder` (a folder's descriptor) the program starts in that folder.
std::expected<RunResult, std::string> run_plain(const std::string& program,
                                                const std::vector<std::string>& args,
                                                std::optional<int> working_folder = std::nullopt);

}  // namespace install
