/*
 * Cleans text received from remote services for display and messages, and masks credentials in it.
 * clean() first repairs invalid UTF-8, then walks the scalar values once: controls become spaces,
 * bidirectional controls are dropped and white space is collapsed. Only after that does it cut to
 * length and re-encode. masked() rewrites each secret in both its raw and its percent-encoded
 * form.
 */
#include "base/remote_text.hpp"

#include <chrono>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/unicode.hpp"

namespace base::remote_text {

std::int64_t now_secs() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A negative count only arises when the system clock reads before 1970.
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

std::string clean(std::string_view text, std::size_t max) {
  const std::string valid = base::text::is_valid_utf8(text) ? std::string(text) : base::unicode::lossy_utf8(text);
  // Decode to scalar values, dropping white space runs into single separators.
  std::vector<UChar32> out;
  out.reserve(valid.size());
  bool pending_space = false;
  const auto* s = reinterpret_cast<const std::uint8_t*>(valid.data());
  const auto n = static_cast<std::int32_t>(valid.size());
  for (std::int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) c = 0xFFFD;
    // Controls turn into a space, so the white space test below merges them with neighbouring
    // blanks: "a\t\nb" gives "a b".
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) c = ' ';
    // Marks and overrides that would reorder the text around them leave nothing.
    if (base::text::is_bidi_control(static_cast<std::uint32_t>(c))) continue;
    if (u_isUWhiteSpace(c)) {
      // A separator is owed only after some kept character, so leading white space vanishes;
      // trailing white space leaves pending_space set and is never written.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(c);
  }
  const bool cut = out.size() > max;
  // One place is kept for the ellipsis: max 5 on a 7-character text keeps 4 characters plus "…".
  // With max 0 the result is empty and no ellipsis is added.
  if (cut) out.resize(max == 0 ? 0 : max - 1);
  std::string result;
  result.reserve(out.size() + 3);
  for (const UChar32 c : out) {
    char buf[4];
    std::int32_t len = 0;
    U8_APPEND_UNSAFE(reinterpret_cast<std::uint8_t*>(buf), len, c);
    result.append(buf, static_cast<std::size_t>(len));
  }
  if (cut && max > 0) result += "\u2026";
  return result;
}

namespace {

void replace_all(std::string& text, std::string_view what) {
  if (what.empty()) return;
  // The search resumes three bytes past the match, the UTF-8 length of the inserted "…", so the
  // scan continues after the replacement rather than inside it.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 3))
    text.replace(at, what.size(), "\u2026");
}

}  // namespace

std::string masked(std::string text, std::initializer_list<std::string_view> secrets) {
  for (const auto secret : secrets) {
    replace_all(text, secret);
    // The encoded form is searched only when it differs, e.g. a secret holding "+" or "/" also
    // shows up as "%2B" or "%2F" inside a URL.
    if (const std::string encoded = base::unicode::percent_encode(secret); encoded != secret) replace_all(text, encoded);
  }
  return text;
}

}  // namespace base::remote_text
