/*
 * Checks a JSON update manifest over HTTP and installs a newer app bundle in place of the running
 * one. The archive is downloaded into a locked staging folder beside the bundle, its minisign
 * signature is checked against the configured public key, and it is unpacked there. The unpacked
 * bundle's own version is then checked, and the bundle is swapped in through descriptors held open
 * on it. The same semantic-version parser and comparer judge both the manifest's offer and the
 * unpacked bundle's Info.plist. A process-wide set of staging folders under one mutex lets
 * discard_staging stop downloads and remove their folders at quit, and that mutex is also held
 * across the swap; tidy clears folders left by earlier runs.
 */
#include "updater/updater.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "bundle/info_plist.hpp"
#include "bundle/tree.hpp"
#include "platform/archive.hpp"
#include "platform/fs.hpp"
#include "platform/fs_tree.hpp"
#include "strict_json/strict.hpp"
#include "platform/http.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/volume.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// Used for both the manifest request and the download; only the manifest also gets a total time
// limit, while the download is bounded by a stall rate instead.
constexpr std::chrono::seconds kConnectTimeout{15};
constexpr std::chrono::seconds kManifestTimeout{60};
// 1 << 20 bytes is 1 MiB, the limit named in check's refusal; a reply flagged as truncated at this
// size is refused rather than parsed.
constexpr std::uint64_t kManifestMax = 1 << 20;
// The block size for streaming the archive through the hashes, so the download is never read into
// memory whole.
constexpr std::size_t kReadBlock = 256 * 1024;
// Applied to the manifest's version text and to the unpacked bundle's version after a leading 'v'
// is removed; the refusal messages spell out 64.
constexpr std::size_t kMaxVersionLength = 64;

bool is_web_address(std::string_view url) { return url.starts_with("https://") || url.starts_with("http://"); }

// ---- semantic versions ----

struct Version {
  // Kept as digit strings rather than integers, so a number of any length compares without
  // overflow (compare_numbers orders by length first).
  std::array<std::string, 3> core;  // decimal digits, no leading zeros
  std::vector<std::string> pre;     // prerelease identifiers
};

// False for an empty string, so an empty identifier, as in "1..2" or "1.0.0-", is refused by every
// caller.
bool all_of(std::string_view s, bool (*pred)(char)) { return !s.empty() && std::all_of(s.begin(), s.end(), pred); }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool ident_char(char c) { return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }
bool numeric(std::string_view s) { return all_of(s, digit); }
// "0" passes, "07" and "" fail.
bool canonical_number(std::string_view s) { return numeric(s) && (s.size() == 1 || s[0] != '0'); }

// Always returns at least one piece, and separators at either end give empty pieces: split("a.",
// '.') gives {"a", ""}, split("", '.') gives {""}.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// Removes at most one lower-case 'v'; "V1.0.0" keeps its 'V' and then fails to parse.
std::string_view without_v(std::string_view s) {
  if (s.starts_with('v')) s.remove_prefix(1);
  return s;
}

// Strips the 'v', cuts build metadata at the first '+', then the prerelease at the first '-' of
// what remains, then reads the three core numbers. Build identifiers are checked but dropped, so
// they never affect comparison. Example: "v1.2.3-rc.1+b.5" gives core {"1","2","3"} and pre
// {"rc","1"}.
std::optional<Version> parse_version(std::string_view s) {
  s = without_v(s);
  if (const auto plus = s.find('+'); plus != std::string_view::npos) {
    // Build identifiers need only be non-empty runs of letters, digits and '-'; unlike prerelease
    // ones, leading zeros are allowed here.
    for (auto id : split(s.substr(plus + 1), '.'))
      if (!all_of(id, ident_char)) return std::nullopt;
    s = s.substr(0, plus);
  }
  Version v;
  const auto dash = s.find('-');
  if (dash != std::string_view::npos) {
    for (auto id : split(s.substr(dash + 1), '.')) {
      // A purely numeric prerelease identifier may not have a leading zero: "-01" is refused,
      // while "-0a" passes because it is not all digits.
      if (!all_of(id, ident_char) || (numeric(id) && !canonical_number(id))) return std::nullopt;
      v.pre.emplace_back(id);
    }
    s = s.substr(0, dash);
  }
  const auto core = split(s, '.');
  if (core.size() != 3) return std::nullopt;
  for (std::size_t i = 0; i < 3; ++i) {
    if (!canonical_number(core[i])) return std::nullopt;
    v.core[i] = std::string(core[i]);
  }
  return v;
}

