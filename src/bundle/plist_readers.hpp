// The two forms' readers behind bundle/plist.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bundle::detail {

// What a reader reports of a list, in document order: open, the text of a key or string in
// pieces, close. Dictionaries hold key, value, key, value…; the reader has checked the form
// before it reports anything it would refuse. Each call returns false to stop the reading.
class PlistVisitor {
 public:
  enum class Part : std::uint8_t { dict, array, key, string, other };
  virtual ~PlistVisitor() = default;
  virtual bool open(Part part) = 0;
  virtual bool text(std::string_view piece) = 0;
  virtual bool close() = 0;
};

// An XML list, read by expat in one call and reported as it is read: false when it is
// malformed or the visitor stopped.
bool read_xml(std::string_view data, PlistVisitor& visitor);

// Whether the text of an XML <integer>, <real> or <date> is one that Python's plistlib reads:
// int() of it (base 16 after "0x"), float() of it, and a date of its pattern that exists.
bool integer_text(std::string_view text);
bool real_text(std::string_view text);
bool date_text(std::string_view text);

// The text of an XML <data>, given in pieces: Base64 that skips characters outside its
// alphabet and ends at padding, as Python's binascii reads it.
class Base64Text {
 public:
  void feed(std::string_view piece);
  bool ok() const { return done_ || group_ == 0; }

 private:
  unsigned group_ = 0;  // characters of the current group of four
  unsigned pads_ = 0;
  bool done_ = false;
};

// A binary list ("bplist00"), checked whole first.
class BinaryList {
 public:
  // False when it is malformed, nests deeper than kMaxPlistNesting, or its objects overlap so
  // much that checking them would examine more than twice its size.
  static std::optional<BinaryList> check(std::string_view data);
  // Reports the list, each shared value at every reference to it: the visitor bounds the cost.
  bool report(PlistVisitor& visitor) const;
  // The string values of `keys` in the top dictionary, as read_top_strings; each key object is
  // compared once however often it is referred to.
  std::optional<std::vector<std::optional<std::string>>> top_strings(std::span<const std::string_view> keys) const;

 private:
  // An object's place in the data: the first byte of its text or its first reference.
  struct Object {
    enum class Type : std::uint8_t { other, ascii, utf16, array, dict };
    Type type = Type::other;
    std::uint64_t pos = 0;
    std::uint64_t n = 0;  // characters, or references (a dictionary's keys, then its values)
  };
  explicit BinaryList(std::string_view data) : data_(data) {}
  bool walk();
  // The offset of an object number, when the number and its offset lie within the data.
  std::optional<std::uint64_t> offset_of(std::uint64_t object) const;
  std::optional<Object> inspect(std::uint64_t object) const;
  std::optional<Object> inspect_at(std::uint64_t offset) const;
  std::uint64_t ref(const Object& o, std::uint64_t i) const;
  std::string text_of(const Object& o) const;

  std::string_view data_;
  unsigned offset_size_ = 0;
  unsigned ref_size_ = 0;
  std::uint64_t table_ = 0;
  std::uint64_t count_ = 0;
  std::uint64_t root_ = 0;
};

}  // namespace bundle::detail
