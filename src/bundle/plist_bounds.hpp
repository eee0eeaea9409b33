// Property lists from outside, read within bounds on what the parse really costs: libplist
// recurses once per level of nesting when it parses and when it frees, copies a shared object
// at every reference to it, and hashes dictionary keys into a fixed table.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include <plist/plist.h>

namespace bundle {

// Arrays and dictionaries nested in each other; the top one is level 1, other values add none.
inline constexpr int kMaxPlistNesting = 64;
// Nodes of the parsed tree (dictionary keys included), shared references counted each time.
inline constexpr std::uint64_t kMaxPlistNodes = 1u << 20;
// What the parsed tree holds: kPlistNodeBytes a node plus the bytes of every string, key and
// data value, each time it is referenced.
inline constexpr std::uint64_t kPlistNodeBytes = 128;
inline constexpr std::uint64_t kMaxPlistTreeBytes = std::uint64_t{224} << 20;
// Attribute pairs the XML parser compares against each other (it is quadratic in the
// attributes of one element).
inline constexpr std::uint64_t kMaxXmlAttributePairs = std::uint64_t{1} << 27;

// For a binary property list ("bplist00" header): true when its object table is well formed
// and free of cycles, and the tree libplist would build from it stays within `limit` levels,
// kMaxPlistNodes nodes and kMaxPlistTreeBytes. Linear in the size of the data, no recursion.
bool binary_plist_within(std::string_view data, int limit = kMaxPlistNesting);

using PlistPtr = std::unique_ptr<void, decltype(&plist_free)>;

// The one way a property list from outside is read: a binary list goes to libplist after
// binary_plist_within; an XML list is read by libxml2 (no network, no declarations in a document type)
// into the same bounds and handed to libplist as a binary list, dictionaries keeping the last
// value of a repeated key. Null when the data is empty, malformed or beyond a bound.
PlistPtr parse_plist_bounded(std::string_view data);

}  // namespace bundle
