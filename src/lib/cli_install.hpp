// The command line's --install, --update and --launch verbs.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace lib {

// Runs the first of --install, --update, --launch (in that order) that has a following slug;
// gives its exit code, or nothing when none of the three applies.
std::optional<int> cli_install_update_launch(const std::vector<std::string>& args);

// One progress line: "phase: done/total", or the phase alone when total is 0.
void print_progress(std::ostream& err, std::string_view phase, std::uint64_t done, std::uint64_t total);

// Pretty JSON (two-space indentation, invalid UTF-8 replaced); empty when it cannot be written.
std::string pretty_json(const nlohmann::ordered_json& doc);

}  // namespace lib
