/*
 * Reads catalog records out of a parsed strict JSON value into the C++ structs, and writes those
 * structs back out as key-ordered JSON. Each record reader walks an object's members through
 * strict_json::for_members and hands each known key to a small field reader. A field reader
 * returns an empty string on success or the error text, and the first error stops the walk and
 * travels up through read_entry and read_catalog to read_catalog_document. Unknown keys are
 * ignored, and a null clears an optional field. The writers build each object with ObjectBuilder
 * in declaration order; small helpers pick a Mac-installable target and normalise build numbers.
 */
#include "catalog/records.hpp"

#include "catalog/read.hpp"
#include "strict_json/strict.hpp"
#include "base/text.hpp"

namespace catalog {

using strict_json::Value;
using Kind = strict_json::Value::Kind;

namespace {

// Each reader stores into `out` and returns an empty string or the error sentence.

std::string read_string(const Value& v, std::string& out) {
  // The strict reader's own error text is passed up unchanged, so the caller sees exactly what
  // as_string reported.
  auto r = strict_json::as_string(v);
  if (!r) return r.error();
  out = std::move(*r);
  return {};
}

// A JSON null resets the optional instead of failing. Records are always read into freshly
// constructed values, so an explicit null and a missing key both leave the field empty.
std::string read_opt_string(const Value& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  auto r = strict_json::as_string(v);
  if (!r) return r.error();
  out = std::move(*r);
  return {};
}

// There is no null branch here, unlike the optional readers, so a null for a required integer such
// as order or schema goes to as_i64 and its error is returned.
std::string read_i64(const Value& v, std::int64_t& out) {
  auto r = strict_json::as_i64(v);
  if (!r) return r.error();
  out = *r;
  return {};
}

std::string read_opt_u64(const Value& v, std::optional<std::uint64_t>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  auto r = strict_json::as_u64(v);
  if (!r) return r.error();
  out = *r;
  return {};
}

std::string read_opt_bool(const Value& v, std::optional<bool>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  auto r = strict_json::as_bool(v);
  if (!r) return r.error();
  out = *r;
  return {};
}

// Never fails: any JSON shape is accepted and converted to an nlohmann tree, which is carried
// through unchanged.
std::string read_opt_raw(const Value& v, std::optional<RawJson>& out) {
  if (v.is_null()) out.reset();
  else out = strict_json::to_nlohmann(v);
  return {};
}

// The list is cleared first, so it replaces earlier contents instead of appending to them. Each
// element is read into a default-constructed T. The first failing element ends the read, leaving
// `out` partly filled; the callers drop the record on error. Example: ["a", 3] read with
// read_string pushes "a" and then returns as_string's error for 3.
template <class T, class ItemReader>
std::string read_list(const Value& v, std::vector<T>& out, ItemReader&& item) {
  if (v.kind != Kind::array) return strict_json::invalid_type(v, "a sequence");
  out.clear();
  out.reserve(v.items.size());
  for (const auto& element : v.items) {
    T t{};
    std::string err = item(element, t);
    if (!err.empty()) return err;
    out.push_back(std::move(t));
  }
  return {};
}

// The list is built in a local and moved into `out` only on success, so a failing list never
// leaves a half-filled optional behind.
template <class T, class ItemReader>
std::string read_opt_list(const Value& v, std::optional<std::vector<T>>& out, ItemReader&& item) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  std::vector<T> list;
  std::string err = read_list(v, list, item);
  if (!err.empty()) return err;
  out = std::move(list);
  return {};
}

// `record` is one of the record readers such as read_badge. As with lists, `out` is assigned only
// after the whole record has read cleanly.
template <class T, class RecordReader>
std::string read_opt_record(const Value& v, std::optional<T>& out, RecordReader&& record) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T t{};
  std::string err = record(v, t);
  if (!err.empty()) return err;
  out = std::move(t);
  return {};
}

// Converts for_members' expected<void, string> into this file's convention of an empty string or
// an error sentence.
std::string unwrap(std::expected<void, std::string> r) { return r ? std::string() : r.error(); }

