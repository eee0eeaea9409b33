/*
 * Parses JSON text strictly into a Value tree in which every value records the line and column
 * just after it, refusing trailing commas, leading zeros, lone surrogates, raw control characters
 * and trailing text, and capping the number of values and the nesting depth. Its errors read
 * "message at line L column C", where the column counts the bytes read on that line up to and
 * including the offending one. The as_* helpers turn a Value into typed results with messages in
 * the same form, and to_nlohmann copies it into a nlohmann document. read_bounded instead drives
 * nlohmann's own SAX parser through a builder that enforces the same caps.
 */
#include "strict_json/strict.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <algorithm>
#include <numeric>
#include <type_traits>
#include <vector>

#include "base/text.hpp"

namespace strict_json {
namespace {

// Recursive descent over one text; each document() call needs a fresh Parser, since the position
// and the value count are never reset.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::expected<Value, std::string> document() {
    skip_ws();
    Value v;
    if (!value(v, 0)) return std::unexpected(err_);
    skip_ws();
    if (i_ < s_.size()) {
      advance();
      return std::unexpected(at("trailing characters", pos_));
    }
    return v;
  }

 private:
  std::string_view s_;
  std::uint64_t values_ = 0;
  std::size_t i_ = 0;
  Pos pos_{1, 0};
  std::string err_;

  bool eof() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  void advance() {
    if (s_[i_] == '\n') {
      ++pos_.line;
      pos_.column = 0;
    } else {
      ++pos_.column;
    }
    ++i_;
  }
  void skip_ws() {
    while (!eof()) {
      char c = peek();
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') advance();
      else break;
    }
  }
  // Error sites advance past the offending byte before calling this, so the reported column is
  // that byte's.
  bool fail(std::string_view msg) {
    err_ = at(msg, pos_);
    return false;
  }

  bool value(Value& v, int depth) {
    if (eof()) return fail("EOF while parsing a value");
    // The count rises before the value is read, so a container counts itself as well as each of
    // its items.
    if (++values_ > kMaxValues) {
      advance();
      return fail("more than " + std::to_string(kMaxValues) + " values");
    }
    char c = peek();
    switch (c) {
      case '{': return object(v, depth);
      case '[': return array(v, depth);
      case '"':
        v.kind = Value::Kind::string;
        if (!string(v.text)) return false;
        v.end = pos_;
        return true;
      case 't': return literal("true", v, Value::Kind::boolean, true);
      case 'f': return literal("false", v, Value::Kind::boolean, false);
      case 'n': return literal("null", v, Value::Kind::null, false);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(v);
        advance();
        return fail("expected value");
    }
  }

  // Matches byte by byte: "nul" at the end of input fails as EOF and "nulx" as "expected ident" at
  // the x; text right after a whole word, as in "nullx", is left to the caller.
  bool literal(std::string_view word, Value& v, Value::Kind kind, bool b) {
    for (char w : word) {
      if (eof()) return fail("EOF while parsing a value");
      if (peek() != w) {
        advance();
        return fail("expected ident");
      }
      advance();
    }
    v.kind = kind;
    v.boolean = b;
    v.end = pos_;
    return true;
  }

