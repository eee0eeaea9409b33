/*
 * Reads property lists in XML or binary form through a visitor that the readers drive with open,
 * text and close events. TreeBuilder turns the events into a full PlistValue tree within a byte
 * budget. TopStrings keeps only the string values of chosen keys in the root dictionary. Binary
 * input is first checked by BinaryList, which then either reports to the same tree builder or
 * answers the key lookup itself.
 */
#include "bundle/plist.hpp"

#include <algorithm>

#include "bundle/plist_readers.hpp"

namespace bundle {
namespace {

using detail::PlistVisitor;
using Part = PlistVisitor::Part;

// Builds the whole tree, every value and byte of text counted as it arrives.
class TreeBuilder : public PlistVisitor {
 public:
  PlistValue root;

  bool open(Part part) override {
    // Every node costs kPlistNodeBytes before its text is counted, so many empty values also reach
    // the kMaxPlistTreeBytes limit.
    if (!charge(kPlistNodeBytes)) return false;
    if (part == Part::key) {
      // Expects the innermost open value to be a dictionary; the null pushed after the key marks
      // the key level so close() can pop it like a value.
      PlistValue* dict = open_.back();
      text_ = &dict->keys.emplace_back();
      open_.push_back(nullptr);
      return true;
    }
    // A dictionary's keys and items grow in step, each key followed by its value, so keys[i] names
    // items[i].
    PlistValue* v = open_.empty() ? &root : &open_.back()->items.emplace_back();
    // Indexed by Part's underlying value, so the table must follow the enumeration's order; only
    // Part::string gets text_ and keeps its text.
    static constexpr PlistValue::Kind kKinds[] = {PlistValue::Kind::dict, PlistValue::Kind::array,
                                                  PlistValue::Kind::string, PlistValue::Kind::string,
                                                  PlistValue::Kind::other};
    v->kind = kKinds[static_cast<int>(part)];
    text_ = part == Part::string ? &v->text : nullptr;
    open_.push_back(v);
    return true;
  }
  bool text(std::string_view piece) override {
    if (!charge(piece.size())) return false;
    if (text_ != nullptr) text_->append(piece);
    return true;
  }
  bool close() override {
    open_.pop_back();
    // Text arriving after a child has closed is still charged but no longer stored.
    text_ = nullptr;
    return true;
  }

 private:
  std::vector<PlistValue*> open_;  // null for a key
  std::string* text_ = nullptr;
  std::uint64_t bytes_ = 0;

  bool charge(std::uint64_t n) {
    bytes_ += n;
    return bytes_ <= kMaxPlistTreeBytes;
  }
};

// Keeps the text of the wanted keys' string values in the top dictionary and nothing else.
class TopStrings : public PlistVisitor {
 public:
  explicit TopStrings(std::span<const std::string_view> keys) : values(keys.size()), keys_(keys) {
    for (const auto k : keys) longest_ = std::max(longest_, k.size());
  }
  std::vector<std::optional<std::string>> values;
  bool dict = false;  // the root is a dictionary (a list may hold no value at all)

  bool open(Part part) override {
    // Records whether the root is a dictionary and returns that answer, so a root of any other
    // kind is refused.
    if (++depth_ == 1) return dict = part == Part::dict;
    // Only the root dictionary's own keys and values (depth 2) matter; deeper nodes only move
    // depth_.
    if (depth_ != 2) return true;
    if (part == Part::key) {
      in_key_ = true;
      key_.clear();
      key_long_ = false;
    } else if (wanted_ && part == Part::string) {
      capturing_ = true;
      text_.clear();
    } else if (wanted_) {
      // A wanted key whose value is not a string clears any earlier value for that key, so the
      // last occurrence decides.
      values[*wanted_].reset();
    }
    return true;
  }
  bool text(std::string_view piece) override {
    if (depth_ != 2) return true;
    if (in_key_) {
      // Key text is kept only up to the length of the longest wanted key, which bounds memory; a
      // longer key can match none of them.
      key_long_ = key_long_ || key_.size() + piece.size() > longest_;
      if (!key_long_) key_.append(piece);
    } else if (capturing_) {
      text_.append(piece);
    }
    return true;
  }
  bool close() override {
    // The comparison is made before the decrement, so the branch below handles the close of a
    // depth-2 node.
    if (depth_-- != 2) return true;
    if (in_key_) {
      in_key_ = false;
      wanted_.reset();
      if (key_long_) return true;
      const auto it = std::find(keys_.begin(), keys_.end(), std::string_view(key_));
      if (it != keys_.end()) wanted_ = static_cast<std::size_t>(it - keys_.begin());
      return true;
    }
    // A repeated wanted key overwrites the value found earlier.
    if (capturing_) values[*wanted_] = std::move(text_);
    capturing_ = false;
    wanted_.reset();
    return true;
  }

 private:
  std::span<const std::string_view> keys_;
  std::size_t longest_ = 0;
  int depth_ = 0;
  bool in_key_ = false;
  bool key_long_ = false;  // longer than any wanted key
  std::string key_;
  std::optional<std::size_t> wanted_;  // the key of the value being read, when wanted
  bool capturing_ = false;
  std::string text_;
};

// The binary format begins with the "bplist00" magic; anything else is parsed as XML.
bool is_binary(std::string_view data) { return data.starts_with("bplist00"); }

}  // namespace

const PlistValue* PlistValue::find(std::string_view key) const {
  if (kind != Kind::dict) return nullptr;
  // Searches from the end, so the last of several equal keys wins, as in TopStrings.
  for (std::size_t i = keys.size(); i-- > 0;)
    if (keys[i] == key) return &items[i];
  return nullptr;
}

std::optional<std::string> PlistValue::string_at(std::string_view key) const {
  const PlistValue* v = find(key);
  if (v == nullptr || v->kind != Kind::string) return std::nullopt;
  return v->text;
}

std::optional<PlistValue> read_plist(std::string_view data) {
  TreeBuilder tree;
  if (is_binary(data)) {
    const auto list = detail::BinaryList::check(data);
    if (!list || !list->report(tree)) return std::nullopt;
  } else if (!detail::read_xml(data, tree)) {
    return std::nullopt;
  }
  return std::move(tree.root);
}

std::optional<std::vector<std::optional<std::string>>> read_top_strings(std::string_view data,
                                                                        std::span<const std::string_view> keys) {
  if (is_binary(data)) {
    const auto list = detail::BinaryList::check(data);
    if (!list) return std::nullopt;
    return list->top_strings(keys);
  }
  TopStrings top(keys);
  // A root that is not a dictionary fails rather than reporting every key as absent.
  if (!detail::read_xml(data, top) || !top.dict) return std::nullopt;
  return std::move(top.values);
}

}  // namespace bundle