// Only `platform` has a plain string type. A missing platform is not reported, though; it stays
// the empty string. Only Entry checks that a required key is present.
std::string read_target(const Value& v, Target& t) {
  return unwrap(strict_json::for_members(v, "struct Target", [&](const std::string& k, const Value& x) -> std::string {
    if (k == "platform") return read_string(x, t.platform);
    if (k == "label") return read_opt_string(x, t.label);
    if (k == "url") return read_opt_string(x, t.url);
    if (k == "file") return read_opt_string(x, t.file);
    if (k == "kind") return read_opt_string(x, t.kind);
    if (k == "size") return read_opt_u64(x, t.size);
    if (k == "sha256") return read_opt_string(x, t.sha256);
    if (k == "signing") return read_opt_string(x, t.signing);
    if (k == "signing_label") return read_opt_string(x, t.signing_label);
    if (k == "team_id") return read_opt_string(x, t.team_id);
    if (k == "notarized") return read_opt_bool(x, t.notarized);
    if (k == "note") return read_opt_string(x, t.note);
    return {};
  }));
}

std::string read_release(const Value& v, Release& r) {
  return unwrap(strict_json::for_members(v, "struct Release", [&](const std::string& k, const Value& x) -> std::string {
    if (k == "version") return read_opt_string(x, r.version);
    if (k == "pub_date") return read_opt_string(x, r.pub_date);
    if (k == "notes") return read_opt_string(x, r.notes);
    // `build` is never rejected. Any JSON shape goes to string_or_number, so "12" and 12 both
    // become "12", while "  " or true become absent.
    if (k == "build") {
      r.build = string_or_number(strict_json::to_nlohmann(x));
      return {};
    }
    if (k == "channel") return read_opt_string(x, r.channel);
    return {};
  }));
}

std::string read_badge(const Value& v, Badge& b) {
  return unwrap(strict_json::for_members(v, "struct Badge", [&](const std::string& k, const Value& x) -> std::string {
    if (k == "signing") return read_opt_string(x, b.signing);
    if (k == "label") return read_opt_string(x, b.label);
    return {};
  }));
}

std::string read_feed_ref(const Value& v, FeedRef& f) {
  return unwrap(strict_json::for_members(v, "struct FeedRef", [&](const std::string& k, const Value& x) -> std::string {
    if (k == "type") return read_opt_string(x, f.type);
    if (k == "slug") return read_opt_string(x, f.slug);
    if (k == "url") return read_opt_string(x, f.url);
    return {};
  }));
}

// The four plain-string fields must be strings when they are present, but missing keys leave them
// empty.
std::string read_update(const Value& v, UpdateInfo& u) {
  return unwrap(strict_json::for_members(v, "struct UpdateInfo", [&](const std::string& k, const Value& x) -> std::string {
    if (k == "channel") return read_string(x, u.channel);
    if (k == "handoff") return read_string(x, u.handoff);
    if (k == "feed") return read_string(x, u.feed);
    if (k == "slug") return read_string(x, u.slug);
    if (k == "feed_url") return read_opt_string(x, u.feed_url);
    return {};
  }));
}

std::string read_save_item(const Value& v, SaveItem& s) {
  return unwrap(strict_json::for_members(v, "struct SaveItem", [&](const std::string& k, const Value& x) -> std::string {
    if (k == "label") return read_string(x, s.label);
    if (k == "path") return read_string(x, s.path);
    if (k == "kind") return read_string(x, s.kind);
    if (k == "names_profiles_in") return read_opt_string(x, s.names_profiles_in);
    if (k == "profile_key") return read_opt_string(x, s.profile_key);
    // `exclude` is not optional, so a null here fails read_list's array check.
    if (k == "exclude") return read_list(x, s.exclude, read_string);
    return {};
  }));
}

std::string read_raw(const Value& v, RawJson& out) {
  out = strict_json::to_nlohmann(v);
  return {};
}

