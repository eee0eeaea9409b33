#include "install/place.hpp"

#include <fstream>
#include <memory>
#include <vector>

#include <plist/plist.h>

#include "install/run.hpp"
#include "base/unicode.hpp"
#include "platform/paths.hpp"

namespace install {
namespace {

constexpr const char* kLsregister =
    "/System/Library/Frameworks/CoreServices.framework/Frameworks/LaunchServices.framework/"
    "Support/lsregister";

std::string tool(std::string_view macos_path) { return platform::mac_path(macos_path); }

bool metadata_readable(const std::filesystem::path& p) {
  std::error_code ec;
  (void)std::filesystem::status(p, ec);
  return !ec;
}

void remove_all_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove_all(p, ec);
}

using PlistPtr = std::unique_ptr<void, decltype(&plist_free)>;

PlistPtr parse_plist(std::string_view data) {
  plist_t root = nullptr;
  if (!data.empty() && data.size() < 0xFFFFFFFFu)
    plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
  return PlistPtr(root, plist_free);
}

std::optional<std::string> string_value(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  uint64_t len = 0;
  const char* p = plist_get_string_ptr(node, &len);
  if (!p) return std::string();
  return std::string(p, static_cast<std::size_t>(len));
}

}  // namespace

std::expected<void, std::string> ditto(const std::filesystem::path& source,
                                       const std::filesystem::path& destination) {
  auto r = run_plain(tool("/usr/bin/ditto"), {source.native(), destination.native()});
  if (!r) return std::unexpected(r.error());
  if (!r->success) return std::unexpected("ditto failed: " + r->err);
  return {};
}

std::optional<std::filesystem::path> find_app_in(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    const std::string name = it->path().filename().native();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) continue;
    if (name.substr(dot + 1) == "app") return folder / name;
  }
  return std::nullopt;
}

std::expected<std::filesystem::path, std::string> extract_tar_gz(const std::filesystem::path& archive,
                                                                 const std::filesystem::path& folder) {
  remove_all_quietly(folder);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());
  // No option that admits absolute or ".." member names: tar refuses those by itself.
  auto r = run_plain(tool("/usr/bin/tar"), {"-xzf", archive.native(), "-C", folder.native()});
  if (!r) return std::unexpected(r.error());
  if (!r->success) return std::unexpected("tar failed: " + r->err);
  auto app = find_app_in(folder);
  if (!app) return std::unexpected(std::string("no .app inside the archive"));
  return *app;
}

std::optional<std::string> mount_point_from_plist(std::string_view output) {
  auto root = parse_plist(output);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;
  plist_t entities = plist_dict_get_item(root.get(), "system-entities");
  if (!entities || plist_get_node_type(entities) != PLIST_ARRAY) return std::nullopt;
  const uint32_t n = plist_array_get_size(entities);
  for (uint32_t i = 0; i < n; ++i) {
    plist_t e = plist_array_get_item(entities, i);
    if (!e || plist_get_node_type(e) != PLIST_DICT) continue;
    if (auto mp = string_value(plist_dict_get_item(e, "mount-point"))) return unicode::lossy_utf8(*mp);
  }
  return std::nullopt;
}

std::expected<std::string, std::string> attach_dmg(const std::filesystem::path& image) {
  auto r = run_plain(tool("/usr/bin/hdiutil"),
                     {"attach", "-nobrowse", "-readonly", "-noverify", "-plist", image.native()});
  if (!r) return std::unexpected(r.error());
  if (!r->success) return std::unexpected("hdiutil attach failed: " + r->err);
  // The raw bytes: a binary property list is not text.
  auto mp = mount_point_from_plist(r->raw_out);
  if (!mp) return std::unexpected(std::string("no mount point in hdiutil output"));
  return *mp;
}

void detach(const std::string& mount_point) {
  (void)run(tool("/usr/bin/hdiutil"), {"detach", mount_point});
  if (metadata_readable(mount_point)) (void)run(tool("/usr/bin/hdiutil"), {"detach", "-force", mount_point});
}

