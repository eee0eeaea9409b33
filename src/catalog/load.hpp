// Loading the catalog: override file, endpoint (then cached), cache, compiled-in copy.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/records.hpp"

namespace catalog {

enum class CatalogSource { network, cache, embedded };

// "network", "cache" or "embedded".
const char* source_word(CatalogSource source);

struct LoadedCatalog {
  Catalog catalog;
  std::optional<std::string> note;
  CatalogSource source = CatalogSource::embedded;
};

// The catalog from the first source that yields one, post-processed for this edition.
// Throws base::FatalStop for an unusable override file.
LoadedCatalog load();

// One JSON document of catalog shape with at least one entry, or the sentence why not.
std::expected<Catalog, std::string> parse(std::string_view text);

// One blocking GET (20 s overall, body at most 10 MiB, UTF-8).
std::expected<std::string, std::string> fetch(const std::string& url);

// The catalog endpoint's address.
std::string endpoint();

// "catalog.json" in the per-user data folder.
std::filesystem::path cache_path();

// The catalog document compiled into the executable.
std::string_view embedded_catalog_text();

// Edition filter, coming-soon fallback and reduction, in that order.
void post_process(Catalog& catalog);

}  // namespace catalog

namespace catalog {

// An independent copy of the first entry with exactly this id.
std::expected<catalog::Entry, std::string> find_entry(const std::vector<catalog::Entry>& entries, std::string_view id);

}  // namespace catalog
