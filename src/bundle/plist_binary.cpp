#include <algorithm>

#include "bundle/plist.hpp"
#include "bundle/plist_readers.hpp"
#include "base/text.hpp"

namespace bundle::detail {
namespace {

std::optional<std::uint64_t> read_be(std::string_view data, std::uint64_t pos, unsigned size) {
  if (size == 0 || size > 8 || pos > data.size() || data.size() - pos < size) return std::nullopt;
  std::uint64_t v = 0;
  for (unsigned i = 0; i < size; ++i) v = (v << 8) | static_cast<unsigned char>(data[pos + i]);
  return v;
}

std::uint32_t unit_at(std::string_view data, std::uint64_t pos) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(data[pos])) << 8) |
         static_cast<unsigned char>(data[pos + 1]);
}

// Whether the text is well formed (ASCII below 0x80, UTF-16 with every surrogate paired) and
// whether it holds NUL.
struct TextCheck {
  bool ok = true;
  bool nul = false;
};

TextCheck check_text(std::string_view data, std::uint64_t pos, std::uint64_t n, bool utf16) {
  TextCheck c;
  if (!utf16) {
    for (std::uint64_t i = 0; i < n; ++i) {
      const auto b = static_cast<unsigned char>(data[pos + i]);
      c.ok = c.ok && b < 0x80;
      c.nul = c.nul || b == 0;
    }
    return c;
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint32_t u = unit_at(data, pos + 2 * i);
    c.nul = c.nul || u == 0;
    if (u >= 0xDC00 && u <= 0xDFFF) c.ok = false;
    if (u >= 0xD800 && u <= 0xDBFF) {
      const bool paired = i + 1 < n && unit_at(data, pos + 2 * (i + 1)) >= 0xDC00 && unit_at(data, pos + 2 * (i + 1)) <= 0xDFFF;
      c.ok = c.ok && paired;
      i += paired ? 1 : 0;
    }
  }
  return c;
}

}  // namespace

std::optional<BinaryList> BinaryList::check(std::string_view data) {
  constexpr std::size_t kHeader = 8;
  constexpr std::size_t kTrailer = 32;
  if (!data.starts_with("bplist00") || data.size() < kHeader + kTrailer) return std::nullopt;
  BinaryList list(data);
  const std::uint64_t t = data.size() - kTrailer;
  list.offset_size_ = static_cast<unsigned char>(data[t + 6]);
  list.ref_size_ = static_cast<unsigned char>(data[t + 7]);
  const auto count = read_be(data, t + 8, 8);
  const auto root = read_be(data, t + 16, 8);
  const auto table = read_be(data, t + 24, 8);
  if (!count || !root || !table || list.offset_size_ == 0 || list.offset_size_ > 8 || list.ref_size_ == 0 ||
      list.ref_size_ > 8)
    return std::nullopt;
  // Every object needs an offset in the table, so the count is bounded by the file's size.
  if (*count == 0 || *count > data.size() / list.offset_size_ || *root >= *count) return std::nullopt;
  if (*table > t || (t - *table) / list.offset_size_ < *count) return std::nullopt;
  list.count_ = *count;
  list.root_ = *root;
  list.table_ = *table;
  if (!list.walk()) return std::nullopt;
  return list;
}

std::optional<std::uint64_t> BinaryList::offset_of(std::uint64_t object) const {
  if (object >= count_) return std::nullopt;
  const auto offset = read_be(data_, table_ + object * offset_size_, offset_size_);
  if (!offset || *offset < 8 || *offset >= data_.size()) return std::nullopt;
  return offset;
}

std::optional<BinaryList::Object> BinaryList::inspect(std::uint64_t object) const {
  const auto offset = offset_of(object);
  return offset ? inspect_at(*offset) : std::nullopt;
}

