// Catalog records: the catalog document, its entries and their nested records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace catalog {

// Raw JSON carried to the pages unchanged; std::map keys give ascending byte order on writing.
using RawJson = nlohmann::json;
// Records are written with their keys in declaration order.
using OrderedJson = nlohmann::ordered_json;

struct Target {
  std::string platform;
  std::optional<std::string> label;
  std::optional<std::string> url;
  std::optional<std::string> file;
  std::optional<std::string> kind;
  std::optional<std::uint64_t> size;
  std::optional<std::string> sha256;
  std::optional<std::string> signing;
  std::optional<std::string> signing_label;
  std::optional<std::string> team_id;
  std::optional<bool> notarized;
  std::optional<std::string> note;

  // Platform begins with "darwin", kind is "tar.gz" or "dmg", and a URL is present.
  bool is_mac_installable() const;
};

struct Release {
  std::optional<std::string> version;
  std::optional<std::string> pub_date;
  std::optional<std::string> notes;
  std::optional<std::string> build;
  std::optional<std::string> channel;
};

struct Badge {
  std::optional<std::string> signing;
  std::optional<std::string> label;
};

struct FeedRef {
  std::optional<std::string> type;
  std::optional<std::string> slug;
  std::optional<std::string> url;
};

struct UpdateInfo {
  std::string channel;
  std::string handoff;
  std::string feed;
  std::string slug;
  std::optional<std::string> feed_url;
};

struct SaveItem {
  std::string label;
  std::string path;
  std::string kind;
  std::optional<std::string> names_profiles_in;
  std::optional<std::string> profile_key;
  std::vector<std::string> exclude;
};

struct Entry {
  std::string id;
  std::string name;
  std::string kind;
  std::int64_t order = 0;
  std::optional<std::string> blurb;
  std::optional<std::string> engine;
  std::optional<std::string> repo;
  std::string mode;
  std::optional<std::string> url;
  std::optional<std::string> how_to_run_today;
  std::optional<Release> release;
  std::optional<Badge> badge;
  std::optional<std::vector<Target>> targets;
  std::optional<std::vector<SaveItem>> save_data;
  std::optional<FeedRef> feed;
  std::optional<std::vector<std::string>> bundle_ids;
  std::optional<UpdateInfo> update;
  std::optional<RawJson> art;
  std::optional<std::string> tagline;
  std::optional<std::string> about;
  std::optional<std::vector<std::string>> features;
  std::optional<std::string> controls;
  std::optional<std::string> made_with;
  std::optional<std::vector<RawJson>> links;
  std::optional<std::string> credits;
  std::optional<bool> featured;
  std::optional<RawJson> whats_new;
  std::optional<bool> soon;
  std::optional<std::vector<std::string>> goes_well_with;

  // update.channel is "self"; without update, the first Mac-installable target is a tar.gz.
  bool is_self_updating() const;
};

struct Catalog {
  std::int64_t schema = 0;
  std::optional<std::string> generated_at;
  std::vector<Entry> entries;
};

// The first target that installs on this Mac (is_mac_installable); none when there is none.
const Target* first_mac_target(const std::vector<Target>& targets);
// The first such target of the entry's targets.
const Target* first_mac_target(const Entry& entry);

// Writers: keys in declaration order; absent values null or omitted as the record says.
OrderedJson to_json(const Target& t);
OrderedJson to_json(const Release& r);
OrderedJson to_json(const Badge& b);
OrderedJson to_json(const FeedRef& f);
OrderedJson to_json(const UpdateInfo& u);
OrderedJson to_json(const SaveItem& s);
OrderedJson to_json(const Entry& e);
OrderedJson to_json(const Catalog& c);

// A raw value as an ordered object tree (keys stay in ascending byte order).
OrderedJson to_ordered(const RawJson& raw);

// Tolerant build-number reader: trimmed string (absent when empty), a number's JSON text,
// absent for anything else.
std::optional<std::string> string_or_number(const RawJson& value);

}  // namespace catalog
