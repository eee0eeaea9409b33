// Strict readers of the catalog records from JSON text or a parsed strict value.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "catalog/records.hpp"

namespace strict_json {
struct Value;
}

namespace catalog {

// The most entries a catalog may list. The real one lists a few dozen; each entry costs about
// a kilobyte and a live-feed fetch wherever the catalog is shown, however little the document
// says of it.
inline constexpr std::size_t kMaxEntries = 5'000;

// The whole document under the strict rules; the error is the reader's text with position.
std::expected<Catalog, std::string> read_catalog_document(std::string_view text);
std::expected<Entry, std::string> read_entry_value(const strict_json::Value& v);
std::expected<Target, std::string> read_target_value(const strict_json::Value& v);

}  // namespace catalog
