/*
 * Computes SHA-256 digests with OpenSSL's EVP interface, either streaming a file opened through
 * platform::fs::open_own in 1 MiB reads or hashing bytes held in memory, and renders them as
 * lowercase hex. It also compares checksum texts leniently and formats byte counts for display.
 */
#include "install/digest.hpp"

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "base/fatal.hpp"
#include "base/unicode.hpp"
#include "platform/fs.hpp"

namespace install {

namespace {
constexpr std::size_t kDigestBuffer = 1'048'576;

// The digest so far as lowercase hex digits.
std::string hex_digest(EVP_MD_CTX* ctx) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Finalizing ends the context, so each context yields one digest; for SHA-256, len is 32, giving
  // 64 hex digits.
  EVP_DigestFinal_ex(ctx, md, &len);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High nibble first: the byte 0xA7 becomes "a7".
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 0x0F]);
  }
  return out;
}
}  // namespace

std::expected<std::string, std::string> sha256_file(const std::filesystem::path& path,
                                                    std::optional<std::uint64_t> size) {
  auto own = platform::fs::open_own(path);
  if (!own) return std::unexpected(own.error());
  // The size is checked before any byte is read, so a file of the wrong length costs no hashing.
  if (size && own->size != *size)
    return std::unexpected(std::to_string(own->size) + " bytes, not the " + std::to_string(*size) + " stated");
  const int fd = own->fd.get();
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return std::unexpected(std::string("could not set up the SHA-256 digest"));

  std::vector<unsigned char> buf(kDigestBuffer);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A read interrupted by a signal is retried; any other error returns the system's text.
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
  }
  return hex_digest(ctx.get());
}

std::string sha256_hex(std::string_view bytes) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Unlike sha256_file, a setup failure here throws FatalStop instead of returning an error.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1)
    throw base::FatalStop("could not set up the SHA-256 digest");
  return hex_digest(ctx.get());
}

bool hashes_match(std::string_view expected, std::string_view actual) {
  const auto e = base::text::trim_unicode(expected);
  const auto a = base::text::trim_unicode(actual);
  if (e.empty() || e.size() != a.size()) return false;
  for (std::size_t i = 0; i < e.size(); ++i) {
    // Only ASCII letters are folded, so "AB" matches "ab" while other bytes must be identical.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(e[i]) != lower(a[i])) return false;
  }
  return true;
}

std::string human(std::uint64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  double x = static_cast<double>(n) / 1024.0;
  int divisions = 1;
  // The cap of 4 keeps units[] in range: 1536 gives "1.5 KB", and 1048576 gives "1.0 MB".
  while (x >= 1024.0 && divisions < 4) {
    x /= 1024.0;
    ++divisions;
  }
  static constexpr const char* units[] = {"", "KB", "MB", "GB", "TB"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s", x, units[divisions]);
  return buf;
}

}  // namespace install
