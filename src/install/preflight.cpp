/*
 * Works out whether a download fits on the disk before an install. preflight takes the size from
 * the feed target, or, when the feed gives none, from the Content-Length of a HEAD request to its
 * URL. It then climbs from the folder to its nearest existing ancestor, reads that volume's
 * available space with statvfs and hands both numbers to assess. assess does the arithmetic and
 * writes the reason sentence, and to_json gives the result's fields with the reason as null when
 * the check passes.
 */
#include "install/preflight.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <system_error>

#include <sys/statvfs.h>

#include "install/digest.hpp"
#include "base/saturating.hpp"
#include "base/unicode.hpp"
#include "platform/http.hpp"
#include "strict_json/strict.hpp"

namespace install {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The feed client's limits: 4 s to connect, 6 s for the whole request.
std::optional<std::uint64_t> server_size(const std::string& url) {
  platform::http::Options options;
  options.connect_timeout = std::chrono::seconds(4);
  options.total_timeout = std::chrono::seconds(6);
  auto res = platform::http::head_content_length(url, options);
  // A failed request, or a response without the header, gives no size.
  if (!res || !*res) return std::nullopt;
  return parse_content_length(base::text::trim_unicode(**res));
}

}  // namespace

nlohmann::ordered_json to_json(const Preflight& p) {
  nlohmann::ordered_json j;
  j["download_bytes"] = p.download_bytes;
  j["required_bytes"] = p.required_bytes;
  j["free_bytes"] = p.free_bytes;
  j["volume"] = p.volume;
  j["ok"] = p.ok;
  j["reason"] = strict_json::or_null(p.reason);
  return j;
}

std::optional<std::uint64_t> parse_content_length(std::string_view text) {
  // A lone "+" becomes empty and is refused; a "-" or a space is refused by the digit test below.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Refuses a digit that would carry past the maximum: "18446744073709551615" is read,
    // "18446744073709551616" gives nothing.
    if (v > (kMax - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

Preflight assess(const catalog::Target& target, std::uint64_t size, std::uint64_t free_bytes,
                 const std::filesystem::path& folder) {
  Preflight p;
  // A zip is counted twice, so a 100 MiB zip gives 200 MiB here and needs 400 MiB plus the 64 MiB
  // reserve.
  p.download_bytes = (target.kind && *target.kind == "zip") ? base::saturating_times(size, 2) : size;
  p.required_bytes = base::saturating_add(base::saturating_times(p.download_bytes, 2), kSpaceReserve);
  p.free_bytes = free_bytes;
  p.volume = base::unicode::lossy_utf8(folder.native());
  p.ok = p.free_bytes >= p.required_bytes;
  if (!p.ok)
    p.reason = "needs " + human(p.required_bytes) + " free on " + p.volume + ", only " +
               human(p.free_bytes) + " available";
  return p;
}

std::expected<Preflight, std::string> preflight(const catalog::Target& target,
                                                const std::filesystem::path& folder) {
  std::optional<std::uint64_t> size = target.size;
  if (!size && target.url) size = server_size(*target.url);
  if (!size) return std::unexpected(std::string("neither the feed nor the server states a size for this download"));

  std::filesystem::path measured = folder;
  // A path whose status cannot be read, for example because it does not exist yet, is replaced by
  // its parent until one can be read.
  for (;;) {
    std::error_code ec;
    (void)std::filesystem::status(measured, ec);
    if (!ec) break;
    // A root, or a path with no relative part, has no parent left to try.
    if (!measured.has_relative_path() || measured.parent_path() == measured) {
      return std::unexpected(std::string("no existing parent path"));
    }
    measured = measured.parent_path();
    // A relative path such as "a/b" climbs to "a" and then to "", which ends the search.
    if (measured.empty()) return std::unexpected(std::string("no existing parent path"));
  }

  struct statvfs st {};
  if (::statvfs(measured.c_str(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  // Blocks that an unprivileged process may use, times the fragment size, counted in bytes.
  const std::uint64_t free_bytes = base::saturating_times(st.f_bavail, st.f_frsize);
  // The folder as asked, not the ancestor that was measured, becomes the reported volume.
  return assess(target, *size, free_bytes, folder);
}

}  // namespace install
