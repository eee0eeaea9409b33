// The process entry's decisions: verbs, flags and their order of precedence.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"

namespace lib {

// The two pieces of the usage text (no final newlines).
extern const std::string_view kUsageFirst;
extern const std::string_view kUsageSecond;

// Whether some argument equals `verb` exactly.
bool has_arg(const std::vector<std::string>& args, std::string_view verb);

// The argument right after the first occurrence of `verb`, when there is one.
std::optional<std::string> slug_after(const std::vector<std::string>& args, std::string_view verb);

// Writes one line for a person to read, its control characters shown escaped (a tool's own
// line breaks and tabs kept with Layout::kept), and flushes.
void print_line(std::ostream& out, std::string_view text, base::text::Layout layout = base::text::Layout::escaped);

// Writes a JSON document as one output, its controls that a terminal would act on escaped
// (base::text::json_visible), and flushes. Every JSON the command line prints goes through it.
void print_json(std::ostream& out, std::string_view json);

// Runs the command-line role when a verb applies and returns its exit code; nothing when the
// windowed role should start.
std::optional<int> cli(const std::vector<std::string>& args);

}  // namespace lib
