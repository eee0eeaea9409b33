// Starting programs: by absolute path, no shell, standard input from the null device.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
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
// A program that cannot be started gives the operating system's error text. With
// `working_folder` (a descriptor of a folder) the program starts in that folder, whatever
// names it by then. The program leads a process group of its own, which end_children can
// end whole.
std::expected<Output, std::string> run(const std::string& program, const std::vector<std::string>& args,
                                       std::optional<int> working_folder = std::nullopt);

// For the end of the process: from now on `run` starts programs only on the calling thread;
// the process groups of the programs running now get SIGTERM, and SIGKILL those still there
// after `grace`. Returns once they are reaped, or after twice `grace`.
void end_children(std::chrono::milliseconds grace);

// For the end of the process, after end_children: a program that `run` started runs no later
// than `deadline`; then its process group gets SIGKILL and `run` returns what it captured.
void end_programs_at(std::chrono::steady_clock::time_point deadline);

// Runs the program to its end with the launcher's standard output and error. Without `input`
// its standard input is the null device; with it, a pipe that receives the whole text (writes
// interrupted by a signal are retried) and is then closed. A program that stops reading early
// ends the feeding: the broken pipe is never delivered as a signal to this process.
// The exit status (-1 when ended by a signal), or the operating system's text when the program
// cannot be started.
std::expected<int, std::string> run_attached(const std::string& program, const std::vector<std::string>& args,
                                             std::optional<std::string_view> input = std::nullopt);

// Starts the program and does not wait for it (it is reaped in the background).
std::expected<void, std::string> spawn_detached(const std::string& program, const std::vector<std::string>& args);

}  // namespace platform::process