// Both inputs are canonical digit strings, so a longer one is larger and equal lengths order as
// bytes: "10" against "9" gives 1 from the size test alone.
int compare_numbers(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// Returns -1, 0 or 1: core numbers first, then prerelease by the semantic-versioning precedence
// rules.
int compare(const Version& a, const Version& b) {
  for (std::size_t i = 0; i < 3; ++i)
    if (int c = compare_numbers(a.core[i], b.core[i])) return c;
  // A version without a prerelease ranks above the same core with one: 1.0.0 > 1.0.0-rc.1.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const bool na = numeric(a.pre[i]), nb = numeric(b.pre[i]);
    int c = 0;
    // Two numeric identifiers compare as numbers; a numeric one ranks below an alphanumeric one;
    // two alphanumeric ones compare by bytes, so "beta" > "alpha" and "2" < "a".
    if (na && nb) c = compare_numbers(a.pre[i], b.pre[i]);
    else if (na != nb) c = na ? -1 : 1;
    else c = a.pre[i] < b.pre[i] ? -1 : (a.pre[i] == b.pre[i] ? 0 : 1);
    if (c) return c;
  }
  // When all shared identifiers are equal, the longer list wins: 1.0.0-alpha < 1.0.0-alpha.1.
  return a.pre.size() == b.pre.size() ? 0 : (a.pre.size() < b.pre.size() ? -1 : 1);
}

// ---- minisign keys and signatures ----

bool sodium_ready() {
  // Initialised once per process by the static's first use; sodium_init's 1 (already initialised)
  // also counts as ready.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// The buffer holds the largest possible decoded length plus slack; white space in the text is
// skipped, and the end check refuses any text left over after the decoded part.
std::optional<Bytes> base64(std::string_view text) {
  Bytes out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

// Accepts LF or CRLF endings, and drops trailing empty lines so a final newline does not add a
// line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines = split(text, '\n');
  for (auto& l : lines)
    if (l.ends_with('\r')) l.remove_suffix(1);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

using KeyId = std::array<unsigned char, 8>;

// As minisign shows it: the 64-bit little-endian number in upper-case hex.
std::string key_id_text(const KeyId& id) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  // Walking the bytes from the last to the first prints the little-endian number most significant
  // digit first.
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    s += digits[*it >> 4];
    s += digits[*it & 15];
  }
  return s;
}

