/*
 * Checks a property list before libplist reads it, so that what libplist builds stays within a
 * nesting limit, a node count and a byte total. A binary list is walked once over its reference
 * graph by BinaryPlist, which adds up, for each object, the levels, nodes and bytes it unfolds to;
 * a shared object counts again at each reference. An XML list is first read through libxml2's SAX
 * callbacks by XmlPlist into a binary list built by BinaryWriter. That reading refuses document
 * type declarations, unknown elements and too many attribute pairs, and its output then goes
 * through the same binary check. Only a list that passes reaches plist_from_bin.
 */
#include "bundle/plist_bounds.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <libxml/parser.h>

#include "base/text.hpp"

namespace bundle {
namespace {

// Big-endian unsigned of 1 to 8 bytes; none when the bytes run past the end, checked without
// overflowing pos + size.
std::optional<std::uint64_t> read_be(std::string_view data, std::uint64_t pos, unsigned size) {
  if (size == 0 || size > 8 || pos > data.size() || data.size() - pos < size) return std::nullopt;
  std::uint64_t v = 0;
  for (unsigned i = 0; i < size; ++i) v = (v << 8) | static_cast<unsigned char>(data[pos + i]);
  return v;
}

// Writes the low `size` bytes of v, most significant first.
void put_be(std::string& out, std::uint64_t v, unsigned size) {
  for (unsigned i = size; i-- > 0;) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// a + b, held at cap + 1 once past the cap.
std::uint32_t add_capped(std::uint64_t a, std::uint64_t b, std::uint64_t cap) {
  // Held at cap + 1, which still fits in 32 bits for both caps used here, so a sum never wraps and
  // the caller's `<= cap` test still sees it as over.
  return static_cast<std::uint32_t>(std::min(a + b, cap + 1));
}

// Checks the trailer, then walks the objects from the root, refusing anything deeper, larger or
// with more nodes than the limits.
class BinaryPlist {
 public:
  explicit BinaryPlist(std::string_view data) : data_(data) {}

  // `limit` is the number of container levels allowed.
  bool within(int limit) {
    constexpr std::size_t kHeader = 8;
    constexpr std::size_t kTrailer = 32;
    // Heights are kept in one byte; with limit at most 250 a height never passes 251, so it cannot
    // wrap.
    if (limit < 0 || limit > 250 || data_.size() < kHeader + kTrailer) return false;
    const std::uint64_t t = data_.size() - kTrailer;
    offset_size_ = static_cast<unsigned char>(data_[t + 6]);
    ref_size_ = static_cast<unsigned char>(data_[t + 7]);
    const auto count = read_be(data_, t + 8, 8);
    const auto root = read_be(data_, t + 16, 8);
    // A failed read becomes UINT64_MAX, which the `table_ > t` test below refuses.
    table_ = read_be(data_, t + 24, 8).value_or(UINT64_MAX);
    if (!count || !root || offset_size_ == 0 || offset_size_ > 8 || ref_size_ == 0 || ref_size_ > 8) return false;
    // Every object needs an offset in the table, so the count is bounded by the file's size.
    if (*count == 0 || *count > data_.size() / offset_size_ || *root >= *count) return false;
    // The offset table must end before the trailer: with t = 100, table_ = 60 and 2-byte offsets
    // there are 20 slots, so a count of 21 is refused.
    if (table_ > t || (t - table_) / offset_size_ < *count) return false;
    count_ = *count;
    // The root number is already known to be below count_.
    return walk(*root, limit);
  }

 private:
  // What the walk needs of one object; a leaf has refs 0.
  struct Object {
    std::uint64_t first = 0;    // position of the first object reference
    std::uint64_t refs = 0;     // number of references
    bool container = false;     // an array, set or dictionary
    std::uint64_t payload = 0;  // bytes libplist copies for it: string, key or data
  };
  struct Frame {
    std::uint64_t object;
    Object o;
    std::uint64_t next = 0;
  };
  enum : std::uint8_t { kUnseen, kOnPath, kDone };

  std::string_view data_;
  unsigned offset_size_ = 0;
  unsigned ref_size_ = 0;
  std::uint64_t table_ = 0;
  std::uint64_t count_ = 0;

  // What an object holds; nullopt when it is malformed.
  std::optional<Object> inspect(std::uint64_t object) const {
    // Callers pass only numbers below count_, so the table read stays inside the checked table.
    const auto offset = read_be(data_, table_ + object * offset_size_, offset_size_);
    if (!offset || *offset >= data_.size()) return std::nullopt;
    const auto marker = static_cast<unsigned char>(data_[*offset]);
    const unsigned type = marker >> 4;
    // Data, ASCII, UTF-16, array, set and dictionary carry a count in the marker's low nibble.
    const bool sized = type == 0x4 || type == 0x5 || type == 0x6 || type == 0xA || type == 0xC || type == 0xD;
    // Any other marker, known or not, becomes a leaf with no payload and costs only
    // kPlistNodeBytes in the walk.
    if (!sized) return Object{};
    std::uint64_t pos = *offset + 1;
    std::uint64_t n = marker & 0x0F;
    // A nibble of 0xF means an integer object of 1, 2, 4 or 8 bytes follows with the real count:
    // 0x5F 0x10 0x20 is 32 ASCII bytes starting two bytes later.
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
    // Bytes from pos to the end; min keeps this at zero when pos is past the end.
    const std::uint64_t left = data_.size() - std::min<std::uint64_t>(pos, data_.size());
    if (type == 0x4 || type == 0x5) {
      if (n > left) return std::nullopt;
      // Data and ASCII count n bytes plus one toward the tree's bytes.
      return Object{0, 0, false, n + 1};
    }
    if (type == 0x6) {
      // UTF-16 units; libplist holds them as UTF-8, at most three bytes each.
      if (n > left / 2) return std::nullopt;
      return Object{0, 0, false, 3 * n + 1};
    }
    // A dictionary holds its keys' references and then its values'.
    const std::uint64_t max_refs = left / ref_size_;
    // Each reference takes ref_size_ bytes, a dictionary's 2n of them: with 10 bytes left and
    // 2-byte references, at most 5 fit, so a dictionary of 3 pairs is refused.
    if (n > max_refs || (type == 0xD && n > max_refs / 2)) return std::nullopt;
    return Object{pos, type == 0xD ? 2 * n : n, true, 0};
  }

  // Depth-first over the reference graph with an explicit stack; each object is examined
  // once, and what it unfolds to (height, nodes, bytes) is kept for later references to it.
  bool walk(std::uint64_t root, int limit) {
    const auto depth_limit = static_cast<std::size_t>(limit);
    // Indexed by object number, so each number is examined once even when several numbers share an
    // offset.
    std::vector<std::uint8_t> state(count_, kUnseen);
    std::vector<std::uint8_t> height(count_, 0);  // container levels at and below the object
    // Totals for the object and everything below it, with every reference counted separately.
    std::vector<std::uint32_t> nodes(count_, 0);  // unfolded, held at kMaxPlistNodes + 1
    std::vector<std::uint32_t> bytes(count_, 0);  // unfolded, held at kMaxPlistTreeBytes + 1
    std::vector<Frame> path;

    // Folds a finished child into the object on top of the path.
    const auto fold = [&](std::uint64_t child) {
      // Levels already open on the path plus the child's own must fit: with limit 3, two open
      // containers and a child of height 2 give 4 and are refused.
      if (path.size() + height[child] > depth_limit) return false;
      const std::uint64_t parent = path.back().object;
      // A parent's height is the highest child's until finish adds its own level.
      height[parent] = std::max(height[parent], height[child]);
      nodes[parent] = add_capped(nodes[parent], nodes[child], kMaxPlistNodes);
      bytes[parent] = add_capped(bytes[parent], bytes[child], kMaxPlistTreeBytes);
      return nodes[parent] <= kMaxPlistNodes && bytes[parent] <= kMaxPlistTreeBytes;
    };
    // Counts the object itself once all it refers to is folded in.
    const auto finish = [&](std::uint64_t object, const Object& o) {
      state[object] = kDone;
      // An empty container still counts one level.
      if (o.container) height[object] += 1;
      nodes[object] = add_capped(nodes[object], 1, kMaxPlistNodes);
      // Adds the object's own node and bytes after its children's totals are folded in.
      bytes[object] = add_capped(bytes[object], kPlistNodeBytes + o.payload, kMaxPlistTreeBytes);
      return nodes[object] <= kMaxPlistNodes && bytes[object] <= kMaxPlistTreeBytes &&
             height[object] <= depth_limit;
    };
    const auto enter = [&](std::uint64_t object) -> bool {
      const auto o = inspect(object);
      if (!o) return false;
      // A leaf or an empty container is finished at once and never pushed.
      if (o->refs == 0) return finish(object, *o);
      // Refuses a container that would open one level past the limit.
      if (path.size() >= depth_limit) return false;
      state[object] = kOnPath;
      path.push_back(Frame{object, *o});
      return true;
    };

    if (!enter(root)) return false;
    while (!path.empty()) {
      Frame& f = path.back();
      if (f.next < f.o.refs) {
        // The next child's object number from the container's reference list.
        const auto child = read_be(data_, f.o.first + f.next * ref_size_, ref_size_);
        ++f.next;
        if (!child || *child >= count_) return false;
        // The child is still open above, so the graph loops back on itself.
        if (state[*child] == kOnPath) return false;  // a cycle
        if (state[*child] == kUnseen && !enter(*child)) return false;
        // A leaf just entered is already done and is folded now; a container just entered is
        // folded when it is popped, and an object finished earlier is folded with its stored
        // totals.
        if (state[*child] == kDone && !fold(*child)) return false;
        continue;
      }
      // Copied because popping invalidates the reference f.
      const Frame done = f;
      path.pop_back();
      if (!finish(done.object, done.o)) return false;
      // The finished container adds its totals to the one below it on the path.
      if (!path.empty() && !fold(done.object)) return false;
    }
    return true;
  }
};

// Writes a binary property list: objects in any order, four-byte references, eight-byte offsets.
class BinaryWriter {
 public:
  // Markers 0x08 and 0x09 are false and true, with no further bytes.
  std::uint32_t boolean(bool v) { return scalar(v ? "\x09" : "\x08"); }
  std::uint32_t string(std::string_view s) {
    const auto at = begin();
    // Pure ASCII is stored as is; any other text becomes UTF-16.
    if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      marker(0x5, s.size());
      out_ += s;
      return at;
    }
    std::u16string units;
    for (std::size_t i = 0; i < s.size();) {
      // libxml2 hands over valid UTF-8 only.
      const auto c = static_cast<unsigned char>(s[i]);
      // Sequence length from the lead byte; the loop below adds six bits per continuation byte.
      const unsigned len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      char32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
      for (unsigned k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      i += len;
      // Outside the basic plane a surrogate pair is written: U+1F600 gives 0xF600 after
      // subtracting, hence units D83D and DE00.
      if (cp >= 0x10000) {
        cp -= 0x10000;
        units.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        units.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
      } else {
        units.push_back(static_cast<char16_t>(cp));
      }
    }
    marker(0x6, units.size());
    for (const char16_t u : units) put_be(out_, u, 2);
    return at;
  }
  std::uint32_t data(std::string_view bytes) {
    const auto at = begin();
    marker(0x4, bytes.size());
    out_ += bytes;
    return at;
  }
  std::uint32_t integer(std::uint64_t v, bool wide) {
    const auto at = begin();
    // Beyond the signed range libplist keeps an unsigned value in a sixteen-byte integer.
    out_.push_back(static_cast<char>(wide ? 0x14 : 0x13));
    // The sixteen-byte form is zero high bytes followed by the value; a negative value arrives as
    // the eight bytes of its two's complement.
    if (wide) put_be(out_, 0, 8);
    put_be(out_, v, 8);
    return at;
  }
  std::uint32_t real(double v, bool date) {
    const auto at = begin();
    // Marker 0x33 is a date, 0x23 an eight-byte real; both hold the double's bits, most
    // significant byte first.
    out_.push_back(static_cast<char>(date ? 0x33 : 0x23));
    std::uint64_t bits = 0;
    static_assert(sizeof bits == sizeof v);
    std::memcpy(&bits, &v, sizeof v);
    put_be(out_, bits, 8);
    return at;
  }
  std::uint32_t array(const std::vector<std::uint32_t>& items) {
    const auto at = begin();
    marker(0xA, items.size());
    for (const auto r : items) put_be(out_, r, 4);
    return at;
  }
  // keys and values, pairwise.
  std::uint32_t dict(const std::vector<std::uint32_t>& keys, const std::vector<std::uint32_t>& values) {
    const auto at = begin();
    marker(0xD, keys.size());
    // Keys first, then values, the order the readers expect.
    for (const auto r : keys) put_be(out_, r, 4);
    for (const auto r : values) put_be(out_, r, 4);
    return at;
  }
  // Callable only on an rvalue, since the buffer is moved out; the trailer matches what
  // BinaryPlist::within reads: six zero bytes, offset size 8, reference size 4, then count, root
  // and table position.
  std::string finish(std::uint32_t root) && {
    const std::uint64_t table = out_.size();
    for (const auto o : offsets_) put_be(out_, o, 8);
    // The offset table begins right after the last object.
    out_.append(6, '\0');
    out_.push_back(8);
    out_.push_back(4);
    put_be(out_, offsets_.size(), 8);
    put_be(out_, root, 8);
    put_be(out_, table, 8);
    return std::move(out_);
  }

 private:
  // The header is written first, so every object offset is at least 8.
  std::string out_ = "bplist00";
  std::vector<std::uint64_t> offsets_;

  // Object numbers follow the order of writing, which is why a container is written after its
  // children.
  std::uint32_t begin() {
    offsets_.push_back(out_.size());
    return static_cast<std::uint32_t>(offsets_.size() - 1);
  }
  std::uint32_t scalar(std::string_view bytes) {
    const auto at = begin();
    out_ += bytes;
    return at;
  }
  // Counts below 15 fit in the nibble; larger ones follow as an eight-byte integer object: a
  // 20-byte string is 0x5F, 0x13, then 20 in eight bytes.
  void marker(unsigned type, std::uint64_t n) {
    if (n < 15) {
      out_.push_back(static_cast<char>((type << 4) | n));
      return;
    }
    out_.push_back(static_cast<char>((type << 4) | 0xF));
    out_.push_back(static_cast<char>(0x13));
    put_be(out_, n, 8);
  }
};

// Strips spaces, tabs, CR and LF at both ends; a blank string becomes empty.
std::string_view trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// "2024-05-01T12:00:00Z" as seconds since 2001-01-01, the reference date of property lists.
double date_value(std::string_view s) {
  std::tm tm{};
  const std::string text(trimmed(s));
  // Text after the seconds is ignored; any string without all six fields gives 0, the reference
  // date itself.
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec) != 6)
    return 0;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm reads the fields as UTC.
  return static_cast<double>(timegm(&tm)) - 978307200.0;
}

// An XML property list read through libxml2's SAX interface into a binary one. Depth and
// node count are checked as each element opens, so nothing deeper or larger is ever held.
class XmlPlist {
 public:
  // Returns the list rewritten in binary form, or none when it is refused.
  std::optional<std::string> read(std::string_view text) {
    // xmlParseChunk takes an int length.
    if (text.size() > INT_MAX || !attribute_pairs_within(text)) return std::nullopt;
    static std::once_flag init;
    // xmlInitParser runs once per process, however many lists are read.
    std::call_once(init, [] { xmlInitParser(); });
    xmlSAXHandler sax{};
    // The SAX2 magic makes libxml2 call startElementNs and endElementNs.
    sax.initialized = XML_SAX2_MAGIC;
    sax.startElementNs = [](void* self, const xmlChar* name, const xmlChar*, const xmlChar*, int, const xmlChar**,
                            int, int, const xmlChar**) { static_cast<XmlPlist*>(self)->open(name); };
    sax.endElementNs = [](void* self, const xmlChar*, const xmlChar*, const xmlChar*) {
      static_cast<XmlPlist*>(self)->close();
    };
    sax.characters = [](void* self, const xmlChar* ch, int len) { static_cast<XmlPlist*>(self)->chars(ch, len); };
    sax.cdataBlock = sax.characters;
    // Declarations in a document type are refused: no entity is expanded, and no attribute
    // defaults are added to elements (libxml2 compares those pairwise too).
    sax.entityDecl = [](void* self, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
      static_cast<XmlPlist*>(self)->fail();
    };
    sax.attributeDecl = [](void* self, const xmlChar*, const xmlChar*, int, int, const xmlChar*,
                           xmlEnumerationPtr tree) {
      xmlFreeEnumeration(tree);
      static_cast<XmlPlist*>(self)->fail();
    };
    sax.elementDecl = [](void* self, const xmlChar*, int, xmlElementContentPtr) {
      static_cast<XmlPlist*>(self)->fail();
    };
    sax.notationDecl = [](void* self, const xmlChar*, const xmlChar*, const xmlChar*) {
      static_cast<XmlPlist*>(self)->fail();
    };
    sax.unparsedEntityDecl = [](void* self, const xmlChar*, const xmlChar*, const xmlChar*, const xmlChar*) {
      static_cast<XmlPlist*>(self)->fail();
    };
    // Errors are ignored here; failure is read from the return code and wellFormed afterwards.
    sax.serror = [](void*, xmlErrorPtr) {};
    // The whole text goes in one xmlParseChunk call with terminate set.
    ctxt_ = xmlCreatePushParserCtxt(&sax, this, nullptr, 0, nullptr);
    if (ctxt_ == nullptr) return std::nullopt;
    xmlCtxtUseOptions(ctxt_, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA);
    const int rc = xmlParseChunk(ctxt_, text.data(), static_cast<int>(text.size()), 1);
    const bool well_formed = rc == 0 && ctxt_->wellFormed != 0;
    // Frees any document libxml2 built on its own.
    if (ctxt_->myDoc != nullptr) xmlFreeDoc(ctxt_->myDoc);
    xmlFreeParserCtxt(ctxt_);
    ctxt_ = nullptr;
    // A document with no value element below plist has no root and is refused.
    if (failed_ || !well_formed || !root_) return std::nullopt;
    return std::move(out_).finish(*root_);
  }

