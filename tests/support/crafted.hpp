// Crafted inputs for the tests and the benchmarks, all generated: binary property lists written
// object by object, the hostile Info.plists of the scan (each under the 4 MiB cap) and
// catalogs near the 10 MiB cap. Header-only, so that the benchmarks use it without the test
// framework.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zt {

namespace bplist {

inline void put_be(std::string& out, std::uint64_t v, unsigned size) {
  for (unsigned i = size; i-- > 0;) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// A marker with a four-byte count after it.
inline std::string marker(unsigned type, std::uint64_t n) {
  std::string out{static_cast<char>((type << 4) | 0x0F), '\x12'};
  put_be(out, n, 4);
  return out;
}
inline std::string ascii(std::string_view s) { return marker(0x5, s.size()) + std::string(s); }
inline std::string utf16(std::u16string_view s) {
  std::string out = marker(0x6, s.size());
  for (const char16_t u : s) put_be(out, u, 2);
  return out;
}
inline std::string refs(const std::vector<std::uint64_t>& r, unsigned ref_size) {
  std::string out;
  for (const auto v : r) put_be(out, v, ref_size);
  return out;
}
inline std::string array(const std::vector<std::uint64_t>& items, unsigned ref_size) {
  return marker(0xA, items.size()) + refs(items, ref_size);
}
inline std::string dict(const std::vector<std::uint64_t>& keys, const std::vector<std::uint64_t>& values,
                        unsigned ref_size) {
  return marker(0xD, keys.size()) + refs(keys, ref_size) + refs(values, ref_size);
}

// "bplist00" and `body`, then a table of the given offsets and the trailer (root object 0).
inline std::string tabled(const std::string& body, const std::vector<std::uint64_t>& offsets, unsigned offset_size,
                          unsigned ref_size) {
  std::string out = "bplist00" + body;
  const std::uint64_t table = out.size();
  for (const auto o : offsets) put_be(out, o, offset_size);
  out.append(6, '\0');
  out.push_back(static_cast<char>(offset_size));
  out.push_back(static_cast<char>(ref_size));
  put_be(out, offsets.size(), 8);
  put_be(out, 0, 8);
  put_be(out, table, 8);
  return out;
}

// The objects in order, and the offset of each in the list.
inline std::pair<std::string, std::vector<std::uint64_t>> laid_out(const std::vector<std::string>& objects) {
  std::string body;
  std::vector<std::uint64_t> offsets;
  for (const auto& o : objects) {
    offsets.push_back(8 + body.size());
    body += o;
  }
  return {std::move(body), std::move(offsets)};
}

// "bplist00", the objects in order (object 0 is the root), a table of four-byte offsets and
// the trailer.
inline std::string list(const std::vector<std::string>& objects, unsigned ref_size) {
  const auto [body, offsets] = laid_out(objects);
  return tabled(body, offsets, 4, ref_size);
}

// The objects, with object number i at the offset of objects[at[i]]: several object numbers
// may share one object.
inline std::string aliased(const std::vector<std::string>& objects, const std::vector<std::size_t>& at,
                           unsigned offset_size, unsigned ref_size) {
  const auto [body, offsets] = laid_out(objects);
  std::vector<std::uint64_t> table;
  for (const auto i : at) table.push_back(offsets[i]);
  return tabled(body, table, offset_size, ref_size);
}

// first, first + 1, … first + n - 1.
inline std::vector<std::uint64_t> numbers(std::uint64_t first, std::size_t n) {
  std::vector<std::uint64_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = first + i;
  return out;
}

}  // namespace bplist

// A binary property list whose root dictionary holds "CFBundleName" = name and "x" = a chain
// of `levels` arrays, each holding the next `fan` times (the last one empty, or a string when
// fan > 1, so that shared references unfold to fan^levels values).
inline std::string chained_binary_plist(const std::string& name, std::size_t levels, std::size_t fan = 1) {
  // Objects: 0 the root dictionary, 1 and 2 its keys, 3 the name, 4… the chain.
  std::vector<std::string> objects = {bplist::dict({1, 2}, {3, 4}, 4), bplist::ascii("CFBundleName"),
                                      bplist::ascii("x"), bplist::ascii(name)};
  for (std::size_t i = 0; i < levels; ++i) {
    const bool last = i + 1 == levels;
    if (last && fan > 1) {
      objects.push_back(bplist::ascii("x"));
    } else {
      objects.push_back(bplist::array(std::vector<std::uint64_t>(last ? 0 : fan, 4 + i + 1), 4));
    }
  }
  return bplist::list(objects, 4);
}

// A binary property list: "CFBundleName" = name and "x" = an array that refers `refs` times to
// one string of `bytes` bytes, so that the tree unfolds to refs * bytes bytes.
inline std::string shared_string_binary_plist(const std::string& name, std::size_t bytes, std::size_t refs) {
  return bplist::list({bplist::dict({1, 2}, {3, 4}, 1), bplist::ascii("CFBundleName"), bplist::ascii("x"),
                       bplist::ascii(name), bplist::array(std::vector<std::uint64_t>(refs, 5), 1),
                       bplist::ascii(std::string(bytes, 'x'))},
                      1);
}

// `count` distinct keys of `blocks` two-letter blocks "Ab" or "BA". 33 * 'A' + 'b' equals
// 33 * 'B' + 'A', so every such key has the same djb2 hash, in any number of buckets.
inline std::vector<std::string> djb2_colliding_keys(std::size_t blocks, std::size_t count) {
  std::vector<std::string> keys;
  for (std::size_t n = 0; n < count; ++n) {
    std::string key;
    for (std::size_t b = 0; b < blocks; ++b) key += (n >> b) & 1 ? "BA" : "Ab";
    keys.push_back(std::move(key));
  }
  return keys;
}

inline std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// An XML Info.plist naming `name`, with `prolog` before the plist element, `attributes` on it
// and `x` as the value of the key "x".
inline std::string xml_info(const std::string& name, const std::string& prolog, const std::string& x,
                            const std::string& attributes = " version=\"1.0\"") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + prolog + "<plist" + attributes +
         "><dict><key>CFBundleName</key><string>" + name + "</string><key>x</key>" + x + "</dict></plist>\n";
}

