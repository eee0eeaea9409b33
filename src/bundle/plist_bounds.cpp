#include "bundle/plist_bounds.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace scan {
namespace {

std::optional<std::uint64_t> read_be(std::string_view data, std::uint64_t pos, unsigned size) {
  if (size == 0 || size > 8 || pos > data.size() || data.size() - pos < size) return std::nullopt;
  std::uint64_t v = 0;
  for (unsigned i = 0; i < size; ++i) v = (v << 8) | static_cast<unsigned char>(data[pos + i]);
  return v;
}

class BinaryPlist {
 public:
  explicit BinaryPlist(std::string_view data) : data_(data) {}

  bool within(int limit) {
    constexpr std::size_t kHeader = 8;
    constexpr std::size_t kTrailer = 32;
    if (data_.size() < kHeader + kTrailer) return false;
    const std::uint64_t t = data_.size() - kTrailer;
    offset_size_ = static_cast<unsigned char>(data_[t + 6]);
    ref_size_ = static_cast<unsigned char>(data_[t + 7]);
    const auto count = read_be(data_, t + 8, 8);
    const auto root = read_be(data_, t + 16, 8);
    table_ = read_be(data_, t + 24, 8).value_or(UINT64_MAX);
    if (!count || !root || offset_size_ == 0 || offset_size_ > 8 || ref_size_ == 0 || ref_size_ > 8) return false;
    // Every object needs an offset in the table, so the count is bounded by the file's size.
    if (*count == 0 || *count > data_.size() / offset_size_ || *root >= *count) return false;
    if (table_ > t || (t - table_) / offset_size_ < *count) return false;
    count_ = *count;
    return walk(*root, limit);
  }

 private:
  struct Refs {
    std::uint64_t first = 0;  // position of the first object reference
    std::uint64_t count = 0;  // number of references
    bool container = false;   // an array, set or dictionary
  };
  struct Frame {
    std::uint64_t object;
    Refs refs;
    std::uint64_t next = 0;
  };
  enum : std::uint8_t { kUnseen, kOnPath, kDone };

  std::string_view data_;
  unsigned offset_size_ = 0;
  unsigned ref_size_ = 0;
  std::uint64_t table_ = 0;
  std::uint64_t count_ = 0;

  // The references an object holds: none for scalars; nullopt when it is malformed.
  std::optional<Refs> refs_of(std::uint64_t object) const {
    const auto offset = read_be(data_, table_ + object * offset_size_, offset_size_);
    if (!offset || *offset >= data_.size()) return std::nullopt;
    const auto marker = static_cast<unsigned char>(data_[*offset]);
    const unsigned type = marker >> 4;
    // Arrays, sets and dictionaries; everything else holds no references.
    if (type != 0xA && type != 0xC && type != 0xD) return Refs{};
    std::uint64_t pos = *offset + 1;
    std::uint64_t n = marker & 0x0F;
    if (n == 0x0F) {
      if (pos >= data_.size()) return std::nullopt;
      const auto int_marker = static_cast<unsigned char>(data_[pos]);
      if ((int_marker >> 4) != 0x1 || (int_marker & 0x0F) > 3) return std::nullopt;
      const unsigned size = 1u << (int_marker & 0x0F);
      const auto v = read_be(data_, pos + 1, size);
      if (!v) return std::nullopt;
      n = *v;
      pos += 1 + size;
    }
    // A dictionary holds its keys' references and then its values'.
    const std::uint64_t max_refs = (data_.size() - std::min<std::uint64_t>(pos, data_.size())) / ref_size_;
    if (n > max_refs || (type == 0xD && n > max_refs / 2)) return std::nullopt;
    return Refs{pos, type == 0xD ? 2 * n : n, true};
  }

