// The user's preferences and their file "zarn-updater.json".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zarn_updater::prefs {

// Field names are the file's keys.
struct Prefs {
  bool autoCheck = true;
  std::string appearance = "system";  // "light", "dark" or "system"; anything else acts as "system"
  bool launchAtLogin = false;
  std::optional<std::int64_t> snoozedUntil;
  std::optional<std::string> snoozedVersion;
  std::optional<std::string> pendingVersion;
  std::optional<std::int64_t> lastChecked;

  static Prefs defaults() { return {}; }
  // Writes the file (its folder made first) under a temporary name renamed over it;
  // failures are ignored.
  void save(const std::filesystem::path& path) const;
  bool operator==(const Prefs&) const = default;
};

// The file's text: the seven keys in order, nulls for absent values, two-space indent,
// no final line break.
std::string to_text(const Prefs& p);

// Nothing when the text is not an object of the expected shape (a wrong type, a key given
// twice, not JSON); missing keys take their defaults and unknown keys are skipped.
std::optional<Prefs> parse(std::string_view text);

// The preferences in the file, or the defaults when it is missing or unusable.
Prefs load(const std::filesystem::path& path);

}  // namespace zarn_updater::prefs
