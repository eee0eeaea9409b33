/*
 * Runs system programs. run_plain starts the program through the platform runner and copies its
 * exit details into a RunResult, turning each stream into UTF-8 while keeping the raw standard
 * output. The combined output joins both streams before that conversion. run prefixes a failure to
 * start with the program's path.
 */
#include "install/run.hpp"

#include "base/unicode.hpp"
#include "platform/process.hpp"

namespace install {

std::expected<RunResult, std::string> run_plain(const std::string& program,
                                                const std::vector<std::string>& args,
                                                std::optional<int> working_folder) {
  auto res = platform::process::run(program, args, working_folder);
  if (!res) return std::unexpected(res.error());
  RunResult r;
  r.success = res->success();
  r.code = res->code;
  r.status = res->status;
  r.out = base::unicode::lossy_utf8(res->out);
  r.raw_out = res->out;
  r.err = base::unicode::lossy_utf8(res->err);
  r.output = base::unicode::lossy_utf8(res->out + res->err);
  return r;
}

std::expected<RunResult, std::string> run(const std::string& program,
                                          const std::vector<std::string>& args) {
  auto r = run_plain(program, args);
  if (!r) return std::unexpected(program + ": " + r.error());
  return r;
}

}  // namespace install