std::optional<BinaryList::Object> BinaryList::inspect_at(std::uint64_t offset) const {
  const auto marker = static_cast<unsigned char>(data_[offset]);
  const unsigned type = marker >> 4;
  const unsigned low = marker & 0x0F;
  const std::uint64_t left = data_.size() - offset - 1;
  const auto fixed = [&](std::uint64_t bytes) -> std::optional<Object> {
    if (bytes > left) return std::nullopt;
    return Object{};
  };
  switch (type) {
    case 0x0:
      // null, false, true, fill
      if (low == 0x0 || low == 0x8 || low == 0x9 || low == 0xF) return Object{};
      return std::nullopt;
    case 0x1: return low <= 4 ? fixed(std::uint64_t{1} << low) : std::nullopt;       // integer
    case 0x2: return low == 2 || low == 3 ? fixed(std::uint64_t{1} << low) : std::nullopt;  // real
    case 0x3: return low == 3 ? fixed(8) : std::nullopt;                              // date
    case 0x8: return fixed(low + 1);                                                  // UID
    case 0x4:
    case 0x5:
    case 0x6:
    case 0xA:
    case 0xD: break;
    default: return std::nullopt;  // sets and unknown markers
  }
  std::uint64_t pos = offset + 1;
  std::uint64_t n = low;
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
  const std::uint64_t room = data_.size() - std::min<std::uint64_t>(pos, data_.size());
  switch (type) {
    case 0x4: return n <= room ? std::optional(Object{}) : std::nullopt;
    case 0x5: return n <= room ? std::optional(Object{Object::Type::ascii, pos, n}) : std::nullopt;
    case 0x6: return n <= room / 2 ? std::optional(Object{Object::Type::utf16, pos, n}) : std::nullopt;
    case 0xA: return n <= room / ref_size_ ? std::optional(Object{Object::Type::array, pos, n}) : std::nullopt;
    default:
      if (n > room / ref_size_ / 2) return std::nullopt;
      return Object{Object::Type::dict, pos, 2 * n};
  }
}

std::uint64_t BinaryList::ref(const Object& o, std::uint64_t i) const {
  return read_be(data_, o.pos + i * ref_size_, ref_size_).value_or(UINT64_MAX);
}

std::string BinaryList::text_of(const Object& o) const {
  if (o.type == Object::Type::ascii) return std::string(data_.substr(o.pos, o.n));
  std::string out;
  out.reserve(o.n);
  for (std::uint64_t i = 0; i < o.n; ++i) {
    std::uint32_t u = unit_at(data_, o.pos + 2 * i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < o.n) {
      u = 0x10000 + ((u - 0xD800) << 10) + (unit_at(data_, o.pos + 2 * (i + 1)) - 0xDC00);
      ++i;
    }
    base::text::append_utf8(out, u);
  }
  return out;
}

// Depth-first over the reference graph with an explicit stack. What is learnt of an object is
// kept on its offset, so an object is examined once however many object numbers refer to its
// offset: its text checked, its references followed, the levels of containers at and below it
// kept for later references. Objects that overlap each other could still make the same bytes
// examined again, so all that is examined is counted against a multiple of the list's size.
bool BinaryList::walk() {
  enum : std::uint8_t { kUnseen = 0, kOnPath = 1, kDone = 2, kState = 3, kString = 4, kNul = 8 };
  struct Frame {
    std::uint64_t offset;
    Object o;
    std::uint64_t next = 0;
    std::uint8_t below = 0;  // the most container levels of a child
  };
  constexpr auto limit = static_cast<std::size_t>(kMaxPlistNesting);
  // Per offset: the state and, for a string, whether it holds NUL; the container levels.
  std::vector<std::uint8_t> mark(data_.size(), kUnseen);
  std::vector<std::uint8_t> height(data_.size(), 0);
  std::uint64_t budget = 2 * static_cast<std::uint64_t>(data_.size());
  std::vector<Frame> path;

  const auto is_container = [](const Object& o) { return o.type == Object::Type::array || o.type == Object::Type::dict; };
  // Folds a finished child into the object on top of the path.
  const auto fold = [&](std::uint64_t child) {
    Frame& parent = path.back();
    if (path.size() + height[child] > limit) return false;
    // A dictionary's keys are strings without NUL.
    const bool key = parent.o.type == Object::Type::dict && parent.next <= parent.o.n / 2;
    if (key && (mark[child] & (kString | kNul)) != kString) return false;
    parent.below = std::max(parent.below, height[child]);
    return true;
  };
  const auto enter = [&](std::uint64_t offset) {
    const auto o = inspect_at(offset);
    if (!o) return false;
    const bool text = o->type == Object::Type::ascii || o->type == Object::Type::utf16;
    const std::uint64_t unit = !text ? (is_container(*o) ? ref_size_ : 0) : o->type == Object::Type::utf16 ? 2 : 1;
    const std::uint64_t cost = 1 + o->n * unit;  // bounded by the data's size (inspect_at)
    if (cost > budget) return false;
    budget -= cost;
    if (text) {
      const auto c = check_text(data_, o->pos, o->n, o->type == Object::Type::utf16);
      if (!c.ok) return false;
      mark[offset] = kString | (c.nul ? kNul : 0);
    }
    if (!is_container(*o) || o->n == 0) {
      mark[offset] |= kDone;
      height[offset] = is_container(*o) ? 1 : 0;
      return true;
    }
    if (path.size() >= limit) return false;
    mark[offset] = kOnPath;
    path.push_back(Frame{offset, *o});
    return true;
  };

  const auto root = offset_of(root_);
  if (!root || !enter(*root)) return false;
  while (!path.empty()) {
    Frame& f = path.back();
    if (f.next < f.o.n) {
      const auto child = offset_of(ref(f.o, f.next));
      ++f.next;
      if (!child) return false;
      const std::uint8_t state = mark[*child] & kState;
      if (state == kOnPath) return false;  // a cycle
      if (state == kUnseen && !enter(*child)) return false;
      if ((mark[*child] & kState) == kDone && !fold(*child)) return false;
      continue;
    }
    const Frame done = f;
    path.pop_back();
    mark[done.offset] = kDone;
    height[done.offset] = static_cast<std::uint8_t>(done.below + 1);
    if (!path.empty() && !fold(done.offset)) return false;
  }
  return true;
}