// `id` is the only key whose absence is an error. has_id records that it was seen, and the check
// runs after the walk so that it can point at the object's end.
std::string read_entry(const Value& v, Entry& e) {
  bool has_id = false;
  std::string err = unwrap(strict_json::for_members(v, "struct Entry", [&](const std::string& k, const Value& x) -> std::string {
    // Switching on the first character narrows the string comparisons to a few per key. An empty
    // key maps to '\0', falls to the default case and is ignored like any unknown key.
    switch (k.empty() ? '\0' : k[0]) {
      case 'a':
        if (k == "art") return read_opt_raw(x, e.art);
        if (k == "about") return read_opt_string(x, e.about);
        break;
      case 'b':
        if (k == "blurb") return read_opt_string(x, e.blurb);
        if (k == "badge") return read_opt_record(x, e.badge, read_badge);
        if (k == "bundle_ids") return read_opt_list(x, e.bundle_ids, read_string);
        break;
      case 'c':
        if (k == "controls") return read_opt_string(x, e.controls);
        if (k == "credits") return read_opt_string(x, e.credits);
        break;
      case 'e':
        if (k == "engine") return read_opt_string(x, e.engine);
        break;
      case 'f':
        if (k == "feed") return read_opt_record(x, e.feed, read_feed_ref);
        if (k == "features") return read_opt_list(x, e.features, read_string);
        if (k == "featured") return read_opt_bool(x, e.featured);
        break;
      case 'g':
        if (k == "goes_well_with") return read_opt_list(x, e.goes_well_with, read_string);
        break;
      case 'h':
        if (k == "how_to_run_today") return read_opt_string(x, e.how_to_run_today);
        break;
      case 'i':
        // The flag is set before the value is read, so an id that is not a string reports a type
        // error rather than a missing field.
        if (k == "id") {
          has_id = true;
          return read_string(x, e.id);
        }
        break;
      case 'k':
        if (k == "kind") return read_string(x, e.kind);
        break;
      case 'l':
        if (k == "links") return read_opt_list(x, e.links, read_raw);
        break;
      case 'm':
        if (k == "mode") return read_string(x, e.mode);
        if (k == "made_with") return read_opt_string(x, e.made_with);
        break;
      case 'n':
        if (k == "name") return read_string(x, e.name);
        break;
      case 'o':
        if (k == "order") return read_i64(x, e.order);
        break;
      case 'r':
        if (k == "repo") return read_opt_string(x, e.repo);
        if (k == "release") return read_opt_record(x, e.release, read_release);
        break;
      case 's':
        if (k == "save_data") return read_opt_list(x, e.save_data, read_save_item);
        if (k == "soon") return read_opt_bool(x, e.soon);
        break;
      case 't':
        if (k == "targets") return read_opt_list(x, e.targets, read_target);
        if (k == "tagline") return read_opt_string(x, e.tagline);
        break;
      case 'u':
        if (k == "url") return read_opt_string(x, e.url);
        if (k == "update") return read_opt_record(x, e.update, read_update);
        break;
      case 'w':
        if (k == "whats_new") return read_opt_raw(x, e.whats_new);
        break;
      default: break;
    }
    return {};
  }));
  if (!err.empty()) return err;
  if (!has_id) return strict_json::at("missing field `id`", v.end);
  return {};
}

std::string read_catalog(const Value& v, Catalog& c) {
  return unwrap(strict_json::for_members(v, "struct Catalog", [&](const std::string& k, const Value& x) -> std::string {
    if (k == "schema") return read_i64(x, c.schema);
    if (k == "generated_at") return read_opt_string(x, c.generated_at);
    if (k == "entries") {
      // The count is checked before any entry is read, so an oversized list fails without building
      // entries. For example, 5,001 entries give "more than 5000 entries" at the array's end. A
      // value that is not an array skips this check and gets read_list's type error.
      if (x.kind == Kind::array && x.items.size() > kMaxEntries)
        return strict_json::at("more than " + std::to_string(kMaxEntries) + " entries", x.end);
      return read_list(x, c.entries, read_entry);
    }
    return {};
  }));
}

// Record writers add each key once.
using Obj = strict_json::ObjectBuilder;

// An absent record is written as null, so the key is always present in the output.
template <class T>
OrderedJson opt_record(const std::optional<T>& v) {
  if (!v) return nullptr;
  return to_json(*v);
}

