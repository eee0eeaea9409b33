// Install receipts and the version rules of the update decision.
#include <charconv>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/paths.hpp"
#include "strict_json/strict.hpp"
#include "platform/fs.hpp"
#include "scan/scan.hpp"
#include "base/unicode.hpp"

namespace scan {

namespace fs = std::filesystem;

namespace {

// Serialises record_install between threads of this process; the file lock taken inside it covers
// other processes.
std::mutex g_record_lock;

// Far more than the receipts of every entry a catalog may hold.
constexpr std::uint64_t kMaxReceiptsFile = 4 << 20;

// Three outcomes: a missing or null member gives an engaged result holding no text, a string gives
// that text, and any other type gives an empty outer optional, which load_receipts treats as a
// malformed file.
std::optional<std::optional<std::string>> optional_text(const nlohmann::json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return std::nullopt;
  return std::optional<std::string>(it->get<std::string>());
}

// Leading 'v's are dropped and the rest is cut at '.', '-' and '+', keeping empty pieces, so
// "v1.2-rc+7" gives 1, 2, rc, 7 and an empty version gives one empty piece.
std::vector<std::string_view> version_parts(std::string_view v) {
  while (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= v.size(); ++i) {
    if (i == v.size() || v[i] == '.' || v[i] == '-' || v[i] == '+') {
      parts.push_back(v.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// Only a non-empty run of ASCII digits that fits in 64 bits counts; a sign, a space or a 21-digit
// number yields none.
std::optional<std::uint64_t> decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

bool same_optional(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

}  // namespace

fs::path receipts_path() { return platform::cache_dir() / "install-receipts.json"; }

// A single entry that is not an object, lacks a string version or holds a build of another type
// discards every receipt, as does a file that cannot be read or is not valid UTF-8.
Receipts load_receipts() {
  const auto text = platform::fs::read_own(receipts_path(), kMaxReceiptsFile);
  if (!text || !base::text::is_valid_utf8(*text)) return {};
  const nlohmann::json doc = strict_json::parse_bounded(*text);
  if (!doc.is_object()) return {};
  Receipts out;
  for (const auto& [id, value] : doc.items()) {
    if (!value.is_object()) return {};
    const auto version = value.find("version");
    if (version == value.end() || !version->is_string()) return {};
    const auto build = optional_text(value, "build");
    const auto installed_build = optional_text(value, "installed_build");
    if (!build || !installed_build) return {};
    out[id] = InstallReceipt{version->get<std::string>(), *build, *installed_build};
  }
  return out;
}

// The file is reloaded under both locks and rewritten whole, so receipts other processes recorded
// meanwhile are kept; a file that fails to load counts as empty, and the rewrite then holds only
// this receipt.
std::expected<void, std::string> record_install(const std::string& id, const InstallReceipt& receipt) {
  const std::lock_guard lock(g_record_lock);
  // Other launcher processes record their installs into the same file.
  const auto shared = platform::fs::FileLock::acquire(platform::cache_dir() / "install-receipts.json.lock");
  if (!shared) return std::unexpected(shared.error());
  Receipts receipts = load_receipts();
  receipts[id] = receipt;

  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& [key, r] : receipts) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["version"] = r.version;
    item["build"] = strict_json::or_null(r.build);
    item["installed_build"] = strict_json::or_null(r.installed_build);
    doc[key] = std::move(item);
  }
  std::string text;
  try {
    // dump throws on a string that is not valid UTF-8; the message is returned as the error.
    text = doc.dump(2);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }

  const fs::path dir = platform::cache_dir();
  if (auto made = platform::make_own_folder(dir); !made) return made;
  return platform::fs::replace_file(dir / "install-receipts.json", text);
}

// Components are compared in turn, the shorter list padded with "0": two digit runs compare as
// numbers, anything else byte-wise. So "1.10" beats "1.9", "1.0" equals "1", and "1.0-beta" beats
// "1.0" because "beta" > "0".
bool version_is_newer(std::string_view a, std::string_view b) {
  const auto pa = version_parts(a);
  const auto pb = version_parts(b);
  const std::size_t n = std::max(pa.size(), pb.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view x = i < pa.size() ? pa[i] : std::string_view("0");
    const std::string_view y = i < pb.size() ? pb[i] : std::string_view("0");
    const auto nx = decimal(x), ny = decimal(y);
    if (nx && ny) {
      if (*nx != *ny) return *nx > *ny;
      continue;
    }
    if (x != y) return x > y;
  }
  return false;
}

std::optional<std::uint64_t> build_number(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string trimmed = base::text::trim_unicode(*text);
  const auto value = decimal(trimmed);
  if (!value || *value > 1'000'000'000ULL) return std::nullopt;
  return value;
}

// A newer latest version always offers the update and an older one never does; an equal one does
// only when both builds parse and the latest is higher. Then a receipt naming exactly that version
// and both builds withholds it as unverified: installed 2.0 build 10, latest 2.0 build 12 and
// receipt {2.0, 12, 10} give {false, true}, without the receipt {true, false}.
UpdateDecision update_check(std::string_view latest_version, const std::optional<std::string>& latest_build,
                            std::string_view installed_version,
                            const std::optional<std::string>& installed_build,
                            const InstallReceipt* receipt) {
  const bool newer = version_is_newer(latest_version, installed_version);
  if (!newer) {
    if (version_is_newer(installed_version, latest_version)) return {false, false};
    const auto lb = build_number(latest_build), ib = build_number(installed_build);
    if (!lb || !ib || *ib >= *lb) return {false, false};
  }
  // Versions are compared here as plain text, so a receipt for "v2.0" does not confirm "2.0"
  // although version_is_newer holds them equal.
  const bool confirmed = receipt != nullptr && receipt->version == latest_version &&
                         same_optional(receipt->build, latest_build) &&
                         same_optional(receipt->installed_build, installed_build);
  const bool available = newer || !confirmed;
  return {available, !available};
}

}  // namespace scan