struct PublicKey {
  KeyId id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

// The setting is the base64 of a whole key file, so it is decoded twice: the outer decode gives
// the file's text, an optional untrusted-comment line is dropped, and the one line left must
// decode to "Ed", an 8-byte key id and the 32-byte Ed25519 key, 42 bytes in all.
std::expected<PublicKey, std::string> parse_public_key(std::string_view setting) {
  const std::string bad = "the configured update public key is not a minisign public key";
  auto file = base64(setting);
  if (!file) return std::unexpected(bad);
  auto lines = lines_of(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
  if (!lines.empty() && lines.front().starts_with("untrusted comment:")) lines.erase(lines.begin());
  if (lines.size() != 1) return std::unexpected(bad);
  auto raw = base64(lines.front());
  if (!raw || raw->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return std::unexpected(bad);
  PublicKey k;
  std::copy_n(raw->begin() + 2, 8, k.id.begin());
  std::copy_n(raw->begin() + 10, k.key.size(), k.key.begin());
  return k;
}

struct Signature {
  bool prehashed = false;  // "ED": over the file's BLAKE2b-512; "Ed": over the file itself
  KeyId id{};
  std::array<unsigned char, crypto_sign_BYTES> sig{};
  std::string trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global{};
};

// As with the key, the value is the base64 of a whole signature file, which must have exactly four
// lines: untrusted comment, signature (2 + 8 + 64 = 74 bytes), trusted comment, and the 64-byte
// global signature.
std::expected<Signature, std::string> parse_signature(std::string_view manifest_value) {
  const std::string bad = "the update signature is not a minisign signature";
  auto file = base64(manifest_value);
  if (!file) return std::unexpected(bad);
  const auto lines = lines_of(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrusted))
    return std::unexpected(bad);
  auto raw = base64(lines[1]);
  auto global = base64(lines[3]);
  if (!raw || raw->size() != 2 + 8 + crypto_sign_BYTES || !global || global->size() != crypto_sign_BYTES)
    return std::unexpected(bad);
  Signature s;
  // The first two decoded bytes name the algorithm; only "Ed" and "ED" are accepted.
  const std::string_view alg(reinterpret_cast<const char*>(raw->data()), 2);
  if (alg != "Ed" && alg != "ED") return std::unexpected(bad);
  s.prehashed = alg == "ED";
  std::copy_n(raw->begin() + 2, 8, s.id.begin());
  std::copy_n(raw->begin() + 10, s.sig.size(), s.sig.begin());
  // The text after the prefix is kept byte for byte, since the global signature covers exactly
  // these bytes.
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::copy(global->begin(), global->end(), s.global.begin());
  return s;
}

// The key id must match and the trusted comment's signature must hold.
std::expected<void, std::string> check_signature_header(const Signature& s, const PublicKey& k) {
  // Key ids are compared before any signature arithmetic, so a file signed with another key gets a
  // message naming both ids.
  if (s.id != k.id)
    return std::unexpected("the update is signed with another key (key id " + key_id_text(s.id) + ", expected " +
                           key_id_text(k.id) + ")");
  // The global signature covers the 64 signature bytes followed by the trusted comment, so neither
  // can be exchanged without this check failing.
  Bytes signed_part(s.sig.begin(), s.sig.end());
  signed_part.insert(signed_part.end(), s.trusted_comment.begin(), s.trusted_comment.end());
  if (crypto_sign_verify_detached(s.global.data(), signed_part.data(), signed_part.size(), k.key.data()) != 0)
    return std::unexpected(std::string("the update signature's trusted comment does not verify"));
  return {};
}

// Feeds the file to `take` in blocks.
std::expected<void, std::string> read_blocks(const fs::path& file,
                                             const std::function<void(const unsigned char*, std::size_t)>& take) {
  // Opened through platform::fs::open_own; its error text is passed on inside the download
  // message.
  auto own = ::platform::fs::open_own(file);
  if (!own) return std::unexpected("could not read the download: " + own.error());
  Bytes buf(kReadBlock);
  for (;;) {
    const ssize_t got = ::read(own->fd.get(), buf.data(), buf.size());
    // A read interrupted by a signal is retried; other errors end the walk with errno's text.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected("could not read the download: " + std::string(std::strerror(errno)));
    if (got == 0) break;
    // Each call gets only the bytes actually read, which may be fewer than a block; a read of 0
    // ends the file.
    take(buf.data(), static_cast<std::size_t>(got));
  }
  return {};
}

// Ed25519 over a message streamed from the file: [S]B == R + [SHA-512(R || A || M)]A, checked
// as R == [S]B - [k]A with libsodium's group operations, so the file is never held whole.
std::expected<bool, std::string> verify_ed25519_streamed(const Signature& s, const PublicKey& k, const fs::path& file) {
  // The signature is R (first 32 bytes) followed by the scalar S (last 32 bytes).
  const unsigned char* r = s.sig.data();
  const unsigned char* scalar = s.sig.data() + 32;
  // S must be canonical: below the group order L (little-endian).
  static constexpr unsigned char kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                               0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                               0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // Compares from the most significant byte (index 31) down; a scalar equal to the order leaves
  // `below` false and is refused like a larger one.
  bool below = false;
  for (int i = 31; i >= 0; --i) {
    if (scalar[i] != kOrder[i]) {
      below = scalar[i] < kOrder[i];
      break;
    }
  }
  // A non-canonical S or a public key that is not a valid point gives false, a plain mismatch,
  // rather than an error text.
  if (!below || crypto_core_ed25519_is_valid_point(k.key.data()) != 1) return false;

  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  // The hash input is R, then the public key A, then the file's bytes as the message, in that
  // order.
  crypto_hash_sha512_update(&st, r, 32);
  crypto_hash_sha512_update(&st, k.key.data(), k.key.size());
  if (auto read = read_blocks(file, [&](const unsigned char* p, std::size_t n) { crypto_hash_sha512_update(&st, p, n); });
      !read)
    return std::unexpected(read.error());
  unsigned char h[crypto_hash_sha512_BYTES];
  crypto_hash_sha512_final(&st, h);
  unsigned char kk[crypto_core_ed25519_SCALARBYTES];
  // Reduces the 64-byte hash modulo the group order to the 32-byte scalar k.
  crypto_core_ed25519_scalar_reduce(kk, h);

  unsigned char sb[32], ka[32], check[32];
  // The noclamp forms use S and k exactly as given; any failing group operation counts as a
  // mismatch.
  if (crypto_scalarmult_ed25519_base_noclamp(sb, scalar) != 0) return false;
  if (crypto_scalarmult_ed25519_noclamp(ka, kk, k.key.data()) != 0) return false;
  if (crypto_core_ed25519_sub(check, sb, ka) != 0) return false;
  // A constant-time comparison of the computed point with R.
  return sodium_memcmp(check, r, 32) == 0;
}

// "ED" signatures hash the file with BLAKE2b-512 (generichash at its 64-byte maximum) and check an
// ordinary detached signature over that digest; "Ed" signatures stream the file through
// verify_ed25519_streamed. Read failures return the read's text, mismatches one fixed sentence.
std::expected<void, std::string> verify_file(const Signature& s, const PublicKey& k, const fs::path& file) {
  bool good = false;
  if (s.prehashed) {
    crypto_generichash_state st;
    crypto_generichash_init(&st, nullptr, 0, crypto_generichash_BYTES_MAX);
    if (auto read = read_blocks(file, [&](const unsigned char* p, std::size_t n) { crypto_generichash_update(&st, p, n); });
        !read)
      return std::unexpected(read.error());
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&st, digest, sizeof digest);
    good = crypto_sign_verify_detached(s.sig.data(), digest, sizeof digest, k.key.data()) == 0;
  } else {
    auto r = verify_ed25519_streamed(s, k, file);
    if (!r) return std::unexpected(r.error());
    good = *r;
  }
  if (!good) return std::unexpected(std::string("the update signature does not match the downloaded file"));
  return {};
}

// ---- the running executable and its bundle ----

// Read while the process starts: after a swap the link names the moved-away file.
const fs::path g_start_executable = [] {
  // A failed read leaves the path empty, which tidy_at_start and restart test for.
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec);
}();