 private:
  // One kind per element name accepted; yes and no are true and false.
  enum class Kind : std::uint8_t { plist, dict, array, key, string, data, date, integer, real, yes, no };
  struct Frame {
    Kind kind;
    std::string text;                    // a scalar's characters
    std::vector<std::uint32_t> values;   // an array's items, a dictionary's values
    std::vector<std::string> keys;       // a dictionary's keys
  };

  xmlParserCtxtPtr ctxt_ = nullptr;
  BinaryWriter out_;
  std::vector<Frame> stack_;
  std::optional<std::uint32_t> root_;
  // Arrays and dictionaries open at this moment, up to kMaxPlistNesting.
  int containers_ = 0;
  // Every element but plist, keys included.
  std::uint64_t nodes_ = 0;
  bool failed_ = false;

  // libxml2 compares every attribute of an element with every other one. No attribute value
  // or name holds '<', so the '=' signs between two '<' bound one element's attributes.
  static bool attribute_pairs_within(std::string_view text) {
    // An element with k attributes costs about k*k/2 comparisons: ten '=' between two '<' count as
    // 50. An '=' in character data counts too, so the estimate only grows.
    std::uint64_t pairs = 0;
    std::uint64_t equals = 0;
    for (const char c : text) {
      if (c == '=') {
        ++equals;
      } else if (c == '<') {
        pairs += equals * equals / 2;
        equals = 0;
      }
    }
    pairs += equals * equals / 2;
    return pairs <= kMaxXmlAttributePairs;
  }