// if constexpr picks the writer for each element type. Strings are pushed as they are, raw values
// go through to_ordered, and records go through their to_json overload.
template <class T>
OrderedJson list_of(const std::vector<T>& items) {
  OrderedJson out = OrderedJson::array();
  for (const auto& item : items) {
    if constexpr (std::is_same_v<T, std::string>) out.push_back(item);
    else if constexpr (std::is_same_v<T, RawJson>) out.push_back(to_ordered(item));
    else out.push_back(to_json(item));
  }
  return out;
}

template <class T>
OrderedJson opt_list(const std::optional<std::vector<T>>& v) {
  if (!v) return nullptr;
  return list_of(*v);
}

}  // namespace

// Both a syntax error from strict_json::parse and a record error from read_catalog come back as
// the same unexpected string.
std::expected<Catalog, std::string> read_catalog_document(std::string_view text) {
  auto doc = strict_json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  Catalog c;
  std::string err = read_catalog(*doc, c);
  if (!err.empty()) return std::unexpected(err);
  return c;
}

// Reads a single entry from a value that is already parsed, using the same rules as entries inside
// a full document, including the missing-id check.
std::expected<Entry, std::string> read_entry_value(const strict_json::Value& v) {
  Entry e;
  std::string err = read_entry(v, e);
  if (!err.empty()) return std::unexpected(err);
  return e;
}

std::expected<Target, std::string> read_target_value(const strict_json::Value& v) {
  Target t;
  std::string err = read_target(v, t);
  if (!err.empty()) return std::unexpected(err);
  return t;
}

// A prefix test, so any platform string beginning with "darwin" matches, for example
// "darwin-arm64". Both `kind` and `url` must be present.
bool Target::is_mac_installable() const {
  return platform.starts_with("darwin") && kind && (*kind == "tar.gz" || *kind == "dmg") && url.has_value();
}

// An `update` record decides the answer even when the targets would say otherwise. Without one,
// `kind` can be dereferenced because is_mac_installable already required it. Example: with no
// update and a first Mac target of kind "dmg", the result is false even if a later target is a
// tar.gz.
bool Entry::is_self_updating() const {
  if (update) return update->channel == "self";
  const Target* mac = first_mac_target(*this);
  return mac && *mac->kind == "tar.gz";
}

// Targets are scanned in list order, and the pointer refers into `targets`, so it lives only as
// long as that vector.
const Target* first_mac_target(const std::vector<Target>& targets) {
  for (const auto& t : targets)
    if (t.is_mac_installable()) return &t;
  return nullptr;
}

const Target* first_mac_target(const Entry& entry) {
  return entry.targets ? first_mac_target(*entry.targets) : nullptr;
}

