#include "install/place.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>


#include "install/run.hpp"
#include "base/saturating.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "bundle/info_plist.hpp"
#include "bundle/plist.hpp"
#include "bundle/tree.hpp"
#include "platform/archive.hpp"
#include "platform/fs_tree.hpp"
#include "platform/paths.hpp"
#include "platform/volume.hpp"

namespace install {
namespace {

constexpr const char* kLsregister =
    "/System/Library/Frameworks/CoreServices.framework/Frameworks/LaunchServices.framework/"
    "Support/lsregister";

std::string tool(std::string_view macos_path) { return platform::mac_path(macos_path); }

bool present(const std::filesystem::path& p) {
  std::error_code ec;
  (void)std::filesystem::symlink_status(p, ec);
  return !ec;
}

bool metadata_readable(const std::filesystem::path& p) {
  std::error_code ec;
  (void)std::filesystem::status(p, ec);
  return !ec;
}

void remove_all_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove_all(p, ec);
}


}  // namespace

std::expected<void, std::string> ditto(const std::filesystem::path& source, const platform::fs::HeldFolder& destination) {
  // Into the held folder as the tool's working folder: whatever comes to stand at its name
  // meanwhile, the copy lands in the folder made for it.
  std::error_code ec;
  const std::filesystem::path from = std::filesystem::absolute(source, ec);
  auto r = run_plain(tool("/usr/bin/ditto"), {ec ? source.native() : from.native(), "."}, destination.fd());
  if (!r) return std::unexpected(r.error());
  if (!r->success) return std::unexpected("ditto failed: " + base::text::visible(r->err, base::text::Layout::kept));
  return {};
}

std::vector<std::filesystem::path> apps_in(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> apps;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return apps;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return {};
    const std::string name = it->path().filename().native();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) continue;
    // Only a folder is an app: a link or a file of that name is passed over.
    if (name.substr(dot + 1) == "app" && bundle::is_real_folder(folder / name)) apps.push_back(folder / name);
  }
  // One order whatever the listing's.
  std::sort(apps.begin(), apps.end(),
            [](const std::filesystem::path& a, const std::filesystem::path& b) { return a.native() < b.native(); });
  return apps;
}

std::optional<std::filesystem::path> find_app_in(const std::filesystem::path& folder) {
  auto apps = apps_in(folder);
  if (apps.empty()) return std::nullopt;
  return std::move(apps.front());
}

std::expected<std::filesystem::path, std::string> extract_tar_gz(const std::filesystem::path& archive,
                                                                 const std::filesystem::path& folder,
                                                                 const std::optional<std::filesystem::path>& copy_to) {
  remove_all_quietly(folder);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());
  platform::archive::Bounds bounds;
  if (copy_to) {
    const auto here = platform::volume::device_of(folder);
    bounds.copy_alongside = here && here == platform::volume::device_of(*copy_to);
  }
  auto unpacked = platform::archive::unpack_tar_gz(archive, folder, bounds);
  if (!unpacked) {
    using platform::archive::Refusal;
    const Refusal& r = unpacked.error();
    // A folder that fills the disk, or holds what the archive should not, serves no later run.
    if (r.kind == Refusal::too_large || r.kind == Refusal::no_room || r.kind == Refusal::no_inodes ||
        r.kind == Refusal::special)
      remove_all_quietly(folder);
    const std::string and_copy = bounds.copy_alongside ? " and copy its app" : "";
    switch (r.kind) {
      case Refusal::too_large:
        return std::unexpected("the archive unpacks to more than " + std::to_string(bounds.ratio) + " times its size");
      case Refusal::no_room:
        return std::unexpected("not enough free space to unpack the archive" + and_copy);
      case Refusal::no_inodes:
        return std::unexpected("not enough free inodes to unpack the archive" + and_copy);
      case Refusal::special:
        return std::unexpected("the archive holds a device, FIFO or socket: " + r.member);
      default:
        return std::unexpected("tar failed: " + r.text);
    }
  }
  auto app = find_app_in(folder);
  if (!app) return std::unexpected(std::string("no .app inside the archive"));
  return *app;
}

std::expected<void, std::string> check_room(const std::filesystem::path& app, const std::filesystem::path& folder,
                                            std::optional<Packed> packed, const platform::archive::Bounds& bounds) {
  const auto room = platform::volume::room_of(folder);
  auto held = bundle::survey(app, room ? room->block : 4096);
  if (!held) return std::unexpected(held.error());
  if (packed) {
    const std::uint64_t ratio_bytes = base::saturating_times(packed->bytes, bounds.ratio);
    if (held->bytes > bounds.floor && held->bytes > ratio_bytes)
      return std::unexpected(packed->kind == Packed::disk_image
                                 ? "the disk image's app is more than " + std::to_string(bounds.ratio) +
                                       " times the image's size"
                                 : "the archive's app is more than " + std::to_string(bounds.ratio) +
                                       " times the archive's size");
  }
  if (!room) return {};
  if (room->free_bytes < base::saturating_add(held->bytes, bounds.reserve))
    return std::unexpected(std::string("not enough free space to copy the app"));
  if (room->free_inodes && *room->free_inodes < base::saturating_add(held->members, room->inode_reserve))
    return std::unexpected(std::string("not enough free inodes to copy the app"));
  return {};
}