  // Stops the parser only on the first failure; later callbacks see failed_ and do nothing.
  void fail() {
    if (failed_) return;
    failed_ = true;
    // ctxt_ is null outside read.
    if (ctxt_ != nullptr) xmlStopParser(ctxt_);
  }

  void open(const xmlChar* raw) {
    if (failed_) return;
    static constexpr std::pair<std::string_view, Kind> kinds[] = {
        {"plist", Kind::plist}, {"dict", Kind::dict},     {"array", Kind::array},   {"key", Kind::key},
        {"string", Kind::string}, {"data", Kind::data},   {"date", Kind::date},     {"integer", Kind::integer},
        {"real", Kind::real},     {"true", Kind::yes},    {"false", Kind::no}};
    // Without namespace handling, the local name is the element's whole name.
    const std::string_view name = reinterpret_cast<const char*>(raw);
    const auto* found = std::find_if(std::begin(kinds), std::end(kinds), [&](const auto& k) { return k.first == name; });
    // Any element not in the table fails the whole list.
    if (found == std::end(kinds)) return fail();
    const Kind kind = found->second;
    // plist is allowed only at the top and only once.
    if (kind == Kind::plist) {
      if (!stack_.empty() || root_) return fail();
    } else {
      // Scalars and keys hold no elements.
      if (!stack_.empty() && stack_.back().kind != Kind::plist && stack_.back().kind != Kind::dict &&
          stack_.back().kind != Kind::array)
        return fail();
      if (kind == Kind::dict || kind == Kind::array) {
        // Counted as the element opens, so nothing deeper is ever held.
        if (containers_ >= kMaxPlistNesting) return fail();
        ++containers_;
      }
      // Counted as the element opens, so no more than kMaxPlistNodes elements are ever held.
      if (++nodes_ > kMaxPlistNodes) return fail();
    }
    stack_.push_back(Frame{kind, {}, {}, {}});
  }

