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

// A binary list ("bplist00"), checked whole first.
class BinaryList {
 public:
  // False when it is malformed or nests deeper than kMaxPlistNesting.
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
  std::optional<Object> inspect(std::uint64_t object) const;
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