std::vector<std::string> running_arguments() {
  // The kernel's list of the command-line arguments, each ended by a NUL byte.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (auto piece : split(all, '\0')) args.emplace_back(piece);
  if (!args.empty() && args.back().empty()) args.pop_back();  // after the final NUL
  if (!args.empty()) args.erase(args.begin());                 // the program itself
  return args;
}

// ---- downloading ----

struct Fd {
  // Owns a descriptor until destroyed; download sets it to -1 after its own close so it is not
  // closed twice.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// "1 GiB", "1 KiB", "7 bytes": the largest binary unit that divides the size.
std::string size_text(std::uint64_t n) {
  static constexpr std::pair<std::uint64_t, const char*> kUnits[] = {
      {std::uint64_t{1} << 30, "GiB"}, {std::uint64_t{1} << 20, "MiB"}, {std::uint64_t{1} << 10, "KiB"}};
  // The first unit that divides the size evenly is used: 3145728 gives "3 MiB", while 1536 is no
  // whole number of KiB and gives "1536 bytes".
  for (const auto& [unit, name] : kUnits)
    if (n >= unit && n % unit == 0) return std::to_string(n / unit) + " " + name;
  return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

// Creates the file exclusively, streams the body into it through the handlers, stops at
// max_download (by the announced length or by the bytes received), at a quit, or when the room
// check refuses, and reports write errors before refusals before transport errors.
std::expected<void, std::string> download(
    const Settings& s, const std::string& url, const fs::path& file, const std::atomic<bool>& discarded,
    const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>& on_chunk) {
  Fd out;
  // O_EXCL fails if anything already has this name, so an existing file or link there is never
  // written through; 0600 keeps it to the owner.
  out.fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out.fd < 0) return std::unexpected("could not write the download: " + std::string(std::strerror(errno)));

  const std::string too_large = "could not download the update: it is larger than " + size_text(s.max_download);
  std::optional<std::uint64_t> total;
  std::uint64_t received = 0;
  std::string write_error, refused;
  // The volume beside the app keeps the unpack's reserve free while the download is written.
  ::platform::volume::WriteRoom room(::platform::archive::Bounds{}.reserve);
  platform::http::StreamHandlers handlers;
  // Refused at the headers when the announced length is already too large.
  handlers.on_start = [&](std::optional<std::uint64_t> length) {
    // The announced length, if any, is kept for the room check, progress and the final length
    // check; returning false stops the transfer.
    total = length;
    if (total && *total > s.max_download) refused = too_large;
    return refused.empty();
  };
  handlers.on_data = [&](const char* data, std::size_t len) {
    // Set by discard_staging when the app quits, so a running download stops at its next chunk.
    if (discarded.load()) {
      refused = "could not download the update: the app is quitting";
      return false;
    }
    // Written as a subtraction, which cannot wrap because received never passes max_download: with
    // 10 MiB allowed, 9 MiB received and a 2 MiB chunk, the chunk is refused.
    if (len > s.max_download - received) {
      refused = too_large;
      return false;
    }
    // When no length was announced, 0 is passed as the expected total.
    if (!room.allows(out.fd, received, len, total.value_or(0))) {
      refused = "not enough free space beside the app to download the update";
      return false;
    }
    // Loops over partial writes and retries writes interrupted by a signal.
    for (std::size_t done = 0; done < len;) {
      const ssize_t n = ::write(out.fd, data + done, len - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        write_error = std::strerror(errno);
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    received += len;
    // Progress is reported only after the chunk is fully written.
    if (on_chunk) on_chunk(len, total);
    return true;
  };
  platform::http::Options options;
  options.connect_timeout = kConnectTimeout;
  options.stall_timeout = s.rate_window;
  options.stall_rate = s.min_rate;
  options.use_proxy_env = true;
  auto got = platform::http::get_stream(url, options, handlers);
  // The handlers' own reasons are checked before the transfer's result, so they are what the
  // caller reads.
  if (!write_error.empty()) return std::unexpected("could not write the download: " + write_error);
  if (!refused.empty()) return std::unexpected(refused);
  // A failure whose text starts with kTooSlow is reworded with the configured rate and window,
  // e.g. "less than 16 KiB/s arrived for 30 s".
  if (!got && got.error().starts_with(platform::http::kTooSlow))
    return std::unexpected("could not download the update: less than " + size_text(s.min_rate) + "/s arrived for " +
                           std::to_string(s.rate_window.count()) + " s");
  if (!got) return std::unexpected("could not download the update: " + got.error());
  // A body shorter or longer than the announced length is refused even when the transfer itself
  // succeeded.
  if (total && received != *total)
    return std::unexpected("could not download the update: " + std::to_string(received) + " of " +
                           std::to_string(*total) + " bytes arrived");
  // Errors from writes already made can surface at close, so its failure is reported; the
  // descriptor is cleared on both paths so Fd's destructor leaves it alone.
  if (::close(out.fd) != 0) {
    out.fd = -1;
    return std::unexpected("could not write the download: " + std::string(std::strerror(errno)));
  }
  out.fd = -1;
  return {};
}

// ---- unpacking and the swap ----

// Unpacks the archive into the empty folder; gives the one top-level ".app" folder. The unpack
// follows the app install's rules: no member outside the folder, only folders, files and links,
// no ownership or set-id bits from the archive, and bounded by the archive's size and the room
// left on the volume.
std::expected<fs::path, std::string> unpack(const fs::path& archive, const fs::path& folder) {
  const ::platform::archive::Bounds bounds;
  if (auto unpacked = ::platform::archive::unpack_tar_gz(archive, folder, bounds); !unpacked) {
    using ::platform::archive::Refusal;
    const Refusal& r = unpacked.error();
    // Each refusal kind becomes its own sentence; kinds without a case here fall back to the
    // archive's text.
    switch (r.kind) {
      case Refusal::outside:
        return std::unexpected("the update archive holds a member outside its folder: " + r.text);
      case Refusal::special:
        return std::unexpected("the update archive holds a device, FIFO or socket: " + r.member);
      case Refusal::too_large:
        return std::unexpected("the update archive unpacks to more than " + std::to_string(bounds.ratio) +
                               " times its size");
      case Refusal::no_room:
        return std::unexpected(std::string("not enough free space beside the app to unpack the update"));
      case Refusal::no_inodes:
        return std::unexpected(std::string("not enough free inodes beside the app to unpack the update"));
      default:
        return std::unexpected("the update archive could not be unpacked: " + r.text);
    }
  }
  std::vector<fs::path> top;
  std::error_code ec;
  // Lists only the top level of the folder the archive was just unpacked into.
  for (const auto& entry : fs::directory_iterator(folder, ec)) top.push_back(entry.path());
  if (ec) return std::unexpected("the update archive could not be unpacked: " + ec.message());
  // The name must be longer than ".app" alone and end with it, and bundle::is_real_folder must
  // accept the entry: "X.app" passes, ".app" does not.
  const bool one_app = top.size() == 1 && top[0].filename().native().size() > 4 &&
                       top[0].filename().native().ends_with(".app") && bundle::is_real_folder(top[0]);
  if (!one_app) return std::unexpected(std::string("the update archive does not hold exactly one top-level .app folder"));
  return top[0];
}

// The staging folders of this process's downloads, so that a quit can remove them. The lock
// is also held across a swap, so a quit never removes a bundle that is moving.
struct Active {
  // The staging folder's path and whether a quit has asked its download to stop.
  fs::path path;
  std::atomic<bool> discarded{false};
};
// Guards g_staging; swap holds it for the whole move, and discard_staging takes it before removing
// folders.
std::mutex g_staging_mutex;
// Entries are keyed by pointer, so two stagings with equal paths stay separate entries.
std::set<std::shared_ptr<Active>> g_staging;

// A folder beside the bundle, locked (flock on the folder itself) while it is in use so that
// the start-up tidying of another process leaves it alone; it goes away with this object
// unless kept.
struct Staging {
  std::shared_ptr<Active> active = std::make_shared<Active>();
  // A reference into active, declared after it so it is bound once active exists; it stays valid
  // as long as this object.
  const fs::path& path = active->path;
  // The folder made for it, held by its descriptor: nothing else at its name is used.
  std::optional<::platform::fs::HeldFolder> held;
  // Set by swap when the folder may still hold the previous bundle, so the destructor leaves it.
  bool keep = false;

  explicit Staging(fs::path p) {
    active->path = std::move(p);
    // If the folder cannot be opened, held stays empty and the caller refuses to go on; the
    // non-blocking lock's result is not checked.
    if (auto h = ::platform::fs::HeldFolder::open(path)) {
      held.emplace(std::move(*h));
      (void)::flock(held->fd(), LOCK_EX | LOCK_NB);
    }
    // Registered only after the path is set, so discard_staging never sees an empty path from
    // here.
    std::lock_guard lock(g_staging_mutex);
    g_staging.insert(active);
  }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  // Unregisters under the mutex before removing the folder, so discard_staging does not remove it
  // as well.
  ~Staging() {
    {
      std::lock_guard lock(g_staging_mutex);
      g_staging.erase(active);
    }
    if (!keep && held) held->remove(path);
  }
};

// Joined between the bundle's name and mkdtemp's six characters to name staging folders, which is
// what tidy matches.
const std::string kStagingMark = ".update-";

// ".Zarn Suite.app.update-" for the bundle "…/Zarn Suite.app".
std::string staging_prefix(const fs::path& bundle) { return "." + bundle.filename().native() + kStagingMark; }

// Given when a held descriptor no longer matches the name it was opened at.
const char* const kReplaced = "could not install the update: the unpacked app is no longer the one that was checked";

// Puts the held, checked bundle at `fresh` in the place of the running one.
std::expected<void, std::string> swap(const fs::path& bundle, const fs::path& fresh,
                                      const ::platform::fs::HeldFolder& checked, Staging& staging,
                                      const ::platform::fs::Moves& moves) {
  // The running bundle is moved inside the staging folder, which is where tidy looks for
  // "previous" after an interrupted update.
  const fs::path aside = staging.path / "previous";
  // Held for the whole swap, so a quit either waits for it to finish or has already marked the
  // staging discarded.
  std::lock_guard lock(g_staging_mutex);
  if (staging.active->discarded.load())
    return std::unexpected(std::string("could not install the update: the app is quitting"));
  // Refused unless the staging folder's name still refers to the held folder.
  if (!staging.held->at(staging.path)) return std::unexpected(std::string(kReplaced));
  auto swapped = ::platform::fs::swap_held(bundle, fresh, aside, moves, checked);
  if (swapped) return {};
  const auto& f = swapped.error();
  // Moving the running app aside failed, so nothing has moved yet.
  if (f.step == ::platform::fs::SwapFailure::aside)
    return std::unexpected("could not move the running app aside: " + f.error.message());
  if (f.step == ::platform::fs::SwapFailure::replaced) {
    // The bundle found at the new app's name was not the checked one; if the previous app could
    // not be restored, it may remain in the staging folder, which is then kept.
    staging.keep = !f.restored;  // the previous app may still lie inside it
    return std::unexpected(std::string(kReplaced));
  }
  // The new app could not be moved in and the previous one is not back: the staging folder is kept
  // and the message gives where it lies.
  if (!f.restored) {
    staging.keep = true;
    return std::unexpected("could not move the new app into place: " + f.error.message() +
                           "; the previous app could not be put back and is at " + aside.string());
  }
  return std::unexpected("could not move the new app into place: " + f.error.message());
}

// The unpacked bundle must be the offered version and newer than the running one: the
// unsigned manifest alone never decides what is installed.
// The bundle is the folder open on `fresh`, named `name`; its executable must be no link out of it.
std::expected<void, std::string> check_bundle_version(int fresh, const std::string& name, const Update& u,
                                                      const Version& current, const std::string& current_text) {
  // A printable form of the folder name, used for the Info.plist lookup and in messages.
  const std::string shown = base::text::visible(name);
  const auto own = bundle::own_info_plist_bytes_at(fresh, shown);
  if (!own) return std::unexpected("the update's app is refused: " + own.error());
  const std::string exe = bundle::executable_path(*own, name);
  // The bundle's executable, as named by its Info.plist, may not resolve to outside the bundle.
  if (bundle::resolve_inside(fresh, exe) == bundle::Inside::out)
    return std::unexpected("the update's app is refused: " + shown + "/" + base::text::visible(exe) +
                           " is a link out of the app");
  // A missing Info.plist, a missing key or an empty value all give the same "no version" refusal.
  const auto found = *own ? bundle::info_string(**own, "CFBundleShortVersionString") : std::nullopt;
  if (!found || found->empty()) return std::unexpected(std::string("the update's app has no version in its Info.plist"));
  // Both sides lose a leading 'v', so an offered "v1.2.0" matches "1.2.0" in the Info.plist.
  const std::string_view have = without_v(*found), offered = without_v(u.version);
  if (have.size() > kMaxVersionLength)
    return std::unexpected(std::string("the update's app has a version longer than 64 characters"));
  // Exact text equality, so "1.2.0+b1" against "1.2.0" is refused although the two compare as
  // equal versions.
  if (have != offered)
    return std::unexpected("the update's app is version " + base::text::excerpt(have) + ", not the offered " +
                           base::text::excerpt(offered));
  const auto parsed = parse_version(have);
  if (!parsed) return std::unexpected("the update's app version " + base::text::excerpt(have) + " is not a semantic version");
  // Must be strictly newer than the running version; the same version is refused.
  if (compare(*parsed, current) <= 0)
    return std::unexpected("the update's app version " + base::text::excerpt(have) + " is not newer than the running " +
                           current_text);
  return {};
}

// The nearest ancestor named "….app", read from the path as given (it may be missing).
std::optional<fs::path> bundle_by_name(const fs::path& executable) {
  std::error_code ec;
  const fs::path abs = fs::absolute(executable, ec).lexically_normal();
  if (ec) return std::nullopt;
  // Stops at the root, which has no relative part.
  for (fs::path p = abs.parent_path(); p.has_relative_path(); p = p.parent_path()) {
    const std::string name = p.filename().native();
    if (name.size() > 4 && name.ends_with(".app")) return p;
  }
  return std::nullopt;
}

}  // namespace

// Fetches the manifest from the first endpoint only, requires a version, platforms and an entry
// with url and signature for s.target, and gives an empty optional, not an error, when the offered
// version is not newer.
std::expected<std::optional<Update>, std::string> check(const Settings& s) {
  if (s.endpoints.empty()) return std::unexpected(std::string("no update endpoint is configured"));
  const std::string& endpoint = s.endpoints.front();
  if (!is_web_address(endpoint))
    return std::unexpected(std::string("the update endpoint is not an http or https address"));
  const auto current = parse_version(s.current_version);
  if (!current) return std::unexpected("the running version \"" + s.current_version + "\" is not a semantic version");

  platform::http::Options options;
  options.connect_timeout = kConnectTimeout;
  options.total_timeout = kManifestTimeout;
  options.max_body = kManifestMax;
  options.use_proxy_env = true;
  // A GET with no extra headers or body; redirects are followed.
  auto reply = platform::http::request({"GET", endpoint, {}, std::nullopt, platform::http::Redirects::follow}, options);
  if (!reply) return std::unexpected("could not fetch the update manifest: " + reply.error().message);
  if (reply->status != 200)
    return std::unexpected("the update server answered the manifest request with status " +
                           std::to_string(reply->status));
  if (reply->truncated) return std::unexpected(std::string("the update manifest is larger than 1 MiB"));

  // A refused text (not JSON, too deep or too many values) comes back discarded and is reported as
  // "not a JSON object".
  const auto doc = strict_json::parse_bounded<nlohmann::json>(reply->body);
  const std::string bad = "the update manifest is not valid: ";
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected(bad + "not a JSON object");
  Update u;
  // Missing or null satisfies only an optional field; a present non-string value fails either way.
  auto text = [&](const nlohmann::json& obj, const char* key, std::string& into, bool required) {
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return !required;
    if (!it->is_string()) return false;
    into = it->get<std::string>();
    return true;
  };
  if (!text(doc, "version", u.version, true)) return std::unexpected(bad + "no version text");
  // Checked before parsing, so an overlong version is refused by length alone.
  if (u.version.size() > kMaxVersionLength) return std::unexpected(bad + "the version is longer than 64 characters");
  if (!text(doc, "notes", u.notes, false)) return std::unexpected(bad + "notes is not text");
  if (!text(doc, "pub_date", u.pub_date, false)) return std::unexpected(bad + "pub_date is not text");
  const auto published = parse_version(u.version);
  if (!published) return std::unexpected(bad + "the version \"" + base::text::excerpt(u.version) + "\" is not a semantic version");
  const auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) return std::unexpected(bad + "no platforms");
  const auto entry = platforms->find(s.target);
  if (entry == platforms->end()) return std::unexpected("the update manifest has no entry for " + s.target);
  if (!entry->is_object() || !text(*entry, "url", u.url, true) || !text(*entry, "signature", u.signature, true))
    return std::unexpected(bad + "the entry for " + s.target + " lacks its url or signature");
  // An equal or older offer is no update rather than an error.
  if (compare(*published, *current) <= 0) return std::optional<Update>();
  return std::optional<Update>(std::move(u));
}

std::expected<void, std::string> download_and_install(
    const Settings& s, const Update& u,
    const std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> total)>& on_chunk,
    const std::function<void()>& on_done) {
  // The public form passes the executable path read at start and the system's moves; the detail
  // form takes them as parameters.
  return detail::download_and_install(s, u, g_start_executable, on_chunk, on_done, ::platform::fs::system_moves());
}