// An XML property list: a dictionary with "CFBundleName" = name and "x" = `levels` nested arrays.
inline std::string nested_xml_plist(const std::string& name, std::size_t levels) {
  return xml_info(name, "", repeat("<array>", levels) + repeat("</array>", levels));
}

// A plain valid list of `bytes` bytes (give or take a few): an array of <true/>.
inline std::string plain_info_plist(const std::string& name, std::size_t bytes) {
  const std::size_t frame = xml_info(name, "", "<array></array>").size();
  return xml_info(name, "", "<array>" + repeat("<true/>", bytes > frame ? (bytes - frame) / 7 : 0) + "</array>");
}

// The text as UTF-16, little- or big-endian, with or without a byte-order mark.
inline std::string utf16_bytes(std::u16string_view text, bool big_endian, bool bom) {
  std::string out;
  const auto put = [&](char16_t u) {
    const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += big_endian ? std::string{hi, lo} : std::string{lo, hi};
  };
  if (bom) put(u'\uFEFF');
  for (const char16_t u : text) put(u);
  return out;
}

// Distinct names of `letters` letters: a, b, … z, A, … Z, then aa, ab, …
inline std::string short_name(std::size_t n, std::size_t letters) {
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string out;
  for (std::size_t i = 0; i < letters; ++i, n /= kLetters.size()) out.insert(out.begin(), kLetters[n % kLetters.size()]);
  return out;
}

struct CraftedList {
  std::string what;
  std::string bytes;
  bool read;  // whether the scan reads the app (else it is left out)
};

