/*
 * Unicode conversions over UTF-8: lossy repair that replaces each maximal invalid subpart by one
 * U+FFFD, root-locale case mapping through ICU, percent encoding and decoding, and reading digits
 * of any script as ASCII. percent_decode ends in lossy_utf8, so its output is always well-formed
 * UTF-8.
 */
#include "base/unicode.hpp"

#include <cstdint>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace base::unicode {

namespace {

// Length of the valid UTF-8 sequence at s[i], or the length of the maximal invalid
// subpart (at least 1) negated.
int sequence_at(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t c = b(i);
  if (c < 0x80) return 1;
  int need;
  // lo and hi bound the second byte only; they are tightened after E0, ED, F0 and F4, so overlong
  // forms, surrogates and values past U+10FFFF fail at the second byte.
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // A continuation byte, or a lead of C0, C1 or F5 and above, is one invalid byte on its own.
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    // The negated count is the span of the invalid subpart: for E2 82 41 the 0x41 fails at k 2 and
    // -2 is returned, so E2 82 become one U+FFFD and 0x41 is read next. A sequence cut short by
    // the end of the text likewise returns -k.
    if (i + k >= s.size()) return -k;
    const std::uint8_t d = b(i + k);
    const std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (d < l || d > h) return -k;
  }
  return need + 1;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const int n = sequence_at(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out.append("\xEF\xBF\xBD");
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

namespace {

std::string mapped(std::string_view text, icu::UnicodeString& (icu::UnicodeString::*map)(const icu::Locale&)) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  (u.*map)(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

std::string lower(std::string_view text) { return mapped(text, &icu::UnicodeString::toLower); }

std::string upper(std::string_view text) { return mapped(text, &icu::UnicodeString::toUpper); }

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // The RFC 3986 unreserved characters. Example: a space gives "%20", and "é" (C3 A9) gives
    // "%C3%A9".
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  // The decoded bytes may be invalid UTF-8, as "%FF" is; that byte becomes U+FFFD.
  return lossy_utf8(bytes);
}

std::optional<std::string> digits_and_spaces_as_ascii(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int64_t>(text.size());
  for (std::int64_t i = 0; i < length;) {
    UChar32 c = 0;
    // U8_NEXT leaves c negative for an ill-formed sequence, which fails every branch below.
    U8_NEXT(bytes, i, length, c);
    // ASCII passes unchanged, letters and control characters included.
    if (c >= 0 && c < 0x80) {
      out += static_cast<char>(c);
    } else if (c >= 0 && u_isUWhiteSpace(c)) {
      out += ' ';
    } else if (c >= 0 && u_charType(c) == U_DECIMAL_DIGIT_NUMBER) {
      // u_charDigitValue gives the digit's value 0 to 9, so ARABIC-INDIC DIGIT THREE (U+0663)
      // becomes '3'.
      out += static_cast<char>('0' + u_charDigitValue(c));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace base::unicode