  // Depth-first over the reference graph with an explicit stack; each object is examined
  // once, and what it unfolds to (height, nodes) is kept for later references to it.
  bool walk(std::uint64_t root, int limit) {
    // libplist takes at most 4 GiB, so the node counts fit 32 bits below this cap.
    const std::uint64_t max_nodes = std::min<std::uint64_t>(data_.size(), UINT32_MAX / 2);
    std::vector<std::uint8_t> state(count_, kUnseen);
    std::vector<std::uint32_t> height(count_, 0);  // container levels at and below the object
    std::vector<std::uint32_t> nodes(count_, 0);   // nodes of the unfolded tree, capped
    std::vector<Frame> path;

    const auto enter = [&](std::uint64_t object) -> bool {
      const auto refs = refs_of(object);
      if (!refs) return false;
      if (refs->count == 0) {
        state[object] = kDone;
        height[object] = refs->container ? 1 : 0;  // an empty container is still a level
        nodes[object] = 1;
        return true;
      }
      if (path.size() >= static_cast<std::size_t>(limit)) return false;
      state[object] = kOnPath;
      path.push_back(Frame{object, *refs});
      return true;
    };

    if (!enter(root)) return false;
    if (height[root] > static_cast<std::uint32_t>(limit)) return false;
    while (!path.empty()) {
      Frame& f = path.back();
      if (f.next < f.refs.count) {
        const auto child = read_be(data_, f.refs.first + f.next * ref_size_, ref_size_);
        ++f.next;
        if (!child || *child >= count_) return false;
        if (state[*child] == kOnPath) return false;  // a cycle
        if (state[*child] == kUnseen && !enter(*child)) return false;
        if (state[*child] == kDone) {
          // Levels above the child on this path, plus the child's own.
          if (path.size() + height[*child] > static_cast<std::size_t>(limit)) return false;
          Frame& parent = path.back();
          height[parent.object] = std::max(height[parent.object], height[*child]);
          nodes[parent.object] += nodes[*child];
          if (nodes[parent.object] > max_nodes) return false;
        }
        continue;
      }
      const std::uint64_t done = f.object;
      path.pop_back();
      state[done] = kDone;
      height[done] += 1;
      nodes[done] += 1;
      if (nodes[done] > max_nodes) return false;
      if (!path.empty()) {
        Frame& parent = path.back();
        if (path.size() + height[done] > static_cast<std::size_t>(limit)) return false;
        height[parent.object] = std::max(height[parent.object], height[done]);
        nodes[parent.object] += nodes[done];
        if (nodes[parent.object] > max_nodes) return false;
      }
    }
    return true;
  }
};

// Element depth of XML text; markup that holds no elements (declarations, comments, CDATA,
// the document type) is skipped.
bool xml_within(std::string_view s, int limit) {
  int depth = 0;
  std::size_t i = 0;
  const auto skip_past = [&](std::string_view end) {
    const auto at = s.find(end, i);
    i = at == std::string_view::npos ? s.size() : at + end.size();
  };
  while (i < s.size()) {
    const auto lt = s.find('<', i);
    if (lt == std::string_view::npos) break;
    i = lt + 1;
    const std::string_view rest = s.substr(i);
    if (rest.starts_with("?")) {
      skip_past("?>");
    } else if (rest.starts_with("!--")) {
      i += 3;
      skip_past("-->");
    } else if (rest.starts_with("![CDATA[")) {
      skip_past("]]>");
    } else if (rest.starts_with("!")) {
      // A document type, with an internal subset in brackets.
      int brackets = 0;
      while (i < s.size() && !(s[i] == '>' && brackets == 0)) {
        if (s[i] == '[') ++brackets;
        else if (s[i] == ']' && brackets > 0) --brackets;
        ++i;
      }
      ++i;
    } else if (rest.starts_with("/")) {
      if (depth > 0) --depth;
      skip_past(">");
    } else {
      char quote = 0;
      char last = 0;
      while (i < s.size()) {
        const char c = s[i++];
        if (quote != 0) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          break;
        }
        if (quote == 0 && c != '>' && c != ' ' && c != '\t' && c != '\n' && c != '\r') last = c;
      }
      if (last != '/' && ++depth > limit) return false;
    }
  }
  return true;
}

}  // namespace

bool plist_nesting_within(std::string_view data, int limit) {
  if (data.starts_with("bplist")) return BinaryPlist(data).within(limit);
  return xml_within(data, limit);
}

PlistPtr parse_plist_bounded(std::string_view data) {
  plist_t root = nullptr;
  if (!data.empty() && data.size() < 0xFFFFFFFFu && plist_nesting_within(data))
    plist_from_memory(data.data(), static_cast<std::uint32_t>(data.size()), &root);
  return PlistPtr(root, plist_free);
}

}  // namespace scan
