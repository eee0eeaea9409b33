/*
 * Passes an http or https address to the platform's opener program, turning its failure into text;
 * any other scheme, or no opener, fails before anything runs.
 */
#include "install/open_url.hpp"

#include "install/run.hpp"
#include "platform/paths.hpp"

namespace install {

std::expected<void, std::string> open_url(const std::string& url) {
  if (!url.starts_with("https://") && !url.starts_with("http://"))
    return std::unexpected(std::string("refusing to open a non-http(s) URL"));
  auto opener = platform::opener();
  if (opener.empty()) return std::unexpected(std::string("no program to open addresses with"));
  // Element zero is the program to run; the rest go before the address as its arguments.
  std::vector<std::string> args(opener.begin() + 1, opener.end());
  args.push_back(url);
  auto r = run_plain(opener.front(), args);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace install