std::vector<std::string> entity_mount_points(const bundle::PlistValue& image) {
  std::vector<std::string> out;
  const bundle::PlistValue* entities = image.find("system-entities");
  if (!entities || entities->kind != bundle::PlistValue::Kind::array) return out;
  for (const auto& e : entities->items) {
    if (auto mp = e.string_at("mount-point")) out.push_back(std::move(*mp));
  }
  return out;
}

std::optional<std::string> mount_point_from_plist(std::string_view output) {
  const auto root = bundle::read_plist(output);
  if (!root) return std::nullopt;
  const auto points = entity_mount_points(*root);
  if (points.empty()) return std::nullopt;
  return base::unicode::lossy_utf8(points.front());
}

std::expected<std::string, std::string> attach_dmg(const std::filesystem::path& image) {
  auto r = run_plain(tool("/usr/bin/hdiutil"),
                     {"attach", "-nobrowse", "-readonly", "-noverify", "-plist", image.native()});
  if (!r) return std::unexpected(r.error());
  if (!r->success)
    return std::unexpected("hdiutil attach failed: " + base::text::visible(r->err, base::text::Layout::kept));
  // The raw bytes: a binary property list is not text.
  auto mp = mount_point_from_plist(r->raw_out);
  if (!mp) return std::unexpected(std::string("no mount point in hdiutil output"));
  return *mp;
}

void detach(const std::string& mount_point) {
  (void)run(tool("/usr/bin/hdiutil"), {"detach", mount_point});
  if (metadata_readable(mount_point)) (void)run(tool("/usr/bin/hdiutil"), {"detach", "-force", mount_point});
}

Moves system_moves() { return platform::fs::system_moves(); }

namespace {
constexpr std::string_view kOldMark = ".zarn-old";

// What an app from outside is held to, and its copy again before it takes the app's name: its
// own Info.plist (neither it nor Contents a link), and an executable that is no link out of
// the bundle. The bundle is the folder open on `app`; gives its Info.plist's bytes, if any.
std::expected<std::optional<std::string>, std::string> check_bundle_at(int app, const std::string& name) {
  const std::string shown = base::text::visible(name);
  auto own = bundle::own_info_plist_bytes_at(app, shown);
  if (!own) return std::unexpected(own.error() + " — refusing to install it");
  const std::string exe = bundle::executable_path(*own, name);
  if (bundle::resolve_inside(app, exe) == bundle::Inside::out)
    return std::unexpected(shown + "/" + base::text::visible(exe) + " is a link out of the app — refusing to install it");
  return own;
}

// An app from an archive or a volume: a folder of folders, regular files and links, whose
// Info.plist lies inside it.
std::expected<std::optional<std::string>, std::string> check_source(const std::filesystem::path& app) {
  const std::string name = app.filename().native();
  const std::string shown = base::text::visible(name);
  if (!bundle::is_real_folder(app)) return std::unexpected(shown + " is not a folder");
  auto held = platform::fs::HeldFolder::open(app);
  if (!held) return std::unexpected(shown + " is not a folder");
  auto own = check_bundle_at(held->fd(), name);
  if (!own) return own;
  auto surveyed = bundle::survey(app, 1);
  if (!surveyed) return std::unexpected(surveyed.error());
  if (surveyed->special)
    return std::unexpected("the app holds a device, FIFO or socket: " + shown + "/" +
                           base::text::visible(surveyed->special->native()));
  return own;
}

std::string replaced_sentence(const std::filesystem::path& fresh) {
  return base::text::visible(fresh.native()) + " is no longer the copy that was made — nothing was installed";
}

// The copy in the held folder, before it takes the name: still the folder made for it, settled
// as this user's, and held to the source's rules again.
std::expected<void, std::string> check_copy(const platform::fs::HeldFolder& copy, const std::filesystem::path& fresh,
                                            const std::string& name, const std::optional<std::string>& checked,
                                            const Accept& accept) {
  if (!copy.at(fresh)) return std::unexpected(replaced_sentence(fresh));
  // The copy is this user's, without set-id bits or write for others, before it takes the name.
  if (auto settled = bundle::settle(copy.fd(), base::text::visible(name)); !settled)
    return std::unexpected("could not settle the copy's owner and permissions: " + settled.error());
  auto own = check_bundle_at(copy.fd(), name);
  if (!own) return std::unexpected(own.error());
  if (*own != checked)
    return std::unexpected("the copy of " + base::text::visible(name) +
                           " is not the app that was checked — refusing to install it");
  if (accept) return accept(*own);
  return {};
}

std::filesystem::path set_aside_name(const std::filesystem::path& folder, const std::string& name) {
  return folder / ("." + name + std::string(kOldMark));
}
}  // namespace

