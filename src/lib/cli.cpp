/*
 * Decides the command-line role from the arguments, in order of precedence. Help and version
 * answer first and need none of the launcher's folders. Every later verb stops fatally when those
 * folders are unusable. Then come the scan, the install, update and launch verbs, and the sign-in
 * verbs; the first of these that returns a code ends the process. Verbs of the library app are
 * refused with the usage text, and anything else leaves nothing, so the window starts.
 */
#include "lib/cli.hpp"
#include "lib/cli_install.hpp"

#include <iostream>

#include "auth/sign_in.hpp"
#include "base/fatal.hpp"
#include "lib/shelf.hpp"
#include "platform/paths.hpp"
#include "zarn_config.hpp"

namespace lib {

const std::string_view kUsageFirst =
    "Zarn Suite\n"
    "  zarn-library-app                      open the window\n"
    "  zarn-library-app --scan               print installed-state as JSON\n"
    "  zarn-library-app --install <slug>     install a catalog entry (add --force to replace)\n"
    "  zarn-library-app --launch <slug>      launch an installed entry\n"
    "  zarn-library-app --update <slug>      update an installed entry: a self-updating app is OPENED\n"
    "                                        so its own updater takes over; --reinstall replaces it\n"
    "                                        from the feed instead; --dry-run prints the plan only\n"
    "  zarn-library-app --version";

const std::string_view kUsageSecond =
    "  zarn-library-app --sign-in             sign in to Zarn ID in the browser (session kept in the Keychain)\n"
    "  zarn-library-app --sign-out            forget the Zarn ID session on this computer\n"
    "  zarn-library-app --whoami              who is signed in (refreshes the session if due)";

bool has_arg(const std::vector<std::string>& args, std::string_view verb) {
  for (const auto& a : args) {
    if (a == verb) return true;
  }
  return false;
}

// Only the first occurrence counts: with the verb as the last argument, nothing is given.
std::optional<std::string> slug_after(const std::vector<std::string>& args, std::string_view verb) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == verb) {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

void print_line(std::ostream& out, std::string_view text, base::text::Layout layout) {
  out << base::text::visible(text, layout) << '\n' << std::flush;
}

void print_json(std::ostream& out, std::string_view json) {
  out << base::text::json_visible(json) << '\n' << std::flush;
}

std::optional<int> cli(const std::vector<std::string>& args) {
  // Help wins over every other argument, so "--install x --help" prints usage and installs
  // nothing.
  if (has_arg(args, "--help") || has_arg(args, "-h")) {
    std::cout << kUsageFirst << '\n' << kUsageSecond << '\n' << std::flush;
    return 0;
  }
  if (has_arg(args, "--version")) {
    std::cout << zarn_config::kVersion << '\n' << std::flush;
    return 0;
  }
  // Every other verb, and the windowed start, works in the folders of the launcher's own.
  if (auto usable = platform::check_own_folders(); !usable) throw base::FatalStop(usable.error());
  if (has_arg(args, "--scan")) return cli_scan();

  // Each handler gives nothing when its verbs are absent, so control falls through to the next.
  if (auto code = cli_install_update_launch(args)) return code;
  if (auto code = auth::cli(args)) return code;

  // "--check" and any "--sync-" argument end with exit code 1 and the usage text on standard
  // error.
  for (const auto& a : args) {
    if (a == "--check" || a.starts_with("--sync-")) {
      print_line(std::cerr, a + " is an Zarn Library verb (save data); Zarn Suite has no games");
      std::cerr << kUsageFirst << '\n' << kUsageSecond << '\n' << std::flush;
      return 1;
    }
  }
  return std::nullopt;
}

}  // namespace lib
