// The nesting check that every property list passes before libplist reads it.
#include <gtest/gtest.h>

#include <plist/plist.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bundle/info_plist.hpp"
#include "install/place.hpp"
#include "bundle/plist_bounds.hpp"
#include "scan/scan.hpp"
#include "support/bundles.hpp"
#include "support/support.hpp"

namespace {

bool readable(const std::string& data) { return bundle::parse_plist_bounded(data) != nullptr; }

// Nesting counts arrays and dictionaries alike in both forms: the root dictionary is level 1,
// the chain adds one per array.
TEST(PlistBounds, NestingUpToTheLimitInBothForms) {
  EXPECT_TRUE(bundle::binary_plist_within(zt::chained_binary_plist("A", 63)));
  EXPECT_FALSE(bundle::binary_plist_within(zt::chained_binary_plist("A", 64)));
  EXPECT_TRUE(bundle::binary_plist_within(zt::chained_binary_plist("A", 3), 4));
  EXPECT_FALSE(bundle::binary_plist_within(zt::chained_binary_plist("A", 4), 4));
  EXPECT_TRUE(readable(zt::chained_binary_plist("A", 63)));
  EXPECT_FALSE(readable(zt::chained_binary_plist("A", 64)));
  EXPECT_TRUE(readable(zt::nested_xml_plist("A", 63)));
  EXPECT_FALSE(readable(zt::nested_xml_plist("A", 64)));
}

// What shared references unfold to is bounded in nodes and in bytes, not by the file's size.
TEST(PlistBounds, SharedReferencesWithinTheTreeBounds) {
  EXPECT_TRUE(readable(zt::chained_binary_plist("A", 12, 2)));    // 8,000 nodes from a few hundred bytes
  EXPECT_FALSE(readable(zt::chained_binary_plist("A", 21, 2)));   // past a million nodes
  EXPECT_FALSE(readable(zt::chained_binary_plist("A", 62, 2)));   // past any 64-bit count
  EXPECT_TRUE(readable(zt::shared_string_binary_plist("A", 100'000, 1'000)));   // 100 MB
  EXPECT_FALSE(readable(zt::shared_string_binary_plist("A", 300'000, 1'000)));  // 300 MB
  EXPECT_FALSE(readable(zt::shared_string_binary_plist("A", 1 << 20, 4'000'000)));
}

// XML is read by the XML parser itself; constructs it reads differently from a simple scan are
// bounded all the same, entity declarations are refused, and values keep their meaning.
TEST(PlistBounds, XmlListsReadByTheParser) {
  const std::string head = "<?xml version=\"1.0\"?>\n";
  const auto dict = [&](const std::string& prolog, const std::string& x) {
    return head + prolog + "<plist version=\"1.0\"><dict><key>CFBundleName</key><string>A</string><key>x</key>" + x +
           "</dict></plist>";
  };
  std::string deep;
  for (int i = 0; i < 70; ++i) deep += "<array a='>'>";
  for (int i = 0; i < 70; ++i) deep += "</array>";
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
      {"an attribute-list declaration", dict("<!DOCTYPE plist [ <!ATTLIST string a CDATA 'x'> ]>", "<string/>"), false},
      {"an element declaration", dict("<!DOCTYPE plist [ <!ELEMENT plist ANY> ]>", "<string/>"), false},
      {"the usual document type", dict("<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">", "<string/>"), true},
      {"an undeclared entity", dict("", "<string>&e;</string>"), false},
      {"an unknown element", dict("", "<thing/>"), false},
      {"a key without a value", head + "<plist><dict><key>k</key></dict></plist>", false},
      {"a value without a key", head + "<plist><dict><string>v</string></dict></plist>", false},
      {"an element inside a string", dict("", "<string><array/></string>"), false},
      {"two roots", head + "<plist><dict/><dict/></plist>", false},
      {"not well formed", head + "<plist><dict></plist>", false},
      {"an empty plist", head + "<plist/>", false},
      {"binary-looking text", "bplist01<plist/>", false},
  };
  for (const auto& c : cases) EXPECT_EQ(readable(c.text), c.read) << c.what;

  const auto list = bundle::parse_plist_bounded(
      head + "<plist><dict><key>s</key><string>caf\xc3\xa9 \xf0\x9f\x98\x80 &amp; &#x41;</string><key>d</key><data>AAEC\n Aw==</data>"
             "<key>i</key><integer>-5</integer><key>u</key><integer>18446744073709551615</integer>"
             "<key>r</key><real>1.5</real><key>t</key><date>2001-01-02T00:00:00Z</date>"
             "<key>s</key><string>last</string><key>b</key><false/></dict></plist>");
  ASSERT_NE(list, nullptr);
  plist_t root = list.get();
  EXPECT_EQ(plist_dict_get_size(root), 7u);  // the repeated key keeps its last value
  char* text = nullptr;
  plist_get_string_val(plist_dict_get_item(root, "s"), &text);
  EXPECT_STREQ(text, "last");
  free(text);
  char* data = nullptr;
  std::uint64_t len = 0;
  plist_get_data_val(plist_dict_get_item(root, "d"), &data, &len);
  EXPECT_EQ(std::string(data, len), std::string("\0\1\2\3", 4));
  free(data);
  std::uint64_t i = 0;
  plist_get_uint_val(plist_dict_get_item(root, "i"), &i);
  EXPECT_EQ(static_cast<std::int64_t>(i), -5);
  std::uint64_t u = 0;
  plist_get_uint_val(plist_dict_get_item(root, "u"), &u);
  EXPECT_EQ(u, UINT64_MAX);
  double r = 0;
  plist_get_real_val(plist_dict_get_item(root, "r"), &r);
  EXPECT_EQ(r, 1.5);
  std::int32_t sec = 0, usec = 0;
  plist_get_date_val(plist_dict_get_item(root, "t"), &sec, &usec);
  EXPECT_EQ(sec, 86400);

  const auto utf = bundle::parse_plist_bounded(head + "<plist><string>caf\xc3\xa9 \xf0\x9f\x98\x80 &amp; &#x41;</string></plist>");
  ASSERT_NE(utf, nullptr);
  plist_get_string_val(utf.get(), &text);
  EXPECT_STREQ(text, "caf\xc3\xa9 \xf0\x9f\x98\x80 & A");
  free(text);
}

// Many keys with one libplist hash, and a repeated one, in linear time.
TEST(PlistBounds, XmlDictionaryOfCollidingKeys) {
  const auto keys = zt::djb2_colliding_keys(17, 100'000);
  std::string xml = "<plist><dict>";
  for (const auto& k : keys) xml += "<key>" + k + "</key><true/>";
  xml += "<key>" + keys[5] + "</key><false/></dict></plist>";
  const auto list = bundle::parse_plist_bounded(xml);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(plist_dict_get_size(list.get()), keys.size());
  std::uint8_t b = 1;
  plist_get_bool_val(plist_dict_get_item(list.get(), keys[5].c_str()), &b);
  EXPECT_EQ(b, 0);
}

TEST(PlistBounds, MalformedBinaryTablesAreRefused) {
  const std::string good = zt::chained_binary_plist("A", 2);
  ASSERT_TRUE(bundle::binary_plist_within(good));
  const auto with = [&](std::size_t from_end, char byte) {
    std::string s = good;
    s[s.size() - from_end] = byte;
    return s;
  };
  EXPECT_FALSE(bundle::binary_plist_within(good.substr(0, 20)));     // shorter than a trailer
  EXPECT_FALSE(bundle::binary_plist_within(with(26, 0)));            // offset size 0
  EXPECT_FALSE(bundle::binary_plist_within(with(25, 9)));            // reference size 9
  EXPECT_FALSE(bundle::binary_plist_within(with(9, 0x7F)));          // root beyond the objects
  EXPECT_FALSE(bundle::binary_plist_within(with(8, 0x7F)));          // table beyond the file
  // An array that refers to itself.
  std::string cycle = good;
  const std::size_t last_ref = cycle.find(std::string("\xAF\x12\x00\x00\x00\x01\x00\x00\x00\x05", 10));
  ASSERT_NE(last_ref, std::string::npos);
  cycle[last_ref + 9] = 4;
  EXPECT_FALSE(bundle::binary_plist_within(cycle));
}

// The placed copy's version read and the disk-image output take the same check.
TEST(PlistBounds, VersionReadAndMountPointTreatDeepListsAsUnreadable) {
  zt::TempDir tmp;
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, "CFBundleShortVersionString", plist_new_string("2.0"));
  char* xml = nullptr;
  std::uint32_t len = 0;
  plist_to_xml(dict, &xml, &len);
  const std::string shallow(xml, len);
  plist_to_xml_free(xml);
  plist_free(dict);
  EXPECT_EQ(bundle::read_version(zt::make_bundle_raw(tmp.path(), "Ok.app", shallow)), "2.0");
  std::string nest;
  for (int i = 0; i < 100'000; ++i) nest += "<array>";
  for (int i = 0; i < 100'000; ++i) nest += "</array>";
  std::string deep = shallow;
  deep.insert(deep.find("</dict>"), "<key>x</key>" + nest);
  EXPECT_EQ(bundle::read_version(zt::make_bundle_raw(tmp.path(), "Deep.app", deep)), std::nullopt);
  EXPECT_EQ(install::mount_point_from_plist(zt::chained_binary_plist("A", 100'000)), std::nullopt);
}

}  // namespace