void restore_set_aside(const std::filesystem::path& folder, const std::string& name) {
  const std::filesystem::path target = folder / name;
  if (present(target)) return;
  // Only a real folder: a link or a file planted there is removed, never followed. A failure
  // keeps the folder aside, and so never removed.
  (void)platform::fs::put_back(AT_FDCWD, set_aside_name(folder, name), target);
}

std::expected<std::filesystem::path, std::string> copy_app(const std::filesystem::path& source,
                                                           const std::filesystem::path& folder,
                                                           bool overwrite) {
  return copy_app(source, folder, overwrite, system_moves());
}

// The real name always holds a complete copy: the new copy is made in a folder of its own
// under a hidden name, checked there and then swapped in (or, with nothing installed, renamed
// in), so a run cut short at any point leaves the old or the new app, and the next run clears
// the hidden names first.
std::expected<std::filesystem::path, std::string> copy_app(const std::filesystem::path& source,
                                                           const std::filesystem::path& folder,
                                                           bool overwrite, const Moves& moves, const Vet& vet,
                                                           const Accept& accept) {
  std::filesystem::path src = source;
  if (!src.has_filename()) src = src.parent_path();
  const std::string name = src.filename().native();
  if (name.empty() || name == "." || name == "..") return std::unexpected(std::string("source has no name"));
  const std::filesystem::path target = folder / name;
  const std::filesystem::path fresh = folder / ("." + name + ".zarn-new");
  const std::filesystem::path old = set_aside_name(folder, name);
  // What comes from outside is looked at before anything in the folder is touched.
  auto checked = check_source(src);
  if (!checked) return std::unexpected(checked.error());

  // One placement of a name at a time across processes: the hidden names are shared, and a
  // copy set aside must not be put back while another run is between its two renames.
  std::optional<platform::fs::FileLock> placing;
  if (auto held = platform::fs::FileLock::acquire(platform::cache_dir() / ("place-" + name + ".lock")))
    placing.emplace(std::move(*held));
  restore_set_aside(folder, name);
  const bool installed = metadata_readable(target);
  if (installed && vet) {
    if (auto vetted = vet(target); !vetted) return std::unexpected(vetted.error());
  }
  if (installed && !overwrite) return std::unexpected(base::text::visible(target.native()) + " already exists");
  platform::fs::remove_tree(fresh);
  // The copy set aside goes only while the name holds a complete one.
  if (installed) platform::fs::remove_tree(old);
  auto copy = platform::fs::HeldFolder::make(fresh);
  if (!copy)
    return std::unexpected("could not make the folder for the copy " + base::text::visible(fresh.native()) + ": " +
                           copy.error());
  // A copy that fails or is refused goes at once, and the room it took with it.
  if (auto r = ditto(source, *copy); !r) {
    copy->remove(fresh);
    return std::unexpected(r.error());
  }
  if (auto refused = check_copy(*copy, fresh, name, *checked, accept); !refused) {
    copy->remove(fresh);
    return std::unexpected(refused.error());
  }

  const auto failed = [&](const platform::fs::SwapFailure& f) -> std::unexpected<std::string> {
    switch (f.step) {
      case platform::fs::SwapFailure::aside:
        return std::unexpected("could not move the old copy aside: " + f.error.message());
      case platform::fs::SwapFailure::replaced:
        copy->remove(fresh);
        return std::unexpected(replaced_sentence(fresh));
      default:
        return std::unexpected("could not put the new copy in place: " + f.error.message());
    }
  };
  if (!installed) {
    if (auto placed = platform::fs::place_held(target, fresh, moves, *copy); !placed) return failed(placed.error());
    platform::fs::remove_tree(old);
  } else {
    // One atomic step where the file system has it: afterwards the hidden name holds the old
    // copy. Where refused, the installed app goes aside and the new copy onto its name.
    auto swapped = platform::fs::swap_held(target, fresh, old, moves, *copy);
    if (!swapped) return failed(swapped.error());
    platform::fs::remove_tree(*swapped);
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
  if (sp) c.spctl_output = base::text::trim_unicode(sp->output);
  return c;
}

std::expected<void, std::string> strip_quarantine(const std::filesystem::path& app) {
  auto r = run_plain(tool("/usr/bin/xattr"), {"-r", "-d", "com.apple.quarantine", app.native()});
  if (!r) return std::unexpected(r.error());
  if (r->success) return {};
  if (!has_quarantine(app)) return {};
  return std::unexpected(base::text::visible(r->err, base::text::Layout::kept));
}

bool has_quarantine(const std::filesystem::path& app) {
  auto r = run(tool("/usr/bin/xattr"), {"-p", "com.apple.quarantine", app.native()});
  return r && r->success;
}

}  // namespace install