std::expected<std::filesystem::path, std::string> copy_app(const std::filesystem::path& source,
                                                           const std::filesystem::path& folder,
                                                           bool overwrite) {
  return copy_app(source, folder, overwrite,
                  [](const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec) {
                    std::filesystem::rename(from, to, ec);
                  });
}

std::expected<std::filesystem::path, std::string> copy_app(const std::filesystem::path& source,
                                                           const std::filesystem::path& folder,
                                                           bool overwrite, const Renamer& rename) {
  std::filesystem::path src = source;
  if (!src.has_filename()) src = src.parent_path();
  const std::string name = src.filename().native();
  if (name.empty() || name == "." || name == "..") return std::unexpected(std::string("source has no name"));
  const std::filesystem::path target = folder / name;

  if (!metadata_readable(target)) {
    if (auto r = ditto(source, target); !r) return std::unexpected(r.error());
  } else if (!overwrite) {
    return std::unexpected(unicode::lossy_utf8(target.native()) + " already exists");
  } else {
    const std::filesystem::path fresh = folder / ("." + name + ".zarn-new");
    remove_all_quietly(fresh);
    if (auto r = ditto(source, fresh); !r) return std::unexpected(r.error());
    const std::filesystem::path old = folder / ("." + name + ".zarn-old");
    remove_all_quietly(old);
    std::error_code ec;
    rename(target, old, ec);
    if (ec) return std::unexpected("could not move the old copy aside: " + ec.message());
    rename(fresh, target, ec);
    if (ec) {
      std::error_code back;
      rename(old, target, back);
      return std::unexpected("could not put the new copy in place: " + ec.message());
    }
    remove_all_quietly(old);
  }
  (void)run(tool(kLsregister), {"-f", target.native()});
  return target;
}

BundleCheck verify_bundle(const std::filesystem::path& app) {
  BundleCheck c;
  auto cs = run(tool("/usr/bin/codesign"), {"--verify", "--deep", "--strict", "--verbose=2", app.native()});
  c.codesign_ok = cs && cs->success;
  auto sp = run(tool("/usr/sbin/spctl"), {"-a", "-vv", "--type", "execute", app.native()});
  c.spctl_ok = sp && sp->success;
  if (sp) c.spctl_output = text::trim_unicode(sp->output);
  return c;
}

std::expected<void, std::string> strip_quarantine(const std::filesystem::path& app) {
  auto r = run_plain(tool("/usr/bin/xattr"), {"-r", "-d", "com.apple.quarantine", app.native()});
  if (!r) return std::unexpected(r.error());
  if (r->success) return {};
  if (!has_quarantine(app)) return {};
  return std::unexpected(r->err);
}

bool has_quarantine(const std::filesystem::path& app) {
  auto r = run(tool("/usr/bin/xattr"), {"-p", "com.apple.quarantine", app.native()});
  return r && r->success;
}

}  // namespace install

std::optional<std::string> read_version(const std::filesystem::path& app) {
  std::ifstream in(app / "Contents" / "Info.plist", std::ios::binary);
  if (!in) return std::nullopt;
  std::string data;
  std::vector<char> buf(8192);
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    data.append(buf.data(), static_cast<std::size_t>(in.gcount()));
    if (in.eof()) break;
  }
  if (in.bad()) return std::nullopt;
  plist_t root = nullptr;
  if (data.empty() || data.size() >= 0xFFFFFFFFu) return std::nullopt;
  plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
  if (!root) return std::nullopt;
  std::unique_ptr<void, decltype(&plist_free)> guard(root, plist_free);
  if (plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
  plist_t v = plist_dict_get_item(root, "CFBundleShortVersionString");
  if (!v || plist_get_node_type(v) != PLIST_STRING) return std::nullopt;
  uint64_t len = 0;
  const char* p = plist_get_string_ptr(v, &len);
  return p ? std::string(p, static_cast<std::size_t>(len)) : std::string();
}
