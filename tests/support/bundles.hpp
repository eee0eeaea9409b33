// Fixture application bundles: a folder with Contents/Info.plist in XML or binary form.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace zt {

enum class PlistForm { xml, binary };

// Writes <dir>/<name>/Contents/Info.plist holding the given string keys; returns the bundle path.
std::filesystem::path make_bundle(const std::filesystem::path& dir, const std::string& name,
                                  const std::map<std::string, std::string>& keys, PlistForm form = PlistForm::xml);

// The given plist text or bytes as <bundle>/Contents/Info.plist.
std::filesystem::path make_bundle_raw(const std::filesystem::path& dir, const std::string& name,
                                      const std::string& plist_bytes);

}  // namespace zt
