#include <algorithm>
#include <climits>
#include <string>
#include <string_view>

#include <expat.h>

#include "bundle/plist.hpp"
#include "bundle/plist_readers.hpp"

namespace bundle::detail {
namespace {

using Part = PlistVisitor::Part;

// expat reads the whole document in one call, so no token is ever parsed twice; without
// namespace processing an attribute costs the same whatever its name, and attributes are
// ignored. A document type may name the usual external DTD, which is never loaded; what it
// declares itself is ignored but for entities, which are refused, and attribute defaults,
// which expat adds to every tag and which are therefore few.
class XmlReader {
 public:
  explicit XmlReader(PlistVisitor& visitor) : visitor_(visitor) {}

  bool read(std::string_view data) {
    if (data.size() > INT_MAX) return false;
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (parser == nullptr) return false;
    parser_ = parser;
    XML_SetUserData(parser, this);
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetElementHandler(
        parser, [](void* self, const XML_Char* name, const XML_Char**) { static_cast<XmlReader*>(self)->start(name); },
        [](void* self, const XML_Char*) { static_cast<XmlReader*>(self)->end(); });
    XML_SetCharacterDataHandler(parser, [](void* self, const XML_Char* s, int len) {
      static_cast<XmlReader*>(self)->characters(std::string_view(s, static_cast<std::size_t>(len)));
    });
    XML_SetAttlistDeclHandler(parser, [](void* self, const XML_Char*, const XML_Char*, const XML_Char*,
                                         const XML_Char* value, int) {
      auto* reader = static_cast<XmlReader*>(self);
      if (value != nullptr && ++reader->defaults_ > kMaxAttributeDefaults) reader->fail();
    });
    XML_SetEntityDeclHandler(parser, [](void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                        const XML_Char*, const XML_Char*, const XML_Char*) {
      static_cast<XmlReader*>(self)->fail();
    });
    // An entity the document names but nothing declares (possible beside an external DTD).
    XML_SetSkippedEntityHandler(parser, [](void* self, const XML_Char*, int) { static_cast<XmlReader*>(self)->fail(); });
    const bool parsed = XML_Parse(parser, data.data(), static_cast<int>(data.size()), XML_TRUE) == XML_STATUS_OK;
    XML_ParserFree(parser);
    return parsed && !failed_;
  }

 private:
  static constexpr int kMaxAttributeDefaults = 16;
  static constexpr std::size_t kDateText = 20;  // YYYY-MM-DDTHH:MM:SSZ
  enum class Element : std::uint8_t { plist, dict, array, key, string, boolean, integer, real, date, data };
  struct Frame {
    Element element;
    bool expect_key = true;  // a dictionary: the next child is a key
    bool has_value = false;  // plist: its value has been read
  };

  PlistVisitor& visitor_;
  XML_Parser parser_ = nullptr;
  std::vector<Frame> stack_;
  int containers_ = 0;
  bool failed_ = false;
  int defaults_ = 0;
  std::string scalar_;  // the text of an integer, real or date
  Base64Text data_;

  void fail() {
    if (failed_) return;
    failed_ = true;
    XML_StopParser(parser_, XML_FALSE);
  }

  static std::optional<Element> element_of(std::string_view name) {
    static constexpr std::pair<std::string_view, Element> kElements[] = {
        {"plist", Element::plist},     {"dict", Element::dict}, {"array", Element::array}, {"key", Element::key},
        {"string", Element::string},   {"true", Element::boolean}, {"false", Element::boolean},
        {"integer", Element::integer}, {"real", Element::real},  {"date", Element::date},  {"data", Element::data}};
    for (const auto& [n, e] : kElements)
      if (n == name) return e;
    return std::nullopt;
  }

  // Where the element may stand, and what that changes in its parent.
  bool placed(Element e) {
    if (stack_.empty()) return e != Element::key;
    Frame& parent = stack_.back();
    switch (parent.element) {
      case Element::plist:
        if (e == Element::plist || e == Element::key || parent.has_value) return false;
        parent.has_value = true;
        return true;
      case Element::dict:
        if (e == Element::plist || (e == Element::key) != parent.expect_key) return false;
        parent.expect_key = !parent.expect_key;
        return true;
      case Element::array: return e != Element::plist && e != Element::key;
      default: return false;  // nothing inside a key or a scalar
    }
  }

  void start(const XML_Char* name) {
    if (failed_) return;
    const auto e = element_of(name);
    if (!e || !placed(*e)) return fail();
    if (*e == Element::dict || *e == Element::array) {
      if (++containers_ > kMaxPlistNesting) return fail();
    }
    stack_.push_back(Frame{*e});
    scalar_.clear();
    data_ = Base64Text();
    if (*e == Element::plist) return;
    static constexpr Part kParts[] = {Part::other, Part::dict,  Part::array, Part::key,  Part::string,
                                      Part::other, Part::other, Part::other, Part::other, Part::other};
    if (!visitor_.open(kParts[static_cast<int>(*e)])) fail();
  }

  // Whether a scalar's text reads as its kind.
  bool scalar_ok(Element e) const {
    switch (e) {
      case Element::integer: return integer_text(scalar_);
      case Element::real: return real_text(scalar_);
      case Element::date: return date_text(scalar_);
      case Element::data: return data_.ok();
      default: return true;  // a boolean's text is ignored
    }
  }

  void end() {
    if (failed_) return;
    const Frame f = stack_.back();
    stack_.pop_back();
    if (f.element == Element::plist) return;  // with no value, the list holds nothing
    if (!scalar_ok(f.element)) return fail();
    // A dictionary ends after a value, never after a key.
    if (f.element == Element::dict && !f.expect_key) return fail();
    if (f.element == Element::dict || f.element == Element::array) --containers_;
    if (!visitor_.close()) fail();
  }

  void characters(std::string_view s) {
    if (failed_ || stack_.empty()) return;
    switch (stack_.back().element) {
      case Element::key:
      case Element::string:
        if (!visitor_.text(s)) fail();
        return;
      case Element::integer:
      case Element::real: scalar_.append(s); return;
      case Element::date:
        // The pattern is read from the start, and what follows its "Z" is ignored.
        scalar_.append(s.substr(0, kDateText - std::min(kDateText, scalar_.size())));
        return;
      case Element::data: data_.feed(s); return;
      default: return;
    }
  }
};

}  // namespace

bool read_xml(std::string_view data, PlistVisitor& visitor) { return XmlReader(visitor).read(data); }

}  // namespace bundle::detail