  void chars(const xmlChar* ch, int len) {
    if (failed_ || stack_.empty()) return;
    Frame& f = stack_.back();
    // Character data is kept only inside scalars and keys; whitespace between a container's
    // children is dropped.
    if (f.kind != Kind::plist && f.kind != Kind::dict && f.kind != Kind::array)
      f.text.append(reinterpret_cast<const char*>(ch), static_cast<std::size_t>(len));
  }

  void close() {
    if (failed_ || stack_.empty()) return fail();
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (f.kind == Kind::plist) return;
    if (f.kind == Kind::key) {
      // A key is accepted only when every earlier key already has its value.
      if (stack_.empty() || stack_.back().kind != Kind::dict ||
          stack_.back().keys.size() != stack_.back().values.size())
        return fail();
      stack_.back().keys.push_back(std::move(f.text));
      return;
    }
    const auto value = encode(f);
    if (!value) return fail();
    // A value at the top or directly inside plist is the root; a second one fails.
    if (stack_.empty() || stack_.back().kind == Kind::plist) {
      if (root_) return fail();
      root_ = *value;
      return;
    }
    Frame& parent = stack_.back();
    // A dictionary's value needs exactly one key waiting for it.
    if (parent.kind == Kind::dict && parent.keys.size() != parent.values.size() + 1) return fail();
    parent.values.push_back(*value);
  }

