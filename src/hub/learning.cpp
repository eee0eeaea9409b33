/*
 * Turns the learning service's JSON answer into a Learning value, and Learning into the view's
 * JSON. parse_learning() keeps up to 50 organisation names, builds an id index over all
 * organisations, then reads enrolments and suggestions, each capped at 300 raw elements. Items
 * without a usable resourceId are dropped. Malformed or missing members fall back to defaults
 * instead of failing. Callers check is_learning_answer() first; to_json() writes fixed key sets so
 * each view object has the same shape.
 */
#include "hub/learning.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>

#include "strict_json/strict.hpp"

namespace hub {
namespace {

// Upper bounds for list lengths, id bytes and cleaned text lengths; each text limit is applied
// through text().
constexpr std::size_t kMaxOrgs = 50;
constexpr std::size_t kMaxElements = 300;
constexpr std::size_t kMaxIdBytes = 200;
constexpr std::size_t kMaxOrgName = 60;
constexpr std::size_t kMaxTitle = 120;
constexpr std::size_t kMaxReasonText = 240;
constexpr std::size_t kMaxLabel = 80;

// Null when obj is not an object or lacks the key, so callers can chain lookups without type
// checks.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The static empty array keeps the returned reference valid after return when the member is
// missing or not an array.
const Json& array_or_empty(const Json& obj, const char* key) {
  static const Json empty = Json::array();
  const Json* v = member(obj, key);
  return v && v->is_array() ? *v : empty;
}

// Ids of 1 to 200 bytes are accepted; anything else makes the caller skip the whole item.
std::optional<std::string> resource_id(const Json& item) {
  const Json* v = member(item, "resourceId");
  if (!v || !v->is_string()) return std::nullopt;
  const auto& id = v->get_ref<const std::string&>();
  if (id.empty() || id.size() > kMaxIdBytes) return std::nullopt;
  return id;
}

// Organisation id to the first organisation with that id, over all of the answer's organisations.
using OrgIndex = std::unordered_map<std::string_view, const Json*>;

// emplace keeps the first organisation for a duplicate id, and organisations without a string id
// are left out. The string_view keys point into orgs, so the index must not outlive the answer.
OrgIndex index_orgs(const Json& orgs) {
  OrgIndex index;
  for (const auto& org : orgs) {
    const Json* id = member(org, "id");
    if (id && id->is_string()) index.emplace(id->get_ref<const std::string&>(), &org);
  }
  return index;
}

// Empty when the item has no string orgId, the id is unknown, or that organisation has no usable
// name.
std::string org_name_of(const Json& item, const OrgIndex& orgs) {
  const Json* want = member(item, "orgId");
  if (!want || !want->is_string()) return {};
  const auto it = orgs.find(want->get_ref<const std::string&>());
  if (it == orgs.end()) return {};
  return text(*it->second, "name", kMaxOrgName).value_or("");
}

// Any missing or unknown status reads as "planned".
std::string status_of(const Json& item) {
  const Json* v = member(item, "status");
  if (v && v->is_string() && (*v == "planned" || *v == "in_progress" || *v == "completed"))
    return v->get<std::string>();
  return "planned";
}

// Examples: 42.5 → 43, -3 → 0, 150 → 100, and a missing, non-numeric or non-finite value → 0.
int progress_of(const Json& item) {
  const Json* v = member(item, "progressPct");
  if (!v || !v->is_number()) return 0;
  const double d = v->get<double>();
  if (!std::isfinite(d)) return 0;
  return static_cast<int>(std::round(std::clamp(d, 0.0, 100.0)));  // halves away from zero
}

// Two keys can map to the same display name; an unknown key, including the empty string, gets the
// generic name.
std::string app_name(const std::string& key) {
  if (key == "tarne" || key == "tarn\u00ea") return "Tarn\u00ea";
  if (key == "mirano") return "Mirano";
  if (key == "pelion" || key == "oskara") return "Oskara";
  return "a connected app";
}

// An "origin" object wins over "source". Its app key is lower-cased for the name lookup and its
// label, when present, is appended after a middle dot. Without an origin, source "ai", "app" and
// "peer" each pick a fixed chip; peer items with fromSelf true read as added by the user. Anything
// else gets the default chip.
std::string chip_of(const Json& item) {
  if (const Json* origin = member(item, "origin"); origin && origin->is_object()) {
    const Json* app = member(*origin, "app");
    const std::string name = app_name(app && app->is_string() ? ascii_lower(app->get_ref<const std::string&>()) : "");
    const auto label = text(*origin, "label", kMaxLabel);
    return label ? "From " + name + " \u00b7 " + *label : "From " + name;
  }
  const Json* source = member(item, "source");
  if (source && source->is_string()) {
    if (*source == "ai") return "Suggested by Zarn LMS";
    if (*source == "app") return "From a connected app";
    if (*source == "peer") {
      const Json* self = member(item, "fromSelf");
      return self && self->is_boolean() && self->get<bool>() ? "Added by you" : "From a colleague";
    }
  }
  return "Suggested for you";
}

std::string title_of(const Json& item) { return text(item, "title", kMaxTitle).value_or("Untitled course"); }

}  // namespace

bool is_learning_answer(const Json& answer) {
  const Json* e = member(answer, "enrolments");
  const Json* s = member(answer, "suggestions");
  return e && e->is_array() && s && s->is_array();
}

Learning parse_learning(const Json& answer, std::string_view learning_origin) {
  Learning out;
  const Json& org_list = array_or_empty(answer, "orgs");
  for (const auto& org : org_list) {
    // The cap counts kept names, so organisations without a name do not use up any of the 50
    // places.
    if (out.orgs.size() == kMaxOrgs) break;
    if (auto name = text(org, "name", kMaxOrgName)) out.orgs.push_back(std::move(*name));
  }
  const OrgIndex orgs = index_orgs(org_list);

  const Json& enrolments = array_or_empty(answer, "enrolments");
  // The cap applies to raw elements before skipping. If the first 300 enrolments all lack ids,
  // none are kept, even when later ones are valid.
  const std::size_t n_enrolments = std::min(enrolments.size(), kMaxElements);
  for (std::size_t i = 0; i < n_enrolments; ++i) {
    const Json& item = enrolments[i];
    const auto id = resource_id(item);
    if (!id) continue;
    Enrolment e;
    e.status = status_of(item);
    // A completed enrolment always shows 100, whatever progressPct says.
    e.progress_pct = e.status == "completed" ? 100 : progress_of(item);
    e.org_name = org_name_of(item, orgs);
    e.title = title_of(item);
    const Json* linked = member(item, "linkedObjectiveId");
    // Any string counts as linked, including an empty one.
    e.linked = linked && linked->is_string();
    e.url = course_url(*id, learning_origin);
    out.enrolments.push_back(std::move(e));
  }

  const Json& suggestions = array_or_empty(answer, "suggestions");
  const std::size_t n_suggestions = std::min(suggestions.size(), kMaxElements);
  for (std::size_t i = 0; i < n_suggestions; ++i) {
    const Json& item = suggestions[i];
    const auto id = resource_id(item);
    if (!id) continue;
    Suggestion s;
    s.org_name = org_name_of(item, orgs);
    s.title = title_of(item);
    // Stays empty when the reason is missing or cleans to nothing; to_json writes it as null.
    s.reason = text(item, "reason", kMaxReasonText);
    s.chip = chip_of(item);
    s.url = course_url(*id, learning_origin);
    out.suggestions.push_back(std::move(s));
  }
  return out;
}

// Every enrolment and every suggestion object carries the same keys, so the view can read them
// without checks.
Json to_json(const Learning& learning) {
  Json enrolments = Json::array();
  for (const auto& e : learning.enrolments) {
    enrolments.push_back({{"linked", e.linked},
                          {"org_name", e.org_name},
                          {"progress_pct", e.progress_pct},
                          {"status", e.status},
                          {"title", e.title},
                          {"url", e.url}});
  }
  Json suggestions = Json::array();
  for (const auto& s : learning.suggestions) {
    suggestions.push_back({{"chip", s.chip},
                           {"org_name", s.org_name},
                           {"reason", strict_json::or_null<Json>(s.reason)},
                           {"title", s.title},
                           {"url", s.url}});
  }
  return {{"enrolments", std::move(enrolments)}, {"orgs", learning.orgs}, {"suggestions", std::move(suggestions)}};
}

}  // namespace hub
