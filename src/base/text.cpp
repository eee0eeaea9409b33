/*
 * Byte-level UTF-8 helpers that need no library: strict validation, escaping of control and
 * bidirectional characters for terminals, excerpts bounded by code points, white space trimming,
 * query splitting, UTF-8 encoding and Base64 decoding. valid_sequence is the strict decoder shared
 * by is_valid_utf8, json_visible, visible and head. decode is a lenient variant used only by
 * trim_unicode.
 */
#include "base/text.hpp"

#include <cstdint>

namespace base::text {
namespace {

// Decodes one code point at s[i] (valid UTF-8 assumed where called); returns its length.
std::size_t decode(std::string_view s, std::size_t i, std::uint32_t& cp) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  // The length comes from the lead byte alone; continuation bytes are not checked.
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  if (i + n > s.size()) {
    cp = 0xFFFD;
    return 1;
  }
  // The mask keeps the payload bits of the lead byte: n 2 gives 0x1F, 3 gives 0x0F, 4 gives 0x07.
  cp = c & (0x3F >> (n - 1));
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return n;
}

// The length of the well-formed UTF-8 sequence at s[i] and its code point; 0 when there is none.
std::size_t valid_sequence(std::string_view s, std::size_t i, std::uint32_t& cp) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t len;
  // Leads 0xC0 and 0xC1 could only start overlong two-byte forms, so the range begins at 0xC2;
  // leads from 0xF5 up would exceed U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Rejects overlong three- and four-byte forms, UTF-16 surrogates and values past U+10FFFF: ED A0
  // 80 decodes to U+D800 and fails.
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return len;
}

bool is_space(std::uint32_t cp) {
  // The White_Space code points, listed without ICU: tab through carriage return, space, NEL,
  // no-break space and the Unicode space and line separators.
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

bool is_bidi_control(std::uint32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

std::string json_visible(std::string_view json) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size();) {
    // ASCII below DEL is copied in runs.
    std::size_t run = i;
    while (run < json.size() && static_cast<unsigned char>(json[run]) < 0x7f) ++run;
    out.append(json.substr(i, run - i));
    if ((i = run) == json.size()) break;
    std::uint32_t cp;
    const std::size_t len = valid_sequence(json, i, cp);
    // A byte outside any well-formed sequence is copied as it is, so apart from escapes the output
    // matches the input byte for byte.
    if (len == 0) {
      out += json[i++];
      continue;
    }
    if (cp <= 0x9f || is_bidi_control(cp)) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += hex[(cp >> shift) & 15];
    } else {
      out.append(json.substr(i, len));
    }
    i += len;
  }
  return out;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp;
    const std::size_t len = valid_sequence(s, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string visible(std::string_view text, Layout layout) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  // Writes the prefix and exactly two lowercase hex digits taken from the low byte of value.
  const auto escape = [&](const char* prefix, std::uint32_t value) {
    out += prefix;
    out += hex[(value >> 4) & 15];
    out += hex[value & 15];
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      ++i;
      // With Layout::kept only line feed and tab pass raw; a carriage return is still escaped.
      if (layout == Layout::kept && (c == '\n' || c == '\t')) out += static_cast<char>(c);
      else if (c == 0) out += "\\0";
      else if (c == '\t') out += "\\t";
      else if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else escape("\\x", c);
      continue;
    }
    std::uint32_t cp;
    const std::size_t len = valid_sequence(text, i, cp);
    if (len == 0) {
      // An invalid byte is escaped alone and the scan moves one byte on, so the bytes after it can
      // still start a sequence.
      escape("\\x", c);
      ++i;
    } else if (cp <= 0x9f) {
      escape("\\u00", cp);
      i += len;
    } else if (is_bidi_control(cp)) {
      escape("\\u", cp >> 8);
      escape("", cp & 0xff);
      i += len;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string_view head(std::string_view text, std::size_t max, bool& cut) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < max && i < text.size(); ++n) {
    std::uint32_t cp;
    const std::size_t len = valid_sequence(text, i, cp);
    // An invalid byte advances by one and counts as one character.
    i += len == 0 ? 1 : len;
  }
  // With max 0 the head is empty and cut is true for any non-empty text.
  cut = i < text.size();
  return text.substr(0, i);
}

std::string excerpt(std::string_view text, std::size_t max) {
  bool cut = false;
  // Only the head is escaped, so the work is bounded by max characters, though escapes can make
  // the excerpt more than max bytes long.
  std::string out = visible(head(text, max, cut));
  if (cut) out += "\u2026";
  return out;
}

std::string trim_unicode(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::uint32_t cp;
    std::size_t len = decode(s, begin, cp);
    if (!is_space(cp)) break;
    begin += len;
  }
  // end stays just past the last non-space code point; a text of only white space leaves begin at
  // its size and gives an empty result.
  std::size_t end = begin;
  std::size_t i = begin;
  while (i < s.size()) {
    std::uint32_t cp;
    std::size_t len = decode(s, i, cp);
    i += len;
    if (!is_space(cp)) end = i;
  }
  return std::string(s.substr(begin, end - begin));
}

std::vector<QueryPair> query_pairs(std::string_view query) {
  // The returned keys and values are views into query, so its buffer must outlive them.
  std::vector<QueryPair> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    // A trailing "&" leaves an empty rest and ends the loop; "a&&b=1=2" gives a with no value and
    // b with "1=2".
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) out.push_back({piece, std::nullopt});
    else out.push_back({piece.substr(0, eq), piece.substr(eq + 1)});
  }
  return out;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Bits are gathered six per character and a byte is emitted whenever eight are pending: "TWE"
// gives 18 bits, the bytes "Ma", and its last 2 bits are dropped. A "=" padding character fails
// like any other.
std::optional<std::string> base64_decode(std::string_view text) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+' || c == '-') v = 62;
    else if (c == '/' || c == '_') v = 63;
    if (v < 0) return std::nullopt;
    // acc may lose high bits as it shifts left, but at most 13 bits are ever pending and only
    // those are read.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace base::text