  std::optional<std::uint32_t> encode(Frame& f) {
    const std::string_view text = f.text;
    switch (f.kind) {
      // Closing a container releases its nesting level.
      case Kind::dict: --containers_; return dict(f);
      case Kind::array: --containers_; return out_.array(f.values);
      case Kind::string: return out_.string(text);
      case Kind::data: return out_.data(*base::text::base64_decode(text, true));
      case Kind::date: return out_.real(date_value(text), true);
      case Kind::yes: return out_.boolean(true);
      case Kind::no: return out_.boolean(false);
      case Kind::real: {
        double v = 0;
        const auto t = trimmed(text);
        std::from_chars(t.data(), t.data() + t.size(), v);
        return out_.real(v, false);
      }
      case Kind::integer: {
        const std::string t(trimmed(text));
        // A negative number is stored as the bits of its 64-bit signed value.
        if (t.starts_with('-')) return out_.integer(static_cast<std::uint64_t>(std::strtoll(t.c_str(), nullptr, 10)), false);
        const bool hex = t.starts_with("0x") || t.starts_with("0X");
        const std::uint64_t v = std::strtoull(t.c_str(), nullptr, hex ? 16 : 10);
        // Values past INT64_MAX take the sixteen-byte form.
        return out_.integer(v, v > static_cast<std::uint64_t>(INT64_MAX));
      }
      case Kind::plist:
      case Kind::key: break;
    }
    return std::nullopt;
  }