// Info.plists naming `name` that cost a general-purpose parser far more than their size, or
// that such a parser reads differently: each is read or left out in time linear in its size.
inline std::vector<CraftedList> crafted_info_plists(const std::string& name) {
  constexpr std::size_t kCap = std::size_t{4} << 20;
  std::vector<CraftedList> out;

  std::string prefixes;
  for (std::size_t i = 0; i < 2'030; ++i) prefixes += " xmlns:" + short_name(i, 2) + "=\"u\"";
  const std::string nested = repeat("<array" + prefixes + ">", 65);
  const std::size_t frame = xml_info(name, "", nested + repeat("</array>", 65)).size();
  out.push_back({"65 nested arrays declaring 2,030 namespace prefixes each, then <true/> to the cap",
                 xml_info(name, "", nested + repeat("<true/>", (kCap - frame) / 7) + repeat("</array>", 65)), false});

  std::string declarations = " version=\"1.0\"";
  for (std::size_t i = 0; i < 16'000; ++i) declarations += " xmlns:" + short_name(i, 3) + "=\"u\"";
  out.push_back({"16,000 namespace declarations on <plist>", xml_info(name, "", "<true/>", declarations), true});

  std::u16string attributes;
  for (std::size_t i = 0; i < 183'808; ++i) {
    const std::string n = short_name(i, 4);
    attributes += u" " + std::u16string(n.begin(), n.end()) + u"=\"\u013C\"";
  }
  const std::u16string utf16_name(name.begin(), name.end());
  out.push_back({"UTF-16, 183,808 attributes on <plist> holding U+013C",
                 utf16_bytes(u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<plist" + attributes +
                                 u"><dict><key>CFBundleName</key><string>" + utf16_name + u"</string></dict></plist>",
                             false, true),
                 true});

  const std::u16string plist_utf16 = u"<plist version=\"1.0\"><dict><key>CFBundleName</key><string>" + utf16_name;
  out.push_back({"UTF-16, standalone",
                 utf16_bytes(u"<?xml version=\"1.0\" encoding=\"UTF-16\" standalone=\"yes\"?>\n" + plist_utf16 +
                                 u"</string></dict></plist>",
                             true, true),
                 true});
  std::u16string emoji;
  for (int i = 0; i < 16'384; ++i) emoji += u"\U0001F600";
  out.push_back({"UTF-16, a string of 16,384 emoji",
                 utf16_bytes(u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n" + plist_utf16 +
                                 u"</string><key>x</key><string>" + emoji + u"</string></dict></plist>",
                             false, false),
                 true});
  out.push_back({"binary, CFBundleShortVersionString given twice",
                 bplist::list({bplist::dict({1, 2, 2}, {3, 4, 5}, 1), bplist::ascii("CFBundleName"),
                               bplist::ascii("CFBundleShortVersionString"), bplist::ascii(name), bplist::ascii("1.0"),
                               bplist::ascii("2.0")},
                              1),
                 true});
  out.push_back({"binary, a key CFBundleName\\0hidden",
                 bplist::list({bplist::dict({1}, {2}, 1), bplist::ascii(std::string("CFBundleName\0hidden", 19)),
                               bplist::ascii(name)},
                              1),
                 false});
  out.push_back({"one 131,065-byte string referred to 1,788 times", shared_string_binary_plist(name, 131'065, 1'788), true});
  out.push_back({"one 2 MiB string referred to a million times", shared_string_binary_plist(name, 2 << 20, 1'000'000), true});
  out.push_back({"shared arrays unfolding to 2^40 values", chained_binary_plist(name, 40, 2), true});
  // CFBundleName given a million times, all but the last over one 2 MiB string.
  {
    constexpr std::size_t kPairs = 1'000'000;
    std::vector<std::uint64_t> keys(kPairs, 1), values(kPairs, 2);
    values.back() = 3;
    out.push_back({"a key given a million times over one 2 MiB string",
                   bplist::list({bplist::dict(keys, values, 1), bplist::ascii("CFBundleName"),
                                 bplist::ascii(std::string(2 << 20, 'y')), bplist::ascii(name)},
                                1),
                   true});
  }
  using bplist::aliased;
  using bplist::numbers;
  constexpr unsigned kSize = 3;
  // Binary lists whose object numbers share offsets, three-byte references and offsets: objects
  // 0 to 3 are the root, its two keys and the name; the root's "x" is object 4.
  const std::vector<std::string> head = {bplist::dict({1, 2}, {3, 4}, kSize), bplist::ascii("CFBundleName"),
                                         bplist::ascii("x"), bplist::ascii(name)};
  const auto with = [&](std::vector<std::string> objects, std::vector<std::size_t> at) {
    objects.insert(objects.begin(), head.begin(), head.end());
    at.insert(at.begin(), {0, 1, 2, 3});
    return aliased(objects, at, kSize, kSize);
  };
  const auto times = [](std::size_t object, std::size_t n) { return std::vector<std::size_t>(n, object); };
  const auto join = [](std::vector<std::size_t> a, const std::vector<std::size_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  {
    constexpr std::size_t kNumbers = 300'000;  // objects 5…: the string
    out.push_back({"binary, one 2 MiB string at 300,000 object numbers",
                   with({bplist::array(numbers(5, kNumbers), kSize), bplist::ascii(std::string(2 << 20, 's'))},
                        join({4}, times(5, kNumbers))), true});
  }
  {
    constexpr std::size_t kNumbers = 300'000, kRefs = 700'000;  // objects 5…: an array of the name
    out.push_back({"binary, one array of 700,000 references at 300,000 object numbers",
                   with({bplist::array(numbers(5, kNumbers), kSize), bplist::array(std::vector<std::uint64_t>(kRefs, 3), kSize)},
                        join({4}, times(5, kNumbers))), true});
  }
  {
    // "x" holds 200,000 pairs of key "k" (object 5) and a number of the dictionary of 300,000
    // pairs "k" = name (objects 6…).
    constexpr std::size_t kPairs = 200'000, kInner = 300'000;
    out.push_back({"binary, a dictionary of 200,000 numbers of one dictionary of 300,000 pairs",
                   with({bplist::dict(std::vector<std::uint64_t>(kPairs, 5), numbers(6, kPairs), kSize), bplist::ascii("k"),
                         bplist::dict(std::vector<std::uint64_t>(kInner, 5), std::vector<std::uint64_t>(kInner, 3), kSize)},
                        join({4, 5}, times(6, kPairs))), true});
  }
  {
    // "x" refers to 1,000 numbers of one array (objects 5…) that refers to 300,000 numbers of
    // one 64 KiB string (the objects after them).
    constexpr std::size_t kOuter = 1'000, kInner = 300'000;
    out.push_back({"binary, an array of 1,000 numbers of one array of 300,000 numbers of one 64 KiB string",
                   with({bplist::array(numbers(5, kOuter), kSize), bplist::array(numbers(5 + kOuter, kInner), kSize),
                         bplist::ascii(std::string(64 << 10, 's'))},
                        join(join({4}, times(5, kOuter)), times(6, kInner))), true});
  }
  {
    // 200,000 strings of 1 MiB, each beginning 6 bytes after the last: plistlib reads them, in
    // time that grows with their number times their length; checking them is bounded instead.
    constexpr std::size_t kStrings = 200'000;
    const std::string one = bplist::marker(0x5, 1 << 20);
    std::vector<std::string> objects = head;
    objects.push_back(bplist::array(numbers(5, kStrings), kSize));
    auto [body, offsets] = bplist::laid_out(objects);
    for (std::size_t k = 0; k < kStrings; ++k) offsets.push_back(8 + body.size() + k * one.size());
    body += repeat(one, kStrings) + std::string(1 << 20, 's');
    out.push_back({"binary, 200,000 overlapping strings of 1 MiB", bplist::tabled(body, offsets, kSize, kSize), false});
  }
  out.push_back({"a binary chain of 88,750 arrays", chained_binary_plist(name, 88'750), false});
  out.push_back({"175,000 nested arrays", nested_xml_plist(name, 175'000), false});

  constexpr std::size_t kLevels = 200'000;
  const std::string deep = repeat("<array>", kLevels) + repeat("</array>", kLevels);
  std::string defaults, many;
  for (int i = 0; i < 300'000; ++i) {
    if (i < 150'000) defaults += " a" + std::to_string(i) + " CDATA ''";
    many += " a" + std::to_string(i) + "=''";
  }
  std::string laughs = "<!ENTITY l0 \"lol\">";
  for (int i = 1; i < 10; ++i)
    laughs += "<!ENTITY l" + std::to_string(i) + " \"" + repeat("&l" + std::to_string(i - 1) + ";", 10) + "\">";
  out.push_back({"spaced self-closing tags", xml_info(name, "", repeat("<array / >", kLevels) + repeat("</array>", kLevels)), false});
  out.push_back({"single-quoted '>'", xml_info(name, "", "<array a='>" + deep + "</array>"), false});
  out.push_back({"DOCTYPE subset opened with [[", xml_info(name, "<!DOCTYPE plist [[ ]>\n", deep), false});
  out.push_back({"quoted [ in a DOCTYPE", xml_info(name, "<!DOCTYPE plist PUBLIC \"[\" \"x\">\n", deep), false});
  out.push_back({"quotes in a processing instruction", xml_info(name, "<?x \"?><!--\" ?>\n", deep), false});
  out.push_back({"NUL in a tag name", xml_info(name, "", std::string("<array\0\">", 9) + deep + "</array>"), false});
  out.push_back({"attribute defaults declared in the DOCTYPE",
                 xml_info(name, "<!DOCTYPE plist [<!ATTLIST string" + defaults + ">]>\n", "<array>" + repeat("<string/>", 100) + "</array>"),
                 false});
  out.push_back({"entities expanding a billion times", xml_info(name, "<!DOCTYPE plist [" + laughs + "]>\n", "<string>&l9;</string>"), false});
  out.push_back({"one element with many attributes", "<plist" + many + "><dict/></plist>", false});
  for (const auto& c : out) {
    if (c.bytes.size() > kCap) throw std::length_error(c.what + " is larger than the Info.plist cap");
  }
  return out;
}

struct CraftedCatalog {
  std::string what;
  std::string text;
  std::string error;  // the start of the parser's sentence, empty when the catalog is read
};

// Catalogs near the 10 MiB cap, made from `base` (a catalog with an entry "scribe"), that
// hold far more values or entries than any real one.
inline std::vector<CraftedCatalog> hostile_catalogs(const std::string& base) {
  constexpr std::size_t kCap = 10 << 20;
  std::vector<CraftedCatalog> out;
  const auto fill = [&](std::string_view piece) {
    return "[" + repeat(std::string(piece) + ",", (kCap - 2) / (piece.size() + 1) - 1) + std::string(piece) + "]";
  };
  out.push_back({"10 MiB of [0,0,…]", fill("0"), "catalog is not valid JSON: more than 500000 values at line 1 column "});
  out.push_back({"10 MiB of [[],[],…]", fill("[]"), "catalog is not valid JSON: more than 500000 values at line 1 column "});
  const std::size_t at = base.find("\"id\": \"scribe\",");
  const std::size_t entries = base.find("\"entries\": [") + 12;
  std::string small;
  for (std::size_t i = 0; i < 240'000; ++i) small += "{\"id\":\"x" + std::to_string(i) + "\"},";
  out.push_back({"240,000 entries of an id alone", base.substr(0, entries) + small + base.substr(entries),
                 "catalog is not valid JSON: more than 5000 entries at line "});
  std::string art = "\"art\": {";
  for (std::size_t i = 0; i < 499'000; ++i) art += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  out.push_back({"an entry's art of 499,000 keys", base.substr(0, at) + art + "}, " + base.substr(at), ""});
  for (const auto& c : out) {
    if (c.text.size() > kCap) throw std::length_error(c.what + " is larger than the catalog cap");
  }
  return out;
}

}  // namespace zt
