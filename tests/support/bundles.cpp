#include "support/bundles.hpp"

#include <plist/plist.h>

#include <vector>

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

namespace {
void put_be(std::string& out, std::uint64_t v, unsigned size) {
  for (unsigned i = size; i-- > 0;) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_string(std::string& out, const std::string& s) {
  out.push_back(static_cast<char>(0x5F));
  out.push_back(static_cast<char>(0x12));
  put_be(out, s.size(), 4);
  out += s;
}
// The offset table (four-byte offsets) and the trailer; object 0 is the root.
void put_table_and_trailer(std::string& out, const std::vector<std::uint64_t>& offsets, char ref_size) {
  const std::uint64_t table = out.size();
  for (auto o : offsets) put_be(out, o, 4);
  out.append(6, '\0');
  out.push_back(4);
  out.push_back(ref_size);
  put_be(out, offsets.size(), 8);
  put_be(out, 0, 8);
  put_be(out, table, 8);
}
}  // namespace

std::string chained_binary_plist(const std::string& name, std::size_t levels, std::size_t fan) {
  // Objects: 0 the root dictionary, 1 and 2 its keys, 3 the name, 4… the chain. References
  // and offsets are four bytes wide.
  std::string out = "bplist00";
  std::vector<std::uint64_t> offsets;
  offsets.push_back(out.size());
  out.push_back(static_cast<char>(0xD2));
  for (std::uint64_t ref : {1, 2, 3, 4}) put_be(out, ref, 4);
  for (const std::string& s : {std::string("CFBundleName"), std::string("x"), name}) {
    offsets.push_back(out.size());
    put_string(out, s);
  }
  for (std::size_t i = 0; i < levels; ++i) {
    offsets.push_back(out.size());
    const bool last = i + 1 == levels;
    if (last && fan > 1) {
      put_string(out, "x");
      continue;
    }
    const std::size_t n = last ? 0 : fan;
    out.push_back(static_cast<char>(0xAF));
    out.push_back(static_cast<char>(0x12));
    put_be(out, n, 4);
    for (std::size_t k = 0; k < n; ++k) put_be(out, 4 + i + 1, 4);
  }
  put_table_and_trailer(out, offsets, 4);
  return out;
}

std::string shared_string_binary_plist(const std::string& name, std::size_t bytes, std::size_t refs) {
  // Objects: 0 the root dictionary, 1 and 2 its keys, 3 the name, 4 the array, 5 the shared
  // string. References are one byte wide, offsets four.
  std::string out = "bplist00";
  std::vector<std::uint64_t> offsets{out.size()};
  out.push_back(static_cast<char>(0xD2));
  out += std::string("\x01\x02\x03\x04", 4);
  for (const std::string& s : {std::string("CFBundleName"), std::string("x"), name}) {
    offsets.push_back(out.size());
    put_string(out, s);
  }
  offsets.push_back(out.size());
  out.push_back(static_cast<char>(0xAF));
  out.push_back(static_cast<char>(0x12));
  put_be(out, refs, 4);
  out.append(refs, '\x05');
  offsets.push_back(out.size());
  put_string(out, std::string(bytes, 'x'));
  put_table_and_trailer(out, offsets, 1);
  return out;
}

std::vector<std::string> djb2_colliding_keys(std::size_t blocks, std::size_t count) {
  std::vector<std::string> keys;
  for (std::size_t n = 0; n < count; ++n) {
    std::string key;
    for (std::size_t b = 0; b < blocks; ++b) key += (n >> b) & 1 ? "BA" : "Ab";
    keys.push_back(std::move(key));
  }
  return keys;
}

std::string nested_xml_plist(const std::string& name, std::size_t levels) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                    "<key>CFBundleName</key><string>" + name + "</string><key>x</key>";
  out.reserve(out.size() + levels * 15 + 32);
  for (std::size_t i = 0; i < levels; ++i) out += "<array>";
  for (std::size_t i = 0; i < levels; ++i) out += "</array>";
  out += "</dict></plist>\n";
  return out;
}

}  // namespace zt