bool BinaryList::report(PlistVisitor& visitor) const {
  using Part = PlistVisitor::Part;
  struct Frame {
    Object o;
    std::uint64_t next = 0;
  };
  std::vector<Frame> path;
  // Opens one value; a container stays open on the path.
  const auto emit = [&](std::uint64_t object, bool key) {
    const auto o = inspect(object);
    if (!o) return false;
    switch (o->type) {
      case Object::Type::array:
      case Object::Type::dict:
        path.push_back(Frame{*o});
        return visitor.open(o->type == Object::Type::dict ? Part::dict : Part::array);
      case Object::Type::ascii:
      case Object::Type::utf16:
        return visitor.open(key ? Part::key : Part::string) && visitor.text(text_of(*o)) && visitor.close();
      case Object::Type::other: return visitor.open(Part::other) && visitor.close();
    }
    return false;
  };
  if (!emit(root_, false)) return false;
  while (!path.empty()) {
    Frame& f = path.back();
    if (f.next == f.o.n) {
      path.pop_back();
      if (!visitor.close()) return false;
      continue;
    }
    // A dictionary's key and value in turn.
    const std::uint64_t i = f.next++;
    const bool dict = f.o.type == Object::Type::dict;
    const std::uint64_t at = dict ? (i % 2 == 0 ? i / 2 : f.o.n / 2 + i / 2) : i;
    if (!emit(ref(f.o, at), dict && i % 2 == 0)) return false;
  }
  return true;
}

std::optional<std::vector<std::optional<std::string>>> BinaryList::top_strings(
    std::span<const std::string_view> keys) const {
  const auto root = inspect(root_);
  if (!root || root->type != Object::Type::dict) return std::nullopt;
  std::size_t longest = 0;
  for (const auto k : keys) longest = std::max(longest, k.size());
  // Per key object: which of the keys it is, compared the first time it is met.
  constexpr std::uint8_t kUnknown = 0xFF, kNone = 0xFE;
  std::vector<std::uint8_t> which(count_, kUnknown);
  std::vector<std::optional<std::uint64_t>> value(keys.size());
  const std::uint64_t pairs = root->n / 2;
  for (std::uint64_t i = 0; i < pairs; ++i) {
    const std::uint64_t k = ref(*root, i);
    if (which[k] == kUnknown) {
      which[k] = kNone;
      const auto o = inspect(k);
      // A UTF-16 key takes at least as many UTF-8 bytes as it has units.
      if (o && o->n <= longest) {
        const std::string text = text_of(*o);
        for (std::size_t w = 0; w < keys.size() && w < kNone; ++w)
          if (keys[w] == text) which[k] = static_cast<std::uint8_t>(w);
      }
    }
    if (which[k] != kNone) value[which[k]] = ref(*root, pairs + i);
  }
  std::vector<std::optional<std::string>> out(keys.size());
  for (std::size_t w = 0; w < keys.size(); ++w) {
    if (!value[w]) continue;
    const auto o = inspect(*value[w]);
    if (o && (o->type == Object::Type::ascii || o->type == Object::Type::utf16)) out[w] = text_of(*o);
  }
  return out;
}

}  // namespace bundle::detail