  // Follows the JSON grammar: "01" fails at the 1, "1." and "1e" need a digit next, and a '-' at
  // the end of input is an EOF error.
  bool number(Value& v) {
    const std::size_t start = i_;
    bool negative = false;
    bool integral = true;
    if (peek() == '-') {
      negative = true;
      advance();
    }
    if (eof()) return fail("EOF while parsing a value");
    if (peek() == '0') {
      advance();
      if (!eof() && peek() >= '0' && peek() <= '9') {
        advance();
        return fail("invalid number");
      }
    } else if (peek() >= '1' && peek() <= '9') {
      while (!eof() && peek() >= '0' && peek() <= '9') advance();
    } else {
      advance();
      return fail("invalid number");
    }
    if (!eof() && peek() == '.') {
      integral = false;
      advance();
      if (eof() || !(peek() >= '0' && peek() <= '9')) {
        if (!eof()) advance();
        return fail(eof() ? "EOF while parsing a value" : "invalid number");
      }
      while (!eof() && peek() >= '0' && peek() <= '9') advance();
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      advance();
      if (!eof() && (peek() == '+' || peek() == '-')) advance();
      if (eof() || !(peek() >= '0' && peek() <= '9')) {
        if (!eof()) advance();
        return fail(eof() ? "EOF while parsing a value" : "invalid number");
      }
      while (!eof() && peek() >= '0' && peek() <= '9') advance();
    }
    std::string_view num = s_.substr(start, i_ - start);
    v.end = pos_;
    // Numbers without fraction or exponent become integer or unsigned_integer, "-0" being stored
    // as unsigned 0. One that overflows 64 bits, such as 18446744073709551616, fails from_chars
    // here and falls through to the double conversion, becoming a fraction.
    if (integral) {
      if (negative) {
        std::int64_t x = 0;
        auto r = std::from_chars(num.data(), num.data() + num.size(), x);
        if (r.ec == std::errc() && r.ptr == num.data() + num.size()) {
          if (x == 0) {
            v.kind = Value::Kind::unsigned_integer;
            v.unsigned_integer = 0;
          } else {
            v.kind = Value::Kind::integer;
            v.integer = x;
          }
          return true;
        }
      } else {
        std::uint64_t x = 0;
        auto r = std::from_chars(num.data(), num.data() + num.size(), x);
        if (r.ec == std::errc() && r.ptr == num.data() + num.size()) {
          v.kind = Value::Kind::unsigned_integer;
          v.unsigned_integer = x;
          return true;
        }
      }
    }
    double d = 0;
    auto r = std::from_chars(num.data(), num.data() + num.size(), d);
    // A magnitude such as 1e400 makes from_chars report out of range and is refused rather than
    // made infinite.
    if (r.ec != std::errc() || !std::isfinite(d)) return fail("number out of range");
    v.kind = Value::Kind::fraction;
    v.fraction = d;
    return true;
  }

