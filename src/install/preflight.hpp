// Free-space check before an install.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "catalog/records.hpp"

namespace install {

inline constexpr std::uint64_t kSpaceReserve = 67'108'864;

struct Preflight {
  std::uint64_t download_bytes = 0;
  std::uint64_t required_bytes = 0;
  std::uint64_t free_bytes = 0;
  std::string volume;                 // the folder passed in
  bool ok = false;
  std::optional<std::string> reason;  // absent when ok
};

nlohmann::ordered_json to_json(const Preflight& p);

// Reads a Content-Length value: optional leading "+", then decimal digits only.
std::optional<std::uint64_t> parse_content_length(std::string_view text);

// Measures the volume that holds `folder` (its nearest existing ancestor) against twice the
// download size plus the reserve.
std::expected<Preflight, std::string> preflight(const catalog::Target& target,
                                                const std::filesystem::path& folder);

// The arithmetic of the check, given the size and the free bytes.
Preflight assess(const catalog::Target& target, std::uint64_t size, std::uint64_t free_bytes,
                 const std::filesystem::path& folder);

}  // namespace install
