/*
 * Hands an http or https address to the desktop's opener program.
 */
#include "platform/open_url.hpp"

#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace platform {

std::expected<void, std::string> open_url(const std::string& url) {
  if (!url.starts_with("https://") && !url.starts_with("http://"))
    return std::unexpected(std::string("refusing to open a non-http(s) URL"));
  auto opener = platform::opener();
  if (opener.empty()) return std::unexpected(std::string("no program to open addresses with"));
  // The address goes last, as its own argument after the opener's leading ones, e.g. gio open
  // <url>.
  std::vector<std::string> args(opener.begin() + 1, opener.end());
  args.push_back(url);
  auto r = process::run(opener.front(), args);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace platform
