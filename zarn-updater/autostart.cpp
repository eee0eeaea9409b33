/*
 * Writes and removes a per-user launch agent that starts the program at login. set_login_item
 * builds the file path with agent_path, renders the property list with agent_plist (label and
 * program passed through xml_escape), writes it and then has launchctl load or unload it.
 * executable_path supplies the program path from the updater's recorded start executable.
 */
#include "zarn-updater/autostart.hpp"

#include <system_error>
#include <vector>

#include "base/unicode.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "updater/updater.hpp"

namespace zarn_updater::autostart {

namespace fs = std::filesystem;

// Each character is replaced on its own, so an '&' produced by an entity is never escaped again;
// for example a<b becomes a&lt;b.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

fs::path agent_path(const fs::path& home, std::string_view identifier) {
  return home / "Library" / "LaunchAgents" / (std::string(identifier) + ".plist");
}

// The program is the only ProgramArguments entry, so a path with spaces stays one argument;
// escaping keeps a '<' or '&' in either value from breaking the XML.
std::string agent_plist(std::string_view label, std::string_view program) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "  <key>Label</key><string>" + xml_escape(label) + "</string>\n"
         "  <key>ProgramArguments</key><array><string>" + xml_escape(program) + "</string></array>\n"
         "  <key>RunAtLoad</key><true/>\n"
         "</dict>\n"
         "</plist>\n";
}

std::optional<std::string> executable_path() {
  // The path the process started from: after an update swap the running file has moved away.
  const fs::path& exe = updater::start_executable();
  if (exe.empty()) return std::nullopt;
  return base::unicode::lossy_utf8(exe.native());
}

bool set_login_item(const fs::path& home, std::string_view identifier, bool on,
                    const std::optional<std::string>& executable) {
  const fs::path file = agent_path(home, identifier);
  const std::string launchctl = platform::mac_path("/bin/launchctl");
  std::error_code ec;
  // Disabling unloads the agent before deleting its file; failures of both steps are ignored, and
  // false means the item is no longer in place.
  if (!on) {
    (void)platform::process::run_attached(launchctl, {"unload", "-w", file.string()});
    fs::remove(file, ec);
    return false;
  }
  if (!executable) return false;
  (void)platform::fs::make_folders(file.parent_path());
  if (!platform::fs::replace_file(file, agent_plist(identifier, *executable))) return false;
  auto status = platform::process::run_attached(launchctl, {"load", "-w", file.string()});
  // Success needs a zero exit status and the file still present; otherwise the written file is
  // removed so no unloaded agent stays on disk.
  if (status && *status == 0) return fs::exists(file, ec);
  fs::remove(file, ec);
  return false;
}

}  // namespace zarn_updater::autostart
