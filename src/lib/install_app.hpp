// Installing a catalog entry's app into /Applications.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/records.hpp"
#include "install/outcome.hpp"

namespace lib {

// (phase, done, total); total 0 means no total is known.
using Progress = std::function<void(std::string_view phase, std::uint64_t done, std::uint64_t total)>;

// Loads the catalog with its live feeds and installs the entry's first Mac build: download
// (or a kept download that matches its checksum), checksum, mount or unpack, copy, signature
// checks, quarantine, receipt. Runs for the same entry are serialised across processes (a lock
// file per entry in the data folder); a run that waits for another reports so.
std::expected<install::InstallOutcome, std::string> install_slug(const std::string& slug,
                                                                 const Progress& progress,
                                                                 bool overwrite);

namespace install_names {
// The name the download is kept under: the target's file (last component), else slug + ".dmg".
std::string download_file(const catalog::Target& target, const std::string& slug);
// The download file's name with its last extension replaced by "part".
std::string part_file(const std::string& download_file);
// slug + "-unpack", last component.
std::string unpack_folder(const std::string& slug);
}  // namespace install_names

}  // namespace lib