std::string plain_version(std::string_view version) { return std::string(without_v(version)); }

const fs::path& start_executable() { return g_start_executable; }

// When the executable's path could not be read at start, no tidying happens.
void tidy_at_start() {
  if (!g_start_executable.empty()) detail::tidy(g_start_executable);
}

// Marks every active download discarded so its next chunk stops it, then removes its folder; the
// mutex makes this wait for a swap in progress.
void discard_staging() {
  std::lock_guard lock(g_staging_mutex);
  for (const auto& a : g_staging) {
    a->discarded.store(true);
    ::platform::fs::remove_tree(a->path);
  }
}

// Restarts with the arguments this process was started with, read from /proc.
std::expected<void, std::string> restart(const std::function<void(int)>& request_exit) {
  return detail::restart(g_start_executable, running_arguments(), request_exit);
}

namespace detail {

// Resolves links with canonical and gives the nearest ancestor named "….app"; a path that no
// longer exists fails.
std::expected<fs::path, std::string> bundle_of(const fs::path& executable) {
  std::error_code ec;
  const fs::path real = fs::canonical(executable, ec);
  if (!ec) {
    for (fs::path p = real.parent_path(); p.has_relative_path(); p = p.parent_path()) {
      const std::string name = p.filename().native();
      if (name.size() > 4 && name.ends_with(".app")) return p;
    }
  }
  return std::unexpected(std::string("the running executable is not inside an app bundle"));
}

std::expected<void, std::string> download_and_install(
    const Settings& s, const Update& u, const fs::path& executable,
    const std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> total)>& on_chunk,
    const std::function<void()>& on_done, const ::platform::fs::Moves& moves) {
  // Everything that needs no network comes first: the library, the address, the key, the signature
  // and its trusted comment, the bundle and the running version.
  if (!sodium_ready()) return std::unexpected(std::string("the signature library could not be initialised"));
  if (!is_web_address(u.url)) return std::unexpected(std::string("the update address is not an http or https address"));
  auto key = parse_public_key(s.pubkey);
  if (!key) return std::unexpected(key.error());
  auto sig = parse_signature(u.signature);
  if (!sig) return std::unexpected(sig.error());
  if (auto header = check_signature_header(*sig, *key); !header) return std::unexpected(header.error());
  auto bundle = bundle_of(executable);
  if (!bundle) return std::unexpected(bundle.error());
  const auto current = parse_version(s.current_version);
  if (!current) return std::unexpected("the running version \"" + s.current_version + "\" is not a semantic version");

  // Everything happens in a folder beside the bundle (the same file system, so the moves are
  // renames), removed afterwards whatever the outcome.
  std::string tmpl = (bundle->parent_path() / (staging_prefix(*bundle) + "XXXXXX")).native();
  if (!::mkdtemp(tmpl.data()))
    return std::unexpected("could not create a folder beside the app: " + std::string(std::strerror(errno)));
  // From here on every return removes the folder through Staging's destructor unless swap set
  // keep.
  Staging staging{tmpl};
  if (!staging.held) return std::unexpected(std::string("could not create a folder beside the app: it was replaced"));
  const fs::path archive = staging.path / "update.tar.gz";
  if (auto got = download(s, u.url, archive, staging.active->discarded, on_chunk); !got)
    return std::unexpected(got.error());
  // Called once the download is complete, before the signature is checked.
  if (on_done) on_done();
  // The signature is checked before anything in the archive is unpacked.
  if (auto verified = verify_file(*sig, *key, archive); !verified) return std::unexpected(verified.error());

  const fs::path unpacked = staging.path / "unpacked";
  std::error_code ec;
  fs::create_directory(unpacked, ec);
  if (ec) return std::unexpected("could not create a folder beside the app: " + ec.message());
  auto fresh = unpack(archive, unpacked);
  if (!fresh) return std::unexpected(fresh.error());
  // Checked through descriptors held from here on, and swapped in only while its name holds it.
  auto inside = ::platform::fs::HeldFolder::open_at(staging.held->fd(), "unpacked");
  // The app folder is opened relative to "unpacked", itself opened relative to the held staging
  // folder; if the first open fails, its empty result is moved into checked and refused.
  auto checked = inside ? ::platform::fs::HeldFolder::open_at(inside->fd(), fresh->filename().native()) : std::move(inside);
  if (!checked) return std::unexpected(std::string(kReplaced));
  if (auto version = check_bundle_version(checked->fd(), fresh->filename().native(), u, *current, s.current_version);
      !version)
    return std::unexpected(version.error());
  // Only now, after signature and version checks, does the running bundle move.
  return swap(*bundle, *fresh, *checked, staging, moves);
}

