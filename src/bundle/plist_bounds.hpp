// A bounded look at a property list before libplist parses it: libplist recurses once per
// level of nesting, both when it parses and when it frees, so a deep file would overflow the
// stack.
#pragma once

#include <memory>
#include <string_view>

#include <plist/plist.h>

namespace scan {

// Real property lists nest a few levels; nothing deeper than this is handed to libplist.
inline constexpr int kMaxPlistNesting = 64;

// For a binary property list ("bplist" header): true when its object table is well formed,
// free of cycles, no array, set or dictionary nests deeper than `limit` levels, and the
// tree that shared references unfold to has no more nodes than the file has bytes. For
// anything else, read as XML: true when no element nests deeper than `limit` levels. Linear
// in the size of the data and without recursion; says nothing else about validity.
bool plist_nesting_within(std::string_view data, int limit = kMaxPlistNesting);

using PlistPtr = std::unique_ptr<void, decltype(&plist_free)>;

// The one way a property list from outside reaches libplist: the parsed list, or null when
// the data is empty, too large for libplist, fails the nesting check or does not parse.
PlistPtr parse_plist_bounded(std::string_view data);

}  // namespace scan
