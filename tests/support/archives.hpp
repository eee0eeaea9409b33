// Archives of any shape, made in the test by Python's tarfile: members of every kind, with the
// names, modes and owners the test chooses, so that hostile archives need nothing checked in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zt {

struct Member {
  enum Kind { file, folder, symlink, hardlink, char_device, block_device, fifo };
  std::string name;
  Kind kind = file;
  std::string data;          // a file's first bytes
  std::uint64_t zeros = 0;   // zero bytes after them
  unsigned mode = 0644;
  std::string link;          // a link's target
  unsigned uid = 0, gid = 0;
};

// A file, a file of `bytes` zero bytes, a folder, a symbolic link, a hard link, and a device,
// FIFO or socket of `kind` (mode 0666).
Member file_member(const std::string& name, const std::string& data, unsigned mode = 0644);
Member zeros_member(const std::string& name, std::uint64_t bytes);
Member folder_member(const std::string& name, unsigned mode = 0755);
Member link_member(const std::string& name, const std::string& target);
Member hard_link_member(const std::string& name, const std::string& target);
Member node_member(const std::string& name, Member::Kind kind);

// The members of a small bundle NAME.app: its folders, an Info.plist (CFBundleIdentifier
// `bundle_id`, CFBundleShortVersionString `version`, CFBundleVersion "20") and an executable.
std::vector<Member> bundle_members(const std::string& name, const std::string& bundle_id, const std::string& version);
// The Info.plist text such a bundle holds.
std::string info_plist_text(const std::string& name, const std::string& bundle_id, const std::string& version,
                            const std::string& build = "20");

enum class TarFormat { gnu, pax };

// A gzip-compressed tar of the members, written to `out` by Python's tarfile.
void write_tar_gz(const std::filesystem::path& out, const std::vector<Member>& members, int level = 6,
                  TarFormat format = TarFormat::gnu);

}  // namespace zt