// Strings are trimmed with the Unicode-aware trim, so a whitespace-only string gives absent.
// Numbers keep their JSON text from dump(), so 12 gives "12" and 1.5 gives "1.5".
std::optional<std::string> string_or_number(const RawJson& value) {
  if (value.is_string()) {
    std::string trimmed = base::text::trim_unicode(value.get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
  }
  if (value.is_number()) return value.dump();
  return std::nullopt;
}

// RawJson objects iterate in ascending key order, so the ordered copy keeps that order at every
// nesting level. The default case turns null and any other kind into null.
OrderedJson to_ordered(const RawJson& raw) {
  switch (raw.type()) {
    case RawJson::value_t::object: {
      // The keys are distinct already.
      Obj out;
      for (const auto& [k, v] : raw.items()) out.set(k, to_ordered(v));
      return out.take();
    }
    case RawJson::value_t::array: {
      OrderedJson out = OrderedJson::array();
      for (const auto& v : raw) out.push_back(to_ordered(v));
      return out;
    }
    case RawJson::value_t::string: return raw.get<std::string>();
    case RawJson::value_t::boolean: return raw.get<bool>();
    case RawJson::value_t::number_integer: return raw.get<std::int64_t>();
    case RawJson::value_t::number_unsigned: return raw.get<std::uint64_t>();
    case RawJson::value_t::number_float: return raw.get<double>();
    default: return nullptr;
  }
}

// Every Target key is always written, with absent values as null.
OrderedJson to_json(const Target& t) {
  Obj o;
  o.set("platform", t.platform);
  o.set("label", strict_json::or_null(t.label));
  o.set("url", strict_json::or_null(t.url));
  o.set("file", strict_json::or_null(t.file));
  o.set("kind", strict_json::or_null(t.kind));
  o.set("size", strict_json::or_null(t.size));
  o.set("sha256", strict_json::or_null(t.sha256));
  o.set("signing", strict_json::or_null(t.signing));
  o.set("signing_label", strict_json::or_null(t.signing_label));
  o.set("team_id", strict_json::or_null(t.team_id));
  o.set("notarized", strict_json::or_null(t.notarized));
  o.set("note", strict_json::or_null(t.note));
  return o.take();
}

OrderedJson to_json(const Release& r) {
  Obj o;
  o.set("version", strict_json::or_null(r.version));
  o.set("pub_date", strict_json::or_null(r.pub_date));
  o.set("notes", strict_json::or_null(r.notes));
  o.set("build", strict_json::or_null(r.build));
  o.set("channel", strict_json::or_null(r.channel));
  return o.take();
}

OrderedJson to_json(const Badge& b) {
  Obj o;
  o.set("signing", strict_json::or_null(b.signing));
  o.set("label", strict_json::or_null(b.label));
  return o.take();
}

OrderedJson to_json(const FeedRef& f) {
  Obj o;
  o.set("type", strict_json::or_null(f.type));
  o.set("slug", strict_json::or_null(f.slug));
  o.set("url", strict_json::or_null(f.url));
  return o.take();
}

OrderedJson to_json(const UpdateInfo& u) {
  Obj o;
  o.set("channel", u.channel);
  o.set("handoff", u.handoff);
  o.set("feed", u.feed);
  o.set("slug", u.slug);
  o.set("feed_url", strict_json::or_null(u.feed_url));
  return o.take();
}

OrderedJson to_json(const SaveItem& s) {
  Obj o;
  o.set("label", s.label);
  o.set("path", s.path);
  o.set("kind", s.kind);
  o.set("names_profiles_in", strict_json::or_null(s.names_profiles_in));
  o.set("profile_key", strict_json::or_null(s.profile_key));
  o.set("exclude", list_of(s.exclude));
  return o.take();
}

// The fields from id through update are always written, with null for an absent value; feed and
// every field after update are omitted when absent. As a result, feed appears between save_data
// and bundle_ids only when it is set.
OrderedJson to_json(const Entry& e) {
  Obj o;
  o.set("id", e.id);
  o.set("name", e.name);
  o.set("kind", e.kind);
  o.set("order", e.order);
  o.set("blurb", strict_json::or_null(e.blurb));
  o.set("engine", strict_json::or_null(e.engine));
  o.set("repo", strict_json::or_null(e.repo));
  o.set("mode", e.mode);
  o.set("url", strict_json::or_null(e.url));
  o.set("how_to_run_today", strict_json::or_null(e.how_to_run_today));
  o.set("release", opt_record(e.release));
  o.set("badge", opt_record(e.badge));
  o.set("targets", opt_list(e.targets));
  o.set("save_data", opt_list(e.save_data));
  // feed alone among the first group is omitted instead of written as null.
  if (e.feed) o.set("feed", to_json(*e.feed));
  o.set("bundle_ids", opt_list(e.bundle_ids));
  o.set("update", opt_record(e.update));
  if (e.art) o.set("art", to_ordered(*e.art));
  if (e.tagline) o.set("tagline", *e.tagline);
  if (e.about) o.set("about", *e.about);
  if (e.features) o.set("features", list_of(*e.features));
  if (e.controls) o.set("controls", *e.controls);
  if (e.made_with) o.set("made_with", *e.made_with);
  if (e.links) o.set("links", list_of(*e.links));
  if (e.credits) o.set("credits", *e.credits);
  if (e.featured) o.set("featured", *e.featured);
  if (e.whats_new) o.set("whats_new", to_ordered(*e.whats_new));
  if (e.soon) o.set("soon", *e.soon);
  if (e.goes_well_with) o.set("goes_well_with", list_of(*e.goes_well_with));
  return o.take();
}

OrderedJson to_json(const Catalog& c) {
  Obj o;
  o.set("schema", c.schema);
  o.set("generated_at", strict_json::or_null(c.generated_at));
  o.set("entries", list_of(c.entries));
  return o.take();
}

}  // namespace catalog