  bool hex4(std::uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (eof()) return fail("EOF while parsing a string");
      char c = peek();
      advance();
      std::uint32_t d;
      if (c >= '0' && c <= '9') d = static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<std::uint32_t>(c - 'A' + 10);
      else return fail("invalid escape");
      out = out * 16 + d;
    }
    return true;
  }

  // Called with the opening quote current, it returns with the closing quote consumed. Bytes from
  // 0x80 up are copied as they are, without UTF-8 validation.
  bool string(std::string& out) {
    out.clear();
    advance();  // opening quote
    while (true) {
      // Copy a run of plain bytes at once.
      std::size_t run = i_;
      while (run < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[run]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++run;
      }
      if (run > i_) {
        out.append(s_.substr(i_, run - i_));
        // Stepping the column in bulk equals advancing byte by byte only because the run stops at
        // every byte below 0x20, '\n' among them.
        pos_.column += static_cast<std::uint32_t>(run - i_);
        i_ = run;
      }
      if (eof()) return fail("EOF while parsing a string");
      char c = peek();
      if (c == '"') {
        advance();
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) {
        advance();
        return fail("control character (\\u0000-\\u001F) found while parsing a string");
      }
      advance();  // backslash
      if (eof()) return fail("EOF while parsing a string");
      char e = peek();
      advance();
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (eof() || peek() != '\\') return fail("unexpected end of hex escape");
            advance();
            if (eof() || peek() != 'u') return fail("unexpected end of hex escape");
            advance();
            std::uint32_t lo;
            if (!hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          base::text::append_utf8(out, cp);
          break;
        }
        default: return fail("invalid escape");
      }
    }
  }

  // depth counts the enclosing containers, so a container at depth kMaxNesting is refused and at
  // most kMaxNesting levels nest.
  bool array(Value& v, int depth) {
    if (depth >= kMaxNesting) return fail(too_deep());
    advance();
    v.kind = Value::Kind::array;
    skip_ws();
    if (eof()) return fail("EOF while parsing a list");
    if (peek() == ']') {
      advance();
      v.end = pos_;
      return true;
    }
    while (true) {
      // The item is added before it is parsed; on failure the whole parse fails, so a half-filled
      // item is never seen.
      v.items.emplace_back();
      if (!value(v.items.back(), depth + 1)) return false;
      skip_ws();
      if (eof()) return fail("EOF while parsing a list");
      char c = peek();
      advance();
      if (c == ']') break;
      if (c != ',') return fail("expected `,` or `]`");
      skip_ws();
      // "[1,]" fails here as a trailing comma, at the ']'.
      if (!eof() && peek() == ']') {
        advance();
        return fail("trailing comma");
      }
    }
    v.end = pos_;
    return true;
  }

  // Members keep document order and repeated keys for first_repeated_key to find; each key's end
  // position is stored with it.
  bool object(Value& v, int depth) {
    if (depth >= kMaxNesting) return fail(too_deep());
    advance();
    v.kind = Value::Kind::object;
    skip_ws();
    if (eof()) return fail("EOF while parsing an object");
    if (peek() == '}') {
      advance();
      v.end = pos_;
      return true;
    }
    while (true) {
      if (eof()) return fail("EOF while parsing an object");
      if (peek() != '"') {
        advance();
        return fail("key must be a string");
      }
      std::string key;
      if (!string(key)) return false;
      const Pos key_end = pos_;
      skip_ws();
      if (eof()) return fail("EOF while parsing an object");
      if (peek() != ':') {
        advance();
        return fail("expected `:`");
      }
      advance();
      skip_ws();
      v.members.push_back(Member{std::move(key), Value{}, key_end});
      if (!value(v.members.back().second, depth + 1)) return false;
      skip_ws();
      if (eof()) return fail("EOF while parsing an object");
      char c = peek();
      advance();
      if (c == '}') break;
      if (c != ',') return fail("expected `,` or `}`");
      skip_ws();
      if (!eof() && peek() == '}') {
        advance();
        return fail("trailing comma");
      }
    }
    v.end = pos_;
    return true;
  }
};

}  // namespace

std::expected<Value, std::string> parse(std::string_view text) { return Parser(text).document(); }

std::string too_deep() { return "nested deeper than " + std::to_string(kMaxNesting) + " levels"; }

std::string at(std::string_view message, Pos pos) {
  std::string out(message);
  out += " at line ";
  out += std::to_string(pos.line);
  out += " column ";
  out += std::to_string(pos.column);
  return out;
}

// Only numbers have text; other kinds give an empty string. Fractions go through nlohmann's dump,
// which writes a double so that it reads back as the same value.
std::string number_text(const Value& v) {
  switch (v.kind) {
    case Value::Kind::integer: return std::to_string(v.integer);
    case Value::Kind::unsigned_integer: return std::to_string(v.unsigned_integer);
    case Value::Kind::fraction: return nlohmann::json(v.fraction).dump();
    default: return {};
  }
}

