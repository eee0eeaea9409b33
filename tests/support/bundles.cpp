/*
 * Builds Info.plist fixtures whose values are all strings. make_bundle turns each key into a
 * libplist dictionary entry, serialises it as XML or binary, and frees each buffer with its
 * matching free call. It then hands the bytes to make_bundle_raw, which writes them to
 * Contents/Info.plist under dir/name.
 */
#include "support/bundles.hpp"

#include <plist/plist.h>

#include "support/support.hpp"

namespace zt {

std::filesystem::path make_bundle(const std::filesystem::path& dir, const std::string& name,
                                  const std::map<std::string, std::string>& keys, PlistForm form) {
  plist_t dict = plist_new_dict();
  for (const auto& [k, v] : keys) plist_dict_set_item(dict, k.c_str(), plist_new_string(v.c_str()));
  char* data = nullptr;
  std::uint32_t len = 0;
  std::string bytes;
  if (form == PlistForm::binary) {
    // The bytes are copied into a std::string before the library buffer is freed.
    plist_to_bin(dict, &data, &len);
    bytes.assign(data, len);
    plist_to_bin_free(data);
  } else {
    plist_to_xml(dict, &data, &len);
    bytes.assign(data, len);
    plist_to_xml_free(data);
  }
  plist_free(dict);
  return make_bundle_raw(dir, name, bytes);
}

std::filesystem::path make_bundle_raw(const std::filesystem::path& dir, const std::string& name,
                                      const std::string& plist_bytes) {
  const auto bundle = dir / name;
  write_file(bundle / "Contents" / "Info.plist", plist_bytes);
  return bundle;
}

}  // namespace zt
