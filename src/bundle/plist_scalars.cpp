// The text of XML scalars, held to what Python's plistlib reads: int() and float() of the
// text, its date pattern read into a calendar date, and lenient Base64.
#include <array>
#include <cstdint>
#include <optional>

#include "base/unicode.hpp"
#include "bundle/plist_readers.hpp"

namespace bundle::detail {
namespace {

// int() reads at most this many decimal digits (bases that are powers of two have no limit).
constexpr std::size_t kMaxDecimalDigits = 4300;

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool starts_with_nocase(std::string_view s, std::string_view word) {
  if (s.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if ((s[i] | 0x20) != word[i]) return false;
  return true;
}

// A decimal significand with an optional fraction and exponent, underscores already gone.
bool decimal_float(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::string_view rest = s.substr(i);
  if (rest.size() == 3 && starts_with_nocase(rest, "inf")) return true;
  if (rest.size() == 8 && starts_with_nocase(rest, "infinity")) return true;
  if (rest.size() == 3 && starts_with_nocase(rest, "nan")) return true;
  std::size_t digits = 0;
  for (; i < s.size() && is_digit(s[i]); ++i) ++digits;
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && is_digit(s[i]); ++i) ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exponent = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) ++exponent;
    if (exponent == 0) return false;
  }
  return i == s.size();
}

int two_digits(std::string_view s, std::size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }

bool digits_at(std::string_view s, std::size_t at, std::size_t n) {
  if (s.size() < at + n) return false;
  for (std::size_t i = at; i < at + n; ++i)
    if (!is_digit(s[i])) return false;
  return true;
}

bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

bool integer_text(std::string_view raw) {
  const bool hex = raw.starts_with("0x") || raw.starts_with("0X");
  const auto ascii = base::unicode::digits_and_spaces_as_ascii(raw);
  if (!ascii) return false;
  std::string_view s = trimmed(*ascii);
  if (hex) {
    s.remove_prefix(2);
    if (s.starts_with('_')) s.remove_prefix(1);  // one underscore may follow the prefix
  } else if (s.starts_with('+') || s.starts_with('-')) {
    s.remove_prefix(1);
  }
  // Digits, each underscore between two of them.
  std::size_t digits = 0;
  char prev = '_';
  for (const char c : s) {
    if (c == '_') {
      if (prev == '_') return false;
    } else if (hex ? is_hex(c) : is_digit(c)) {
      ++digits;
    } else {
      return false;
    }
    prev = c;
  }
  return digits > 0 && prev != '_' && (hex || digits <= kMaxDecimalDigits);
}

bool real_text(std::string_view raw) {
  const auto ascii = base::unicode::digits_and_spaces_as_ascii(raw);
  if (!ascii) return false;
  // Underscores stand only between two digits, and are then left out.
  std::string plain;
  plain.reserve(ascii->size());
  char prev = '\0';
  for (const char c : *ascii) {
    if (c == '_' && !is_digit(prev)) return false;
    if (c != '_' && prev == '_' && !is_digit(c)) return false;
    if (c != '_') plain += c;
    prev = c;
  }
  return prev != '_' && decimal_float(trimmed(plain));
}

// YYYY[-MM[-DD[THH[:MM[:SS]]]]]Z at the start of the text, anything after the Z; a valid
// calendar date and time, with at least the day given.
bool date_text(std::string_view s) {
  if (!digits_at(s, 0, 4)) return false;
  static constexpr std::string_view kSeparators = "--T::";
  std::array<int, 6> v = {(s[0] - '0') * 1000 + (s[1] - '0') * 100 + two_digits(s, 2), 0, 0, 0, 0, 0};
  std::size_t at = 4, parts = 1;
  for (const char separator : kSeparators) {
    if (at >= s.size() || s[at] != separator || !digits_at(s, at + 1, 2)) break;
    v[parts++] = two_digits(s, at + 1);
    at += 3;
  }
  if (at >= s.size() || s[at] != 'Z' || parts < 3) return false;
  static constexpr std::array<int, 12> kDays = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const auto [year, month, day, hour, minute, second] = v;
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return false;
  if (month == 2 && day == 29 && !leap(year)) return false;
  return hour <= 23 && minute <= 59 && second <= 59;
}

void Base64Text::feed(std::string_view piece) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (const char c : piece) {
    if (done_) return;
    if (c == '=') {
      // Padding after two or three characters of a group ends the data; the rest is ignored.
      if (group_ >= 2 && group_ + ++pads_ >= 4) done_ = true;
      continue;
    }
    if (kAlphabet.find(c) == std::string_view::npos) continue;  // anything else is skipped
    pads_ = 0;
    group_ = (group_ + 1) % 4;
  }
}

}  // namespace bundle::detail
