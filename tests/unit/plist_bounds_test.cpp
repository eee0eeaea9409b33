// The nesting check that every property list passes before libplist reads it.
#include <gtest/gtest.h>

#include <plist/plist.h>

#include "install/place.hpp"
#include "installed/plist_bounds.hpp"
#include "installed/scan.hpp"
#include "support/bundles.hpp"
#include "support/support.hpp"

namespace {

TEST(PlistBounds, BinaryNestingUpToTheLimit) {
  // The root dictionary is one level, the chain adds one per array.
  EXPECT_TRUE(scan::binary_plist_within(zt::chained_binary_plist("A", 63)));
  EXPECT_FALSE(scan::binary_plist_within(zt::chained_binary_plist("A", 64)));
  EXPECT_TRUE(scan::binary_plist_within(zt::chained_binary_plist("A", 3), 4));
  EXPECT_FALSE(scan::binary_plist_within(zt::chained_binary_plist("A", 4), 4));
  // Shared references: a few levels unfold to more nodes than the file has bytes.
  EXPECT_TRUE(scan::binary_plist_within(zt::chained_binary_plist("A", 4, 2)));
  EXPECT_FALSE(scan::binary_plist_within(zt::chained_binary_plist("A", 30, 2)));
}

TEST(PlistBounds, XmlElementDepthUpToTheLimit) {
  // plist and dict are two levels, each array one more.
  EXPECT_TRUE(scan::binary_plist_within(zt::nested_xml_plist("A", 62)));
  EXPECT_FALSE(scan::binary_plist_within(zt::nested_xml_plist("A", 63)));
  // Declarations, comments, CDATA, self-closing elements and quoted '>' add no level.
  const std::string head = "<?xml version=\"1.0\"?><!DOCTYPE plist [ <!ENTITY x \"<a>\"> ]><!-- <a><a> -->";
  EXPECT_TRUE(scan::binary_plist_within(head + "<a><b k=\"x>\"/><c/><![CDATA[<d><d>]]></a>", 1));
  EXPECT_FALSE(scan::binary_plist_within(head + "<a><b k=\"x\"></b></a>", 1));
}

TEST(PlistBounds, MalformedBinaryTablesAreRefused) {
  const std::string good = zt::chained_binary_plist("A", 2);
  ASSERT_TRUE(scan::binary_plist_within(good));
  const auto with = [&](std::size_t from_end, char byte) {
    std::string s = good;
    s[s.size() - from_end] = byte;
    return s;
  };
  EXPECT_FALSE(scan::binary_plist_within(good.substr(0, 20)));     // shorter than a trailer
  EXPECT_FALSE(scan::binary_plist_within(with(26, 0)));            // offset size 0
  EXPECT_FALSE(scan::binary_plist_within(with(25, 9)));            // reference size 9
  EXPECT_FALSE(scan::binary_plist_within(with(9, 0x7F)));          // root beyond the objects
  EXPECT_FALSE(scan::binary_plist_within(with(8, 0x7F)));          // table beyond the file
  // An array that refers to itself.
  std::string cycle = good;
  const std::size_t last_ref = cycle.find(std::string("\xAF\x12\x00\x00\x00\x01\x00\x00\x00\x05", 10));
  ASSERT_NE(last_ref, std::string::npos);
  cycle[last_ref + 9] = 4;
  EXPECT_FALSE(scan::binary_plist_within(cycle));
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
  EXPECT_EQ(read_version(zt::make_bundle_raw(tmp.path(), "Ok.app", shallow)), "2.0");
  std::string nest;
  for (int i = 0; i < 100'000; ++i) nest += "<array>";
  for (int i = 0; i < 100'000; ++i) nest += "</array>";
  std::string deep = shallow;
  deep.insert(deep.find("</dict>"), "<key>x</key>" + nest);
  EXPECT_EQ(read_version(zt::make_bundle_raw(tmp.path(), "Deep.app", deep)), std::nullopt);
  EXPECT_EQ(install::mount_point_from_plist(zt::chained_binary_plist("A", 100'000)), std::nullopt);
}

}  // namespace
