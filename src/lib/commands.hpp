// The page command table: named commands with their argument rules, where they run and
// what they reply.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/shell.hpp"

namespace lib {

using Json = platform::shell::Json;
using CommandResult = std::expected<Json, std::string>;
// The work of one call, its arguments already decoded.
using Work = std::function<CommandResult()>;
// Decodes a call's arguments into its work, or gives the argument error.
using Decoder = std::function<std::expected<Work, std::string>(platform::shell::App&, const Json& args)>;

enum class Lane {
  main,     // decoded and run on the main thread at once
  pool,     // decoded on a runtime task, run on the blocking pool
  guarded,  // as pool, the work holding a BusyGuard
};

struct Command {
  std::string name;
  Lane lane;
  Decoder decode;
};

class CommandTable {
 public:
  CommandTable& add(Command command);
  const Command* find(std::string_view name) const;
  std::vector<std::string> names() const;
  // The shell's page-command handler: false when the name is not in the table.
  bool handle(platform::shell::App& app, platform::shell::Invoke& call) const;

 private:
  std::vector<Command> commands_;
};

// The commands of this build.
const CommandTable& app_commands();

// Argument rules: a required argument must be present with a value of its type (null
// does not count); an optional boolean may be absent or null, which reads as false.
namespace args {
std::expected<std::string, std::string> text(const Json& args, std::string_view key, std::string_view command);
std::expected<bool, std::string> flag(const Json& args, std::string_view key, std::string_view command);
std::expected<bool, std::string> optional_flag(const Json& args, std::string_view key, std::string_view command);
}  // namespace args

// The address of the account service's connections page with a fragment.
std::string connections_page(std::string_view fragment);

}  // namespace lib
