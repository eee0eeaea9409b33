/*
 * Converts preferences to and from JSON text and keeps them in a file. to_text writes every field
 * in a fixed order, with absent values as null. parse reads the same keys strictly, ignoring
 * unknown ones and failing on a wrong type. load returns the defaults for an unreadable,
 * oversized, non-UTF-8 or invalid file, and save writes the full text after making the parent
 * folder.
 */
#include "zarn-updater/prefs.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "strict_json/strict.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"

namespace zarn_updater::prefs {

namespace {

// 1 << 20 is 1048576 bytes; a larger file gives the defaults.
constexpr std::size_t kMaxFile = 1 << 20;

template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// Reads an optional value: null is absent; another type fails.
template <class T, class Read>
std::string read_optional(const strict_json::Value& v, std::optional<T>& out, Read read) {
  // Null clears any earlier value; other types go to the reader, whose error text becomes the
  // result. An empty string means success.
  if (v.is_null()) {
    out.reset();
    return "";
  }
  auto r = read(v);
  if (!r) return r.error();
  out = *r;
  return "";
}

}  // namespace

std::string to_text(const Prefs& p) {
  nlohmann::ordered_json j;
  j["autoCheck"] = p.autoCheck;
  j["appearance"] = p.appearance;
  j["launchAtLogin"] = p.launchAtLogin;
  j["snoozedUntil"] = or_null(p.snoozedUntil);
  j["snoozedVersion"] = or_null(p.snoozedVersion);
  j["pendingVersion"] = or_null(p.pendingVersion);
  j["lastChecked"] = or_null(p.lastChecked);
  // Two-space indent; invalid UTF-8 in strings is replaced instead of throwing.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<Prefs> parse(std::string_view text) {
  auto doc = strict_json::parse(text);
  if (!doc) return std::nullopt;
  Prefs p;
  // Each member returns an error text or an empty string. Keys not listed are ignored, and fields
  // missing from the text keep a default-constructed Prefs' values.
  auto ok = strict_json::for_members(*doc, "struct Prefs", [&](const std::string& key, const strict_json::Value& v) {
    auto flag = [&](bool& out) -> std::string {
      auto r = strict_json::as_bool(v);
      if (!r) return r.error();
      out = *r;
      return "";
    };
    if (key == "autoCheck") return flag(p.autoCheck);
    if (key == "launchAtLogin") return flag(p.launchAtLogin);
    if (key == "appearance") {
      auto r = strict_json::as_string(v);
      if (!r) return r.error();
      p.appearance = *r;
      return std::string();
    }
    if (key == "snoozedUntil") return read_optional(v, p.snoozedUntil, strict_json::as_i64);
    if (key == "lastChecked") return read_optional(v, p.lastChecked, strict_json::as_i64);
    if (key == "snoozedVersion") return read_optional(v, p.snoozedVersion, strict_json::as_string);
    if (key == "pendingVersion") return read_optional(v, p.pendingVersion, strict_json::as_string);
    return std::string();
  });
  if (!ok) return std::nullopt;
  return p;
}

Prefs load(const std::filesystem::path& path) {
  // Only a regular file of plausible size: a link, a FIFO, a device or a huge file gives the
  // defaults.
  auto text = platform::fs::read_own(path, kMaxFile);
  // Text that changes under lossy conversion holds invalid UTF-8 and is rejected whole.
  if (!text || base::unicode::lossy_utf8(*text) != *text) return Prefs::defaults();
  return parse(*text).value_or(Prefs::defaults());
}

void Prefs::save(const std::filesystem::path& path) const {
  // If the folder cannot be made, nothing is saved; a failed write is ignored as well.
  if (path.has_parent_path() && !platform::make_own_folder(path.parent_path())) return;
  (void)platform::fs::replace_file(path, to_text(*this));
}

}  // namespace zarn_updater::prefs