// A string is cut to the excerpt length and JSON-quoted, invalid UTF-8 becoming U+FFFD through the
// replace handler; a cut text gets "…" before its closing quote.
std::string describe(const Value& v) {
  switch (v.kind) {
    case Value::Kind::null: return "null";
    case Value::Kind::boolean: return std::string("boolean `") + (v.boolean ? "true" : "false") + "`";
    case Value::Kind::integer:
    case Value::Kind::unsigned_integer: return "integer `" + number_text(v) + "`";
    case Value::Kind::fraction: return "floating point `" + number_text(v) + "`";
    case Value::Kind::string: {
      bool cut = false;
      // JSON quoting escapes the C0 controls; visible() the rest a terminal would act on.
      std::string quoted = base::text::visible(
          nlohmann::json(std::string(base::text::head(v.text, base::text::kExcerptLength, cut)))
              .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      if (cut) quoted.insert(quoted.size() - 1, "\u2026");
      return "string " + quoted;
    }
    case Value::Kind::array: return "sequence";
    case Value::Kind::object: return "map";
  }
  return "value";
}

std::string invalid_type(const Value& v, std::string_view expected) {
  return at("invalid type: " + describe(v) + ", expected " + std::string(expected), v.end);
}

// Objects go into nlohmann::json's sorted map, so a repeated key keeps its last value and members
// come out in key order.
nlohmann::json to_nlohmann(const Value& v) {
  switch (v.kind) {
    case Value::Kind::null: return nullptr;
    case Value::Kind::boolean: return v.boolean;
    case Value::Kind::integer: return v.integer;
    case Value::Kind::unsigned_integer: return v.unsigned_integer;
    case Value::Kind::fraction: return v.fraction;
    case Value::Kind::string: return v.text;
    case Value::Kind::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& item : v.items) out.push_back(to_nlohmann(item));
      return out;
    }
    case Value::Kind::object: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& m : v.members) out[m.first] = to_nlohmann(m.second);
      return out;
    }
  }
  return nullptr;
}

std::expected<std::string, std::string> as_string(const Value& v) {
  if (v.kind != Value::Kind::string) return std::unexpected(invalid_type(v, "a string"));
  return v.text;
}

// Unsigned values up to INT64_MAX convert; 9223372036854775808 and above are refused as out of
// range.
std::expected<std::int64_t, std::string> as_i64(const Value& v) {
  if (v.kind == Value::Kind::integer) return v.integer;
  if (v.kind == Value::Kind::unsigned_integer) {
    if (v.unsigned_integer > static_cast<std::uint64_t>(INT64_MAX)) {
      return std::unexpected(at("invalid value: integer `" + number_text(v) + "`, expected i64", v.end));
    }
    return static_cast<std::int64_t>(v.unsigned_integer);
  }
  return std::unexpected(invalid_type(v, "i64"));
}

// A negative integer gets an "invalid value" message and any other kind "invalid type"; "-0"
// passes, being stored as unsigned 0.
std::expected<std::uint64_t, std::string> as_u64(const Value& v) {
  if (v.kind == Value::Kind::unsigned_integer) return v.unsigned_integer;
  if (v.kind == Value::Kind::integer) {
    return std::unexpected(at("invalid value: integer `" + number_text(v) + "`, expected u64", v.end));
  }
  return std::unexpected(invalid_type(v, "u64"));
}

std::expected<bool, std::string> as_bool(const Value& v) {
  if (v.kind != Value::Kind::boolean) return std::unexpected(invalid_type(v, "a boolean"));
  return v.boolean;
}

// Gives the index of the earliest member whose key already appeared before it, e.g. keys a, b, a,
// b give 2. Up to eight members are compared pair by pair.
std::optional<std::size_t> first_repeated_key(const Value& obj) {
  const auto& members = obj.members;
  constexpr std::size_t kDirect = 8;
  if (members.size() <= kDirect) {
    for (std::size_t i = 1; i < members.size(); ++i)
      for (std::size_t j = 0; j < i; ++j)
        if (members[j].first == members[i].first) return i;
    return std::nullopt;
  }
  // Sorted by key, then by position: the second member of each run of equal keys repeats an
  // earlier one, and the first such in the document is the answer. O(n log n) on any keys.
  std::vector<std::uint32_t> order(members.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const int c = members[a].first.compare(members[b].first);
    return c < 0 || (c == 0 && a < b);
  });
  std::optional<std::size_t> first;
  // In a run such as a@0, a@2, a@5 only the second entry, 2, is a candidate: the (i < 2 || ...)
  // test checks that order[i-1] starts its run. The smallest candidate over all runs wins.
  for (std::size_t i = 1; i < order.size(); ++i) {
    if (members[order[i]].first == members[order[i - 1]].first &&
        (i < 2 || members[order[i - 1]].first != members[order[i - 2]].first))
      first = std::min(first.value_or(order[i]), std::size_t{order[i]});
  }
  return first;
}

