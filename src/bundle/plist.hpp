// Property lists from outside (an app's Info.plist, hdiutil's output), in XML or binary form.
// Each is read in passes that are linear in its size whatever it holds: XML through expat in
// one call (no namespaces, no entity declarations), a binary list by a walk that examines the
// object at each offset once, however many object numbers share it. Both forms read alike: a repeated key keeps its last value, and
// a key holding NUL makes the list malformed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bundle {

// Arrays and dictionaries nested in each other; the top one is level 1, other values add none.
inline constexpr int kMaxPlistNesting = 64;
// What a tree read whole may hold: kPlistNodeBytes a value (dictionary keys included) plus the
// UTF-8 bytes of its text, shared values of a binary list counted at each reference.
inline constexpr std::uint64_t kPlistNodeBytes = 128;
inline constexpr std::uint64_t kMaxPlistTreeBytes = std::uint64_t{16} << 20;

// A value as the readers of a whole list use it: dictionaries, arrays and strings; numbers,
// dates, data and booleans are `other`.
struct PlistValue {
  enum class Kind : std::uint8_t { dict, array, string, other };
  Kind kind = Kind::other;
  std::string text;               // a string's text, valid UTF-8
  std::vector<std::string> keys;  // a dictionary's keys, in document order
  std::vector<PlistValue> items;  // an array's items, or a dictionary's values beside its keys

  // The value of `key` in a dictionary (the last one of a repeated key), or null.
  const PlistValue* find(std::string_view key) const;
  // The text of `key`'s value in a dictionary when it is a string.
  std::optional<std::string> string_at(std::string_view key) const;
};

// The whole list; none when it is malformed, nests deeper than kMaxPlistNesting or unfolds
// past kMaxPlistTreeBytes. An XML list may hold no value (<plist/>): its root is then `other`.
std::optional<PlistValue> read_plist(std::string_view data);

// The string values of `keys` in the list's top dictionary, one per key: none for a key that
// is missing or holds another kind of value. None as a whole when the list is malformed, nests
// deeper than kMaxPlistNesting or its root is no dictionary. The whole list is checked, but
// only these values are kept, so the memory it takes stays near the list's size.
std::optional<std::vector<std::optional<std::string>>> read_top_strings(std::string_view data,
                                                                        std::span<const std::string_view> keys);

}  // namespace bundle
