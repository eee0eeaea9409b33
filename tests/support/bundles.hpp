// Fixture application bundles: a folder with Contents/Info.plist in XML or binary form.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace zt {

enum class PlistForm { xml, binary };

// Writes <dir>/<name>/Contents/Info.plist holding the given string keys; returns the bundle path.
std::filesystem::path make_bundle(const std::filesystem::path& dir, const std::string& name,
                                  const std::map<std::string, std::string>& keys, PlistForm form = PlistForm::xml);

// The given plist text or bytes as <bundle>/Contents/Info.plist.
std::filesystem::path make_bundle_raw(const std::filesystem::path& dir, const std::string& name,
                                      const std::string& plist_bytes);

// A binary property list whose root dictionary holds "CFBundleName" = name and "x" = a chain
// of `levels` arrays, each holding the next `fan` times (the last one empty, or a string when
// fan > 1, so that shared references unfold to fan^levels nodes).
std::string chained_binary_plist(const std::string& name, std::size_t levels, std::size_t fan = 1);

// A binary property list: "CFBundleName" = name and "x" = an array that refers `refs` times to
// one string of `bytes` bytes, so that the tree unfolds to refs * bytes bytes.
std::string shared_string_binary_plist(const std::string& name, std::size_t bytes, std::size_t refs);

// `count` distinct keys of `blocks` two-letter blocks "Ab" or "BA". 33 * 'A' + 'b' equals
// 33 * 'B' + 'A', so every such key has the same djb2 hash, in any number of buckets.
std::vector<std::string> djb2_colliding_keys(std::size_t blocks, std::size_t count);

// An XML property list: a dictionary with "CFBundleName" = name and "x" = `levels` nested arrays.
std::string nested_xml_plist(const std::string& name, std::size_t levels);

}  // namespace zt
