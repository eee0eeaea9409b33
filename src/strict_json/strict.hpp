// A strict JSON reader: one document, exact number kinds, positions for error texts.
// Typed readers built on it report errors as "<problem> at line L column C".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace strict_json {

// The value as JSON, or null when there is none.
template <class Json = nlohmann::ordered_json, class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// An ordered object built member by member, each key once: appended without the ordered
// map's search for the key, into room reserved up front (a growing ordered object copies its
// members, whose keys are const, each time it moves them).
class ObjectBuilder {
 public:
  explicit ObjectBuilder(std::size_t members = 32) : j_(nlohmann::ordered_json::object()) { base().reserve(members); }
  template <class K, class V>
  void set(K&& key, V&& value) {
    base().emplace_back(std::forward<K>(key), nlohmann::ordered_json(std::forward<V>(value)));
  }
  nlohmann::ordered_json take() { return std::move(j_); }

 private:
  using Base = std::vector<std::pair<const std::string, nlohmann::ordered_json>>;
  Base& base() { return static_cast<Base&>(*j_.get_ptr<nlohmann::ordered_json::object_t*>()); }
  nlohmann::ordered_json j_;
};

struct Pos {
  std::uint32_t line = 1;
  std::uint32_t column = 0;
};

struct Member;

struct Value {
  enum class Kind : std::uint8_t { null, boolean, integer, unsigned_integer, fraction, string, array, object };
  Kind kind = Kind::null;
  bool boolean = false;
  union {
    std::int64_t integer = 0;          // negative integers
    std::uint64_t unsigned_integer;    // non-negative integers
    double fraction;                   // numbers with a fraction or exponent, or out of integer range
  };
  std::string text;                  // string value
  std::vector<Value> items;
  std::vector<Member> members;       // in document order
  Pos end;                           // position just after the value

  bool is_null() const { return kind == Kind::null; }
  bool is_number() const {
    return kind == Kind::integer || kind == Kind::unsigned_integer || kind == Kind::fraction;
  }
};

// One member of an object. A struct of its own, as a std::pair of an incomplete Value is
// not portable.
struct Member {
  std::string first;  // key
  Value second;       // value
  Pos key_end;        // position just after the key
};

// The most values (members' values, array items and the document itself) one document from
// outside may hold: ten times what a catalog of a thousand entries holds. At the few hundred
// bytes a reader builds for each, a document within it takes well under 200 MiB.
inline constexpr std::uint64_t kMaxValues = 500'000;

// Parses exactly one JSON document (surrounding white space allowed) of at most kMaxValues
// values, nested at most kMaxNesting levels. Error texts quote no more than an excerpt of it.
std::expected<Value, std::string> parse(std::string_view text);

// The deepest nesting of arrays and objects any reader of outside JSON accepts.
inline constexpr int kMaxNesting = 64;

// "nested deeper than 64 levels".
std::string too_deep();

// "<message> at line L column C".
std::string at(std::string_view message, Pos pos);

// How a value is described in an invalid-type message: `string "5"`, `integer `3``, `map`, ….
// A string shows at most an excerpt of its text, "…" before the closing quote when cut.
// Never throws: bytes of a string that are not UTF-8 show as U+FFFD.
std::string describe(const Value& v);

// "invalid type: <describe(v)>, expected <expected> at line L column C".
std::string invalid_type(const Value& v, std::string_view expected);

// The value as a nlohmann tree (objects keep the last of repeated keys).
nlohmann::json to_nlohmann(const Value& v);

// The JSON text of a number as the writer prints it (integers in digits, fractions shortest
// round-trip with ".0" for whole values).
std::string number_text(const Value& v);

// Typed field readers; each returns the error sentence on a wrong type.
std::expected<std::string, std::string> as_string(const Value& v);
std::expected<std::int64_t, std::string> as_i64(const Value& v);
std::expected<std::uint64_t, std::string> as_u64(const Value& v);
std::expected<bool, std::string> as_bool(const Value& v);

// The position of the first key of an object that repeats an earlier key of it, if any.
// Small objects compare directly, larger ones sort the keys: O(n log n) whatever the keys.
std::optional<std::size_t> first_repeated_key(const Value& obj);

// Walks an object's members once, rejecting a key given twice.
// The visitor gets (key, value) and returns an empty string or an error sentence.
template <class Visitor>
std::expected<void, std::string> for_members(const Value& obj, std::string_view expected, Visitor&& visit) {
  if (obj.kind != Value::Kind::object) return std::unexpected(invalid_type(obj, expected));
  // Members before the first repeated key are visited first, as a walk that checks each key
  // against the earlier ones would.
  const auto repeated = first_repeated_key(obj);
  const auto n = repeated.value_or(obj.members.size());
  for (std::size_t i = 0; i < n; ++i) {
    std::string err = visit(obj.members[i].first, obj.members[i].second);
    if (!err.empty()) return std::unexpected(std::move(err));
  }
  if (repeated) {
    return std::unexpected(at("duplicate field `" + base::text::excerpt(obj.members[*repeated].first) + "`",
                              obj.members[*repeated].key_end));
  }
  return {};
}

// The one reader for JSON from outside (services, feeds, cache files, page messages): the
// parsed document, or the reason it is refused: not JSON (the parser's message), nested
// deeper than kMaxNesting, or more than kMaxValues values. Both limits are counted as the
// document is read, and an object's keys are stored without a search through the earlier ones
// (a repeated key keeps its first place and its last value, found by sorting when the object
// ends). Never throws.
template <class J = nlohmann::json>
std::expected<J, std::string> read_bounded(std::string_view text);
extern template std::expected<nlohmann::json, std::string> read_bounded<nlohmann::json>(std::string_view);
extern template std::expected<nlohmann::ordered_json, std::string> read_bounded<nlohmann::ordered_json>(std::string_view);

// read_bounded, or a discarded value when the text is refused.
template <class J = nlohmann::json>
J parse_bounded(std::string_view text) {
  auto doc = read_bounded<J>(text);
  return doc ? std::move(*doc) : J(J::value_t::discarded);
}

}  // namespace strict_json
