// Property lists from outside in both forms: the form checked whole, the nesting limit and the
// bound on a tree read whole, one reading of repeated and NUL keys, and readings and refusals
// that agree with Python's plistlib.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bundle/info_plist.hpp"
#include "bundle/plist.hpp"
#include "install/place.hpp"
#include "scan/scan.hpp"
#include "support/bundles.hpp"
#include "support/crafted.hpp"
#include "support/support.hpp"

namespace {

using zt::bplist::ascii;

// The one top-level key requested from read_top_strings; the tests expect its result's first entry
// to be that key's string.
constexpr std::string_view kName[] = {"CFBundleName"};

// tree_read reads the whole tree, and top_read only the requested top-level strings. The tests
// expect both to refuse the same malformed and too deep input.
bool tree_read(const std::string& data) { return bundle::read_plist(data).has_value(); }
bool top_read(const std::string& data) { return bundle::read_top_strings(data, kName).has_value(); }

// Nesting counts arrays and dictionaries alike in both forms: the root dictionary is level 1,
// the chain adds one per array.
TEST(Plist, NestingUpToTheLimitInBothForms) {
  // The root dictionary is level 1, so 63 chained arrays reach level 64 and are read, while 64
  // arrays reach level 65 and are refused. The same limit holds for binary and XML.
  const std::vector<std::pair<std::string, bool>> cases = {
      {zt::chained_binary_plist("A", 63), true},
      {zt::chained_binary_plist("A", 64), false},
      {zt::nested_xml_plist("A", 63), true},
      {zt::nested_xml_plist("A", 64), false},
  };
  for (const auto& [data, read] : cases) {
    EXPECT_EQ(tree_read(data), read) << &data - &cases[0].first;
    EXPECT_EQ(top_read(data), read) << &data - &cases[0].first;
  }
}

// A tree read whole is bounded by what shared references unfold to, not by the file's size;
// the top dictionary's strings alone are read whatever the sharing.
TEST(Plist, SharedReferencesBoundTheTreeOnly) {
  // These cases differ only in sharing. Only the whole-tree read counts a shared object once per
  // reference, so its unfolded size decides the result.
  const std::vector<std::pair<std::string, bool>> cases = {
      {zt::chained_binary_plist("A", 12, 2), true},                  // 8,000 values from a few hundred bytes
      {zt::chained_binary_plist("A", 21, 2), false},                 // four million values
      {zt::chained_binary_plist("A", 62, 2), false},                 // past any 64-bit count
      {zt::shared_string_binary_plist("A", 100'000, 100), true},     // 10 MB
      {zt::shared_string_binary_plist("A", 100'000, 200), false},    // 20 MB
      {zt::shared_string_binary_plist("A", 1 << 20, 3'000'000), false},
  };
  for (const auto& [data, read] : cases) {
    EXPECT_EQ(tree_read(data), read) << &data - &cases[0].first;
    // read_top_strings must succeed on every case here and still give the name "A", so it never
    // unfolds shared references beyond the top dictionary.
    const auto top = bundle::read_top_strings(data, kName);
    ASSERT_TRUE(top) << &data - &cases[0].first;
    EXPECT_EQ(top->front(), "A");
  }
}

// XML is read by expat whole: entity declarations and entities nothing declares are refused,
// and so are more than a few attribute defaults; values keep their meaning.
TEST(Plist, XmlListsReadByTheParser) {
  const std::string head = "<?xml version=\"1.0\"?>\n";
  // Every dict case is an Info.plist with the name "A", plus `x` as an extra value and `prolog`
  // before it.
  const auto dict = [&](const std::string& prolog, const std::string& x) { return zt::xml_info("A", prolog, x); };
  const std::string usual = "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  std::string deep;
  // Each opening tag carries a quoted '>' in an attribute, so a scan that ends a tag at its first
  // '>' would miscount. 70 levels are past the limit, and the parser must refuse them.
  for (int i = 0; i < 70; ++i) deep += "<array a='>'>";
  for (int i = 0; i < 70; ++i) deep += "</array>";
  std::string defaults;
  // 17 attribute defaults are refused, while the 16 in plist_lists are read, so the limit lies
  // between the two.
  for (int i = 0; i < 17; ++i) defaults += " a" + std::to_string(i) + " CDATA 'x'";
  struct Case {
    const char* what;
    std::string text;
    bool read;
  };
  const std::vector<Case> cases = {
      {"comments, CDATA, PI", dict("<!-- <array> -->", "<?p <array> ?><string><![CDATA[<array>]]></string>"), true},
      {"quoted '>' in attributes", dict("", deep), false},
      {"a root without plist", head + "<dict><key>k</key><true/></dict>", true},
      {"an entity declaration", dict("<!DOCTYPE plist [ <!ENTITY e \"x\"> ]>", "<string>&e;</string>"), false},
      {"an external entity", dict("<!DOCTYPE plist [ <!ENTITY e SYSTEM \"/etc/passwd\"> ]>", "<string>&e;</string>"), false},
      {"a parameter entity", dict("<!DOCTYPE plist [ <!ENTITY % p \"\"> %p; ]>", "<string/>"), false},
      {"17 attribute defaults", dict("<!DOCTYPE plist [ <!ATTLIST string" + defaults + "> ]>", "<string/>"), false},
      {"the usual document type", dict(usual, "<string/>"), true},
      {"an undeclared entity", dict("", "<string>&e;</string>"), false},
      {"an undeclared entity beside the usual document type", dict(usual, "<string>&e;</string>"), false},
      {"plist without a version", zt::xml_info("A", "", "<true/>", ""), true},
      {"an unknown element", dict("", "<thing/>"), false},
      {"a key without a value", head + "<plist><dict><key>k</key></dict></plist>", false},
      {"a value without a key", head + "<plist><dict><string>v</string></dict></plist>", false},
      {"a key in an array", head + "<plist><array><key>k</key></array></plist>", false},
      {"an element inside a string", dict("", "<string><array/></string>"), false},
      {"an element inside an integer", dict("", "<integer>1<true/></integer>"), false},
      {"two roots", head + "<plist><dict/><dict/></plist>", false},
      {"not well formed", head + "<plist><dict></plist>", false},
      {"binary-looking text", "bplist01<plist/>", false},
      {"nothing", "", false},
  };
  // Each case must give the same answer from the full tree read and from the top-strings read.
  for (const auto& c : cases) {
    EXPECT_EQ(tree_read(c.text), c.read) << c.what;
    EXPECT_EQ(top_read(c.text), c.read) << c.what;
  }

  // One dictionary holds character references, CDATA, data, an integer, a nested array and the key
  // "s" twice, so the tree's shape can be checked in one read.
  const auto list = bundle::read_plist(
      head + "<plist><dict><key>s</key><string>caf\xc3\xa9 \xf0\x9f\x98\x80 &amp; &#x41;<![CDATA[<b>]]></string>"
             "<key>d</key><data>AAEC\n Aw==</data><key>i</key><integer>-5</integer><key>a</key><array><string/></array>"
             "<key>s</key><string>last</string><key>b</key><false/></dict></plist>");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->kind, bundle::PlistValue::Kind::dict);
  // keys keeps every key in document order, repeats included; string_at looks up the last value of
  // a key.
  EXPECT_EQ(list->keys, (std::vector<std::string>{"s", "d", "i", "a", "s", "b"}));
  // The first "s" value joins decoded entities, the character reference (&#x41; gives "A") and the
  // CDATA text into one string.
  EXPECT_EQ(list->items.front().text, "caf\xc3\xa9 \xf0\x9f\x98\x80 & A<b>");
  EXPECT_EQ(list->string_at("s"), "last");  // the repeated key's last value
  // Data, integers and other non-string scalars are kept only as Kind::other, so string_at gives
  // nullopt for them.
  EXPECT_EQ(list->find("d")->kind, bundle::PlistValue::Kind::other);
  EXPECT_EQ(list->string_at("d"), std::nullopt);
  ASSERT_EQ(list->find("a")->items.size(), 1u);
  EXPECT_EQ(list->find("a")->items[0].kind, bundle::PlistValue::Kind::string);
  EXPECT_EQ(list->find("missing"), nullptr);
}

// Many keys with one djb2 hash, and a repeated one, in linear time.
TEST(Plist, XmlDictionaryOfCollidingKeys) {
  // 50,000 keys share one djb2 hash, and keys[5] is repeated at the end with a string value.
  const auto keys = zt::djb2_colliding_keys(17, 50'000);
  std::string xml = "<plist><dict>";
  for (const auto& k : keys) xml += "<key>" + k + "</key><true/>";
  xml += "<key>" + keys[5] + "</key><string>again</string></dict></plist>";
  const auto list = bundle::read_plist(xml);
  ASSERT_TRUE(list);
  // The repeated key is counted again in keys (50,001 entries), and string_at returns its later
  // string, not the earlier true.
  EXPECT_EQ(list->keys.size(), keys.size() + 1);
  EXPECT_EQ(list->string_at(keys[5]), "again");
}

TEST(Plist, MalformedBinaryListsAreRefused) {
  const std::string good = zt::chained_binary_plist("A", 2);
  ASSERT_TRUE(tree_read(good));
  // Overwrites one byte counted from the end of the list, which places it in the trailer fields
  // named by the cases below.
  const auto with = [&](std::size_t from_end, char byte) {
    std::string s = good;
    s[s.size() - from_end] = byte;
    return s;
  };
  // An array that refers to itself.
  std::string cycle = good;
  // The search must find this exact byte run in the generated list; if the generator's layout
  // changes, the ASSERT stops the test instead of letting the cycle case pass without a cycle.
  const std::size_t last_ref = cycle.find(std::string("\xAF\x12\x00\x00\x00\x01\x00\x00\x00\x05", 10));
  ASSERT_NE(last_ref, std::string::npos);
  cycle[last_ref + 9] = 4;
  // A root dictionary of one key and one string value, given as objects 1 and 2.
  const auto one = [](const std::string& key, const std::string& value) {
    // The key and the value are raw object bytes, so a case can put any marker, length or text in
    // either place.
    return zt::bplist::list({zt::bplist::dict({1}, {2}, 1), key, value}, 1);
  };
  // The well-formed form of `one` must read first, so each failure below comes from the altered
  // object alone.
  ASSERT_TRUE(tree_read(one(ascii("k"), ascii("v"))));
  struct Case {
    const char* what;
    std::string data;
  };
  const std::vector<Case> cases = {
      {"shorter than a trailer", good.substr(0, 20)},
      {"offset size 0", with(26, 0)},
      {"reference size 9", with(25, 9)},
      {"root beyond the objects", with(9, 0x7F)},
      {"table beyond the file", with(8, 0x7F)},
      {"a cycle", cycle},
      {"a key holding NUL", one(ascii(std::string("k\0hidden", 8)), ascii("v"))},
      {"a UTF-16 key holding NUL", one(zt::bplist::utf16(std::u16string(u"k\0", 2)), ascii("v"))},
      {"a key that is no string", one("\x10\x05", ascii("v"))},
      {"ASCII text above 0x7F", one(ascii("k"), ascii("caf\xe9"))},
      {"a lone high surrogate", one(ascii("k"), zt::bplist::utf16(u"\xD83D"))},
      {"a lone low surrogate", one(ascii("k"), zt::bplist::utf16(u"a\xDE00"))},
      {"a set", one(ascii("k"), "\xC1\x01")},
      {"an unknown marker", one(ascii("k"), "\x70")},
      {"a string past the end", one(ascii("k"), "\x5F\x12\x7F\x00\x00\x00")},
  };
  // Every malformed list must be refused by both readers, not just by the full tree read.
  for (const auto& c : cases) {
    EXPECT_FALSE(tree_read(c.data)) << c.what;
    EXPECT_FALSE(top_read(c.data)) << c.what;
  }
}

// The version read, the scan and the disk-image output refuse lists nested past the limit.
TEST(Plist, VersionReadAndMountPointTreatDeepListsAsUnreadable) {
  zt::TempDir tmp;
  // An Info.plist with the name "A" and a true value; the version key is added next so
  // read_version has something to find.
  const std::string shallow = zt::xml_info("A", "", "<true/>");
  std::string with_version = shallow;
  with_version.insert(with_version.find("</dict>"), "<key>CFBundleShortVersionString</key><string>2.0</string>");
  EXPECT_EQ(bundle::read_version(zt::make_bundle_raw(tmp.path(), "Ok.app", with_version)), "2.0");
  std::string deep = with_version;
  // 100,000 nested arrays, far past the limit. read_version, the scan and mount_point_from_plist
  // must each answer nullopt instead of reading them.
  deep.insert(deep.find("</dict>"), "<key>y</key>" + zt::repeat("<array>", 100'000) + zt::repeat("</array>", 100'000));
  EXPECT_EQ(bundle::read_version(zt::make_bundle_raw(tmp.path(), "Deep.app", deep)), std::nullopt);
  EXPECT_EQ(scan::read_info_plist(tmp.path() / "Deep.app"), std::nullopt);
  EXPECT_EQ(install::mount_point_from_plist(zt::chained_binary_plist("A", 100'000)), std::nullopt);
}

// A list, whether plistlib reads it, and (when it does) what it reads of it.
struct Listed {
  // what labels failure messages, and bytes is the file exactly as written to disk.
  std::string what;
  std::string bytes;
  // Lists are expected to be read unless an entry says otherwise.
  bool read = true;
};

// The body goes inside a versioned root dictionary; the declaration comes first and may be empty.
std::string xml_text(const std::string& declaration, const std::string& body) {
  return declaration + "<plist version=\"1.0\"><dict>" + body + "</dict></plist>\n";
}

// Each byte becomes one char16_t, which keeps the text unchanged only for ASCII input.
std::u16string widen(std::string_view ascii_text) { return std::u16string(ascii_text.begin(), ascii_text.end()); }

// Binary lists of a root dictionary with the given keys and values (objects in that order).
std::string binary_dict(const std::vector<std::string>& keys, const std::vector<std::string>& values) {
  // Slot 0 is kept for the root dictionary, which is built last because it needs the object
  // numbers. Keys take numbers 1 to n and values the numbers after; two keys and two values get 1
  // and 2, then 3 and 4.
  std::vector<std::string> objects = {""};
  std::vector<std::uint64_t> key_refs, value_refs;
  for (const auto& k : keys) {
    key_refs.push_back(objects.size());
    objects.push_back(k);
  }
  for (const auto& v : values) {
    value_refs.push_back(objects.size());
    objects.push_back(v);
  }
  objects[0] = zt::bplist::dict(key_refs, value_refs, 2);
  return zt::bplist::list(objects, 2);
}

// An XML Info.plist with a name, a version and `x` as the value of "x"; `prolog` before <plist>.
std::string with_x(const std::string& x, const std::string& prolog = "", const std::string& plist = "<plist version=\"1.0\">") {
  return prolog + plist + "<dict><key>CFBundleName</key><string>A</string><key>CFBundleShortVersionString</key>"
                          "<string>1.0</string><key>x</key>" + x + "</dict></plist>\n";
}

// XML scalars whose text plistlib reads or refuses, given as the value of "x".
std::vector<Listed> xml_scalars() {
  // Each pair is a scalar's XML and whether plistlib reads it. The final test checks plistlib
  // against this flag before it compares the launcher.
  const std::vector<std::pair<std::string, bool>> scalars = {
      {"<integer>abc</integer>", false},
      {"<integer/>", false},
      {"<integer>1_</integer>", false},
      {"<integer>1__0</integer>", false},
      {"<integer>0x</integer>", false},
      {"<integer>-0x5</integer>", false},
      {"<integer> 1 2</integer>", false},
      {"<integer>1.0</integer>", false},
      {"<integer>" + std::string(4301, '1') + "</integer>", false},
      {"<integer>" + std::string(4300, '1') + "</integer>", true},
      {"<integer>0x" + std::string(5000, 'f') + "</integer>", true},
      {"<integer>\n +1_000\t</integer>", true},
      {"<integer>0x_1F</integer>", true},
      {"<integer>0XaB</integer>", true},
      {"<integer>007</integer>", true},
      {"<integer>-99999999999999999999999</integer>", true},
      {"<integer>\xd9\xa3</integer>", true},                        // ARABIC-INDIC DIGIT THREE
      {"<integer>\xc2\xa0-7\xe3\x80\x80</integer>", true},        // no-break and ideographic spaces
      {"<integer>\xef\xbc\x91</integer>", true},                   // FULLWIDTH DIGIT ONE
      {"<integer>\xc2\xb2</integer>", false},                       // a superscript two is no decimal digit
      {"<real>1.2.3</real>", false},
      {"<real/>", false},
      {"<real>1e</real>", false},
      {"<real>1__0</real>", false},
      {"<real>1_.5</real>", false},
      {"<real>0x1p3</real>", false},
      {"<real>infinit</real>", false},
      {"<real> -1_0.5e-1_0 </real>", true},
      {"<real>.5</real>", true},
      {"<real>5.</real>", true},
      {"<real>-Infinity</real>", true},
      {"<real>nan</real>", true},
      {"<real>1e999</real>", true},
      {"<date>yesterday</date>", false},
      {"<date/>", false},
      {"<date>2024-05Z</date>", false},
      {"<date>2023-02-29T00:00:00Z</date>", false},
      {"<date> 2024-05-01T12:00:00Z</date>", false},
      {"<date>0000-01-01Z</date>", false},
      {"<date>2024-05-01T24:00:00Z</date>", false},
      {"<date>2024-05-01T12:00:00</date>", false},
      {"<date>2024-02-29Z</date>", true},
      {"<date>2024-05-01T12Z and more</date>", true},
      {"<date>2024-05-01T12:00:00Z</date>", true},
      {"<data>A</data>", false},
      {"<data>AAAAA</data>", false},
      {"<data>AB=</data>", false},
      {"<data>A B\n C D===</data>", true},
      {"<data>AB==CD</data>", true},
      {"<data>AB=C=</data>", true},
      {"<data>!!\xc3\xa9</data>", true},
      {"<true>text</true>", true},
      {"<false> </false>", true},
  };
  std::vector<Listed> out;
  // Labels over 60 bytes are cut to their first 40 plus an ellipsis to keep messages short; the
  // bytes keep the whole value.
  for (const auto& [x, read] : scalars) out.push_back({x.size() > 60 ? x.substr(0, 40) + "…" : x, with_x(x), read});
  return out;
}

std::vector<Listed> plist_lists() {
  // The dictionary holds all four fields the scan reads, a name with an emoji, and an array that
  // mixes kinds.
  const std::string keys = "<key>CFBundleIdentifier</key><string>studio.zarn.x</string><key>CFBundleName</key>"
                           "<string>Zarn \xf0\x9f\x98\x80 X</string><key>CFBundleVersion</key><string>42</string>"
                           "<key>CFBundleShortVersionString</key><string>1.2</string><key>a</key><array><integer>1</integer>"
                           "<string>s</string><dict/></array>";
  const std::u16string wide_keys =
      u"<key>CFBundleName</key><string>Zarn \U0001F600 X</string><key>CFBundleVersion</key><string>7</string>";
  std::u16string emoji;
  // Each emoji is a surrogate pair, so 16,384 of them make 32,768 UTF-16 code units, or 65,536
  // bytes.
  for (int i = 0; i < 16'384; ++i) emoji += u"\U0001F600";
  const std::u16string utf16_decl = u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n";
  const std::u16string standalone_decl = u"<?xml version=\"1.0\" encoding=\"UTF-16\" standalone=\"yes\"?>\n";
  const auto wide = [](const std::u16string& decl, const std::u16string& body) {
    return decl + u"<plist version=\"1.0\"><dict>" + body + u"</dict></plist>\n";
  };

  std::vector<Listed> out = {
      {"UTF-8 without a declaration", xml_text("", keys)},
      {"UTF-8, standalone", xml_text("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n", keys)},
      {"UTF-8 with a byte-order mark", "\xef\xbb\xbf" + xml_text("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", keys)},
      {"ISO-8859-1", xml_text("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n", "<key>CFBundleName</key><string>Caf\xe9</string>")},
      {"the usual document type, entities, CDATA, comments, emoji keys",
       xml_text("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<!-- c -->",
                "<key>CFBundleName</key><string>a &lt;&amp;&gt; &#x1F600;<![CDATA[ <x> ]]></string><?pi x?>"
                "<key>\xf0\x9f\x98\x80</key><string>\xc3\xa9</string><key>d</key><data>AAEC</data>"
                "<key>t</key><date>2024-05-01T12:00:00Z</date><key>r</key><real>1.5</real><key>b</key><true/>")},
      {"a repeated key: a string, then an integer",
       xml_text("", "<key>CFBundleName</key><string>A</string><key>CFBundleName</key><integer>3</integer>"
                    "<key>CFBundleVersion</key><integer>3</integer><key>CFBundleVersion</key><string>4</string>")},
      {"an empty key and an empty string", xml_text("", "<key></key><string/><key>CFBundleName</key><string></string>")},
  };
  // Both byte orders, each with and without a byte-order mark, and each with and without
  // standalone: eight lists.
  for (const bool big : {false, true}) {
    for (const bool bom : {false, true}) {
      const std::string form = std::string(big ? "UTF-16 BE" : "UTF-16 LE") + (bom ? " with" : " without") + " a byte-order mark";
      out.push_back({form, zt::utf16_bytes(wide(utf16_decl, wide_keys), big, bom)});
      out.push_back({form + ", standalone", zt::utf16_bytes(wide(standalone_decl, wide_keys), big, bom)});
    }
  }
  out.push_back({"UTF-16 with a string of 16,384 emoji",
                 zt::utf16_bytes(wide(utf16_decl, u"<key>CFBundleName</key><string>" + emoji + u"</string>"), false, true)});
  // The short version appears twice; the later string "2.0" is the one plistlib and the launcher
  // must both read.
  out.push_back({"binary: a repeated version, the last one a string",
                 binary_dict({ascii("CFBundleShortVersionString"), ascii("CFBundleName"), ascii("CFBundleShortVersionString")},
                             {ascii("1.0"), ascii("A"), ascii("2.0")})});
  // The repeated name's last value is not a string, so the name must come out null even though an
  // earlier value was "A".
  out.push_back({"binary: a repeated name, the last one no string",
                 binary_dict({ascii("CFBundleName"), ascii("CFBundleName")}, {ascii("A"), "\x09"})});
  out.push_back({"binary: UTF-16 keys and values, NUL in a value",
                 binary_dict({zt::bplist::utf16(widen("CFBundleName")), zt::bplist::utf16(u"\U0001F600"), ascii("CFBundleVersion")},
                             {zt::bplist::utf16(u"Zarn \U0001F600"), ascii("x"), ascii(std::string("1\0002", 3))})});
  out.push_back({"binary: every kind of scalar",
                 binary_dict({ascii("n"), ascii("i"), ascii("r"), ascii("d"), ascii("t"), ascii("u"), ascii("f")},
                             {std::string("\x00", 1), std::string("\x13\x00\x00\x00\x00\x00\x00\x00\x05", 9),
                              std::string("\x23\x3f\xf8\x00\x00\x00\x00\x00\x00", 9), "\x42\x01\x02",
                              std::string("\x33\x41\xc6\x00\x00\x00\x00\x00\x00", 9), std::string("\x80\x07", 2),
                              std::string("\x08", 1)})});
  // Object numbers sharing an object: a string, an array and a dictionary, each at three numbers
  // (objects 4 to 6, 7 to 9, 10 to 12); the root holds "CFBundleName" and "x" (numbers 1, 2).
  {
    using zt::bplist::aliased;
    const std::vector<std::string> objects = {zt::bplist::dict({1, 2}, {4, 3}, 1), ascii("CFBundleName"), ascii("x"),
                                              zt::bplist::array({5, 6, 7, 8, 10, 11}, 1), ascii("Zarn X"),
                                              zt::bplist::array({4, 5, 6}, 1), zt::bplist::dict({1, 1, 2}, {9, 4, 6}, 1)};
    out.push_back({"binary: a string, an array and a dictionary at three object numbers each",
                   aliased(objects, {0, 1, 2, 3, 4, 4, 4, 5, 5, 5, 6, 6, 6}, 1, 1)});
    // A string whose text holds the whole of another one.
    const std::string inner = ascii("xyz");
    auto [body, offsets] = zt::bplist::laid_out({zt::bplist::dict({1, 2}, {3, 4}, 1), ascii("CFBundleName"), ascii("x"), ascii(inner)});
    // The extra offset table entry lies inside the bytes of the last string, so one object number
    // starts within another object's text.
    offsets.push_back(offsets.back() + 6);
    out.push_back({"binary: a string inside the text of another", zt::bplist::tabled(body, offsets, 1, 1)});
  }
  // The last three binary entries must be refused, like the malformed lists in
  // MalformedBinaryListsAreRefused.
  out.push_back({"binary: ASCII text above 0x7F", binary_dict({ascii("CFBundleName")}, {ascii("caf\xe9")}), false});
  out.push_back({"binary: a lone surrogate", binary_dict({ascii("CFBundleName")}, {zt::bplist::utf16(u"a\xDE00")}), false});
  out.push_back({"binary: a string past the end", binary_dict({ascii("CFBundleName")}, {"\x5F\x12\x7F\x00\x00\x00"}), false});

  // Document types and attributes that plistlib ignores, and lists without a value.
  const std::string usual = "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  std::string defaults;
  // 16 defaults are read here, one fewer than the 17 refused in XmlListsReadByTheParser.
  for (int i = 0; i < 16; ++i) defaults += " a" + std::to_string(i) + " CDATA 'x'";
  const std::vector<Listed> forms = {
      {"an empty internal subset", with_x("<true/>", "<!DOCTYPE plist [ ]>\n")},
      {"an attribute-list declaration", with_x("<string/>", "<!DOCTYPE plist [ <!ATTLIST string a CDATA 'x'> ]>\n")},
      {"16 attribute defaults", with_x("<string/>", "<!DOCTYPE plist [ <!ATTLIST string" + defaults + "> ]>\n")},
      {"element and notation declarations",
       with_x("<true/>", "<!DOCTYPE plist [ <!ELEMENT plist ANY> <!NOTATION n SYSTEM \"n\"> <!-- c --> ]>\n")},
      {"namespace declarations on plist", with_x("<true/>", "", "<plist version=\"1.0\" xmlns=\"u\" xmlns:a=\"v\">")},
      {"attributes on values", with_x("<string xml:space=\"preserve\" a=\"b\"> s </string>")},
      {"an entity declaration", with_x("<string>&e;</string>", "<!DOCTYPE plist [ <!ENTITY e \"x\"> ]>\n"), false},
      {"an empty plist", "<?xml version=\"1.0\"?>\n" + usual + "<plist version=\"1.0\"/>\n"},
      {"a plist of white space", "<plist>\n  </plist>"},
      {"a root that is an array", "<plist><array><string>a</string></array></plist>"},
  };
  // The XML forms, then the scalar table, follow the binary lists, so every list's index is fixed
  // by its place in this order.
  out.insert(out.end(), forms.begin(), forms.end());
  const auto scalars = xml_scalars();
  out.insert(out.end(), scalars.begin(), scalars.end());
  return out;
}

// What the launcher reads of a list: the tree (strings kept, other scalars as null, each
// dictionary's last value of a key) and the four fields of the scan.
nlohmann::json as_json(const bundle::PlistValue& v) {
  // Mirrors the Python tree(): strings as text, every other scalar as null, arrays in order.
  switch (v.kind) {
    case bundle::PlistValue::Kind::string: return v.text;
    case bundle::PlistValue::Kind::other: return nullptr;
    case bundle::PlistValue::Kind::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& item : v.items) out.push_back(as_json(item));
      return out;
    }
    case bundle::PlistValue::Kind::dict: {
      nlohmann::json out = nlohmann::json::object();
      // Assigning by key in order lets a repeated key's later value overwrite the earlier one, the
      // same as building a Python dict.
      for (std::size_t i = 0; i < v.keys.size(); ++i) out[v.keys[i]] = as_json(v.items[i]);
      return out;
    }
  }
  // Reached only for a kind outside the four handled above.
  return nullptr;
}

// Each list is read as plistlib reads it, or refused as plistlib refuses it, in both forms.
TEST(Plist, ListsReadAndRefusedAsPlistlibDoes) {
  zt::TempDir tmp;
  const auto lists = plist_lists();
  // The script prints one JSON line per path: null when plistlib raises, otherwise the tree and
  // the four fields. The version falls back to CFBundleVersion when the short version is absent or
  // not a string.
  std::vector<std::string> args = {
      "-c",
      "import json, plistlib, sys\n"
      "def tree(v):\n"
      "    if isinstance(v, dict): return {k: tree(x) for k, x in v.items()}\n"
      "    if isinstance(v, list): return [tree(x) for x in v]\n"
      "    return v if isinstance(v, str) else None\n"
      "def text(d, k):\n"
      "    v = d.get(k)\n"
      "    return v if isinstance(v, str) else None\n"
      "def load(data):\n"
      "    try:\n"
      "        return plistlib.loads(data)\n"
      "    except plistlib.InvalidFileException:\n"
      "        return plistlib.loads(data, fmt=plistlib.FMT_XML)\n"  // UTF-16 without a byte-order mark
      "for path in sys.argv[1:]:\n"
      "    try:\n"
      "        root = load(open(path, 'rb').read())\n"
      "    except Exception:\n"
      "        print('null')\n"
      "        continue\n"
      "    fields = None\n"
      "    if isinstance(root, dict):\n"
      "        fields = [text(root, k) for k in ('CFBundleIdentifier', 'CFBundleName', 'CFBundleVersion', 'CFBundleShortVersionString')]\n"
      "        fields[3] = fields[3] if fields[3] is not None else fields[2]\n"
      "    print(json.dumps({'tree': tree(root), 'fields': fields}))\n"};
  // Each list becomes the Info.plist of a bundle named by its index, so line i of the script's
  // output belongs to list i.
  for (std::size_t i = 0; i < lists.size(); ++i) {
    zt::make_bundle_raw(tmp.path(), std::to_string(i) + ".app", lists[i].bytes);
    args.push_back((tmp.path() / (std::to_string(i) + ".app/Contents/Info.plist")).string());
  }
  // The test needs /usr/bin/python3, and a nonzero exit fails it at once with the script's error
  // output.
  const auto py = zt::run("/usr/bin/python3", args);
  ASSERT_EQ(py.code, 0) << py.err;
  std::istringstream lines(py.out);
  for (const auto& list : lists) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << list.what;
    const auto expected = nlohmann::json::parse(line);
    // Checks the table's flag against plistlib first, so a wrong table entry is reported as such,
    // not as a launcher fault.
    ASSERT_EQ(!expected.is_null(), list.read) << list.what << ": plistlib does not agree with the table";
    const auto tree = bundle::read_plist(list.bytes);
    // &list - &lists[0] is this list's index in the vector, which names its bundle.
    const auto app = scan::read_info_plist(tmp.path() / (std::to_string(&list - &lists[0]) + ".app"));
    if (!list.read) {
      EXPECT_FALSE(tree) << list.what;
      EXPECT_FALSE(app) << list.what;
      continue;
    }
    EXPECT_TRUE(tree) << list.what;
    if (tree) {
      EXPECT_EQ(as_json(*tree), expected["tree"]) << list.what;
    }
    // A root that is not a dictionary has no fields in plistlib, so the scan must refuse it too.
    if (expected["fields"].is_null()) {
      EXPECT_FALSE(app) << list.what;
      continue;
    }
    EXPECT_TRUE(app) << list.what;
    if (!app) continue;
    // An absent field becomes JSON null, matching the script's None.
    const auto field = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); };
    EXPECT_EQ(nlohmann::json::array({field(app->bundle_id), field(app->name), field(app->build), field(app->version)}),
              expected["fields"])
        << list.what;
  }
}

}  // namespace