void tidy(const fs::path& executable) {
  // The real path where there is one; else the path as given, whose bundle may be the one missing.
  auto real = bundle_of(executable);
  // A canonical path needs the bundle to exist; after an interrupted swap it may be missing, so
  // the bundle's path is then derived from the name alone.
  const auto bundle = real ? std::optional<fs::path>(*real) : bundle_by_name(executable);
  if (!bundle) return;
  const std::string prefix = staging_prefix(*bundle);
  struct Found {
    fs::path path;
    fs::file_time_type when;
  };
  std::vector<Found> found;
  std::error_code ec;
  // Any listing error ends the scan quietly.
  for (fs::directory_iterator it(bundle->parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    std::error_code e;
    // Only real folders (a link to one is skipped) whose names are this bundle's prefix plus six
    // characters count.
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix) || !fs::is_directory(fs::symlink_status(it->path(), e)))
      continue;
    found.push_back({it->path(), fs::last_write_time(it->path(), e)});
  }
  // The newest first: its previous bundle is the one that ran last.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.when > b.when; });
  for (const auto& f : found) {
    auto held = ::platform::fs::HeldFolder::open(f.path);
    if (!held) continue;
    if (::flock(held->fd(), LOCK_EX | LOCK_NB) != 0) continue;  // a download of a running copy
    std::error_code e;
    // Only a real folder inside the staging folder held is put back; a link or a file there is not.
    if (!fs::exists(fs::symlink_status(*bundle, e))) {
      struct stat st {};
      // Records whether "previous" is a real folder before put_back is tried, to tell a failed
      // restore from nothing to restore.
      const bool folder = ::fstatat(held->fd(), "previous", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      if (::platform::fs::put_back(held->fd(), "previous", *bundle)) {
        std::fprintf(stderr, "[updater] put the app back from an interrupted update\n");
      } else if (folder) {
        // Without the bundle back, its only copy stays where it is.
        std::fprintf(stderr, "[updater] could not put the app back from %s\n", (f.path / "previous").c_str());
        // The staging folder is left in place, so the only copy of the app is not removed.
        continue;
      }
    }
    // Removed once the bundle exists, was put back, or there was no folder to put back.
    held->remove(f.path);
  }
}

// Starts a detached copy of the executable with the given arguments and asks for exit with code 0
// only after that start succeeded.
std::expected<void, std::string> restart(const fs::path& executable, const std::vector<std::string>& args,
                                         const std::function<void(int)>& request_exit) {
  if (executable.empty()) return std::unexpected(std::string("the running executable could not be found"));
  auto started = platform::process::spawn_detached(executable.native(), args);
  if (!started) return std::unexpected("could not start " + executable.string() + ": " + started.error());
  request_exit(0);
  return {};
}

}  // namespace detail
}  // namespace updater