namespace {

// Builds a nlohmann document from the parser's events, counting values and levels as they come.
// Object members are appended without the ordered map's search for an earlier key; a repeated
// key is resolved when its object ends, by sorting, so any keys cost O(n log n).
template <class J>
class BoundedBuilder {
 public:
  J root;
  // Empty means nothing was recorded; read_bounded then reports "not JSON".
  std::string error;

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(typename J::number_integer_t v) { return put(v); }
  bool number_unsigned(typename J::number_unsigned_t v) { return put(v); }
  bool number_float(typename J::number_float_t v, const typename J::string_t&) { return put(v); }
  bool string(typename J::string_t& v) { return put(std::move(v)); }
  bool binary(typename J::binary_t&) { return refuse("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(J::object()); }
  bool start_array(std::size_t) { return open(J::array()); }
  // For ordered_json the object is an ordered_map, a vector of pairs underneath; appending through
  // the vector base skips its linear search for an existing key, and end_object settles repeats.
  // For nlohmann::json, operator[] finds a repeated key's existing slot, so the later value
  // overwrites the earlier.
  bool key(typename J::string_t& k) {
    auto& members = *open_.back()->template get_ptr<typename J::object_t*>();
    if constexpr (std::is_same_v<typename J::object_t, typename nlohmann::ordered_json::object_t>) {
      using Base = std::vector<typename J::object_t::value_type>;
      slot_ = &static_cast<Base&>(members).emplace_back(std::move(k), nullptr).second;
    } else {
      slot_ = &members[std::move(k)];
    }
    return true;
  }
  bool end_object() {
    if constexpr (std::is_same_v<typename J::object_t, typename nlohmann::ordered_json::object_t>) {
      keep_last_of_repeated(*open_.back()->template get_ptr<typename J::object_t*>());
    }
    open_.pop_back();
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  // The parser's message quotes the token it stopped in ('…'), which may be a whole string or
  // number of the document: only an excerpt of it is kept. The token is looked for only where
  // a quote is followed by all of it and a closing quote, so the search stays linear.
  bool parse_error(std::size_t, const std::string& token, const nlohmann::detail::exception& e) {
    if (!error.empty()) return false;
    const std::string_view what = e.what();
    // q + token.size() + 2 <= what.size() leaves room for the opening quote, the token and the
    // closing quote, so substr always gets its full length.
    for (auto q = what.find('\''); !token.empty() && q != std::string_view::npos && q + token.size() + 2 <= what.size();
         q = what.find('\'', q + 1)) {
      const std::string_view quoted = what.substr(q + 1, token.size() + 1);
      if (quoted.starts_with(token) && quoted.back() == '\'') {
        error = std::string(what.substr(0, q + 1)) + base::text::excerpt(token) +
                std::string(what.substr(q + 1 + token.size()));
        return false;
      }
    }
    error = what;
    return false;
  }

 private:
  // These pointers into parents stay valid because only the innermost open container ever grows: a
  // child is placed in its parent and popped before the parent takes its next item.
  std::vector<J*> open_;  // the open arrays and objects
  J* slot_ = nullptr;     // an open object's member whose key was just read
  std::uint64_t values_ = 0;

  bool refuse(std::string why) {
    error = std::move(why);
    return false;
  }
  template <class V>
  J* place(V&& v) {
    if (open_.empty()) {
      root = J(std::forward<V>(v));
      return &root;
    }
    J& parent = *open_.back();
    if (parent.is_array()) return &parent.template get_ref<typename J::array_t&>().emplace_back(std::forward<V>(v));
    *slot_ = J(std::forward<V>(v));
    return slot_;
  }
  template <class V>
  bool put(V&& v) {
    if (++values_ > kMaxValues) return refuse("more than " + std::to_string(kMaxValues) + " values");
    place(std::forward<V>(v));
    return true;
  }
  bool open(J&& container) {
    // open_.size() counts the enclosing containers, as Parser's depth does, so both allow the same
    // kMaxNesting levels.
    if (open_.size() >= static_cast<std::size_t>(kMaxNesting)) return refuse(too_deep());
    if (++values_ > kMaxValues) return refuse("more than " + std::to_string(kMaxValues) + " values");
    open_.push_back(place(std::move(container)));
    return true;
  }

  // The first place and the last value of each repeated key, as the ordered map's own insert.
  template <class Members>
  static void keep_last_of_repeated(Members& object) {
    using Base = std::vector<typename Members::value_type>;
    // The ordered_map's vector base is edited directly. With eight members or fewer a pairwise
    // scan returns early when no key repeats; larger objects always go through the sort.
    Base& members = object;
    constexpr std::size_t kDirect = 8;
    if (members.size() <= kDirect) {
      bool repeated = false;
      for (std::size_t i = 1; i < members.size() && !repeated; ++i)
        for (std::size_t j = 0; j < i && !repeated; ++j) repeated = members[i].first == members[j].first;
      if (!repeated) return;
    }
    std::vector<std::uint32_t> order(members.size());
    std::iota(order.begin(), order.end(), 0u);
    // stable_sort keeps equal keys in document order, so each run starts with the first occurrence
    // and ends with the last.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return members[a].first < members[b].first; });
    std::vector<std::uint32_t> last(members.size());
    std::vector<bool> kept(members.size(), true);
    bool repeated = false;
    for (std::size_t i = 0; i < order.size();) {
      std::size_t j = i + 1;
      while (j < order.size() && members[order[j]].first == members[order[i]].first) kept[order[j++]] = false;
      // last is filled only for each run's first member, the only ones kept: a:1, b:2, a:3 becomes
      // a:3, b:2.
      last[order[i]] = order[j - 1];
      repeated = repeated || j > i + 1;
      i = j;
    }
    if (!repeated) return;
    Base out;
    for (std::size_t i = 0; i < members.size(); ++i)
      if (kept[i]) out.emplace_back(members[i].first, std::move(members[last[i]].second));
    members.swap(out);
  }
};

// The position of the byte at `offset`, counted as the strict reader counts (it is column C
// of line L once read).
Pos position_of(std::string_view text, std::size_t offset) {
  Pos pos;
  for (std::size_t i = 0; i <= offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++pos.line;
      pos.column = 0;
    } else {
      ++pos.column;
    }
  }
  return pos;
}

}  // namespace

// Parses with nlohmann's SAX parser into J under the same value and nesting caps as parse; for
// ordered_json each repeated key keeps its first place and its last value.
template <class J>
std::expected<J, std::string> read_bounded(std::string_view text) {
  BoundedBuilder<J> builder;
  if (!J::sax_parse(text.begin(), text.end(), &builder)) {
    return std::unexpected(builder.error.empty() ? std::string("not JSON") : std::move(builder.error));
  }
  // The parser takes a NUL between tokens for the end of its input; one inside a string or
  // before the value ends is its own error, so a NUL here follows a whole value.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos)
    return std::unexpected(at("trailing characters", position_of(text, nul)));
  return std::move(builder.root);
}

// The template is defined in this file, so only these two document types can be read through it.
template std::expected<nlohmann::json, std::string> read_bounded<nlohmann::json>(std::string_view);
template std::expected<nlohmann::ordered_json, std::string> read_bounded<nlohmann::ordered_json>(std::string_view);

}  // namespace strict_json