  // A repeated key keeps its first place and its last value. Sorting makes this
  // O(n log n) whatever the keys.
  std::optional<std::uint32_t> dict(Frame& f) {
    // A key left without a value fails the dictionary.
    if (f.keys.size() != f.values.size()) return std::nullopt;
    std::vector<std::uint32_t> order(f.keys.size());
    std::iota(order.begin(), order.end(), 0u);
    // Stable, so equal keys stay in document order within each run.
    std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return f.keys[a] < f.keys[b]; });
    std::vector<bool> kept(f.keys.size(), true);
    for (std::size_t i = 0; i < order.size();) {
      std::size_t j = i + 1;
      while (j < order.size() && f.keys[order[j]] == f.keys[order[i]]) kept[order[j++]] = false;
      // The first of a run keeps its place and takes the last value: keys a, b, a with values 1,
      // 2, 3 give a → 3 and b → 2.
      f.values[order[i]] = f.values[order[j - 1]];
      i = j;
    }
    std::vector<std::uint32_t> keys;
    std::vector<std::uint32_t> values;
    for (std::size_t i = 0; i < f.keys.size(); ++i) {
      if (!kept[i]) continue;
      // Each kept key is written as its own string object.
      keys.push_back(out_.string(f.keys[i]));
      values.push_back(f.values[i]);
    }
    return out_.dict(keys, values);
  }
};

}  // namespace

// True when the binary list is well formed and within the limits.
bool binary_plist_within(std::string_view data, int limit) { return BinaryPlist(data).within(limit); }

PlistPtr parse_plist_bounded(std::string_view data) {
  plist_t root = nullptr;
  std::optional<std::string> xml_read;
  // Anything not starting with the binary header is read as XML and converted, so both forms face
  // the same binary check.
  if (!data.starts_with("bplist00")) {
    xml_read = XmlPlist().read(data);
    if (!xml_read) return PlistPtr(nullptr, plist_free);
    data = *xml_read;
  }
  // plist_from_bin takes a 32-bit length; a refused list leaves root null.
  if (data.size() < 0xFFFFFFFFu && binary_plist_within(data))
    plist_from_bin(data.data(), static_cast<std::uint32_t>(data.size()), &root);
  return PlistPtr(root, plist_free);
}

}  // namespace bundle
