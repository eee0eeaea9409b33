#include "install/place.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "install/digest.hpp"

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
#include "strict_json/strict.hpp"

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
constexpr std::string_view kNewMark = ".zarn-new";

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

// What was checked of an app from outside: its Info.plist's bytes, if any, and its members.
struct Checked {
  std::optional<std::string> info_plist;
  bundle::Members members;
};

// An app from an archive or a volume: a folder of folders, regular files and links, whose
// Info.plist lies inside it.
std::expected<Checked, std::string> check_source(const std::filesystem::path& app) {
  const std::string name = app.filename().native();
  const std::string shown = base::text::visible(name);
  if (!bundle::is_real_folder(app)) return std::unexpected(shown + " is not a folder");
  auto held = platform::fs::HeldFolder::open(app);
  if (!held) return std::unexpected(shown + " is not a folder");
  auto own = check_bundle_at(held->fd(), name);
  if (!own) return std::unexpected(own.error());
  auto surveyed = bundle::survey(app, 1);
  if (!surveyed) return std::unexpected(surveyed.error());
  if (surveyed->special)
    return std::unexpected("the app holds a device, FIFO or socket: " + shown + "/" +
                           base::text::visible(surveyed->special->native()));
  auto members = bundle::members_at(held->fd());
  if (!members) return std::unexpected(shown + "/" + members.error());
  return Checked{std::move(*own), std::move(*members)};
}

std::string replaced_sentence(const std::filesystem::path& fresh) {
  return base::text::visible(fresh.native()) + " is no longer the copy that was made — nothing was installed";
}

// The copy in the held folder, before it takes the name: still the folder made for it, settled
// as this user's, and held to the source's rules again.
std::expected<void, std::string> check_copy(const platform::fs::HeldFolder& copy, const std::filesystem::path& fresh,
                                            const std::string& name, const Checked& checked, const Accept& accept) {
  if (!copy.at(fresh)) return std::unexpected(replaced_sentence(fresh));
  // The copy is this user's, without set-id bits or write for others, before it takes the name.
  if (auto settled = bundle::settle(copy.fd(), base::text::visible(name)); !settled)
    return std::unexpected("could not settle the copy's owner and permissions: " + settled.error());
  auto own = check_bundle_at(copy.fd(), name);
  if (!own) return std::unexpected(own.error());
  if (*own != checked.info_plist)
    return std::unexpected("the copy of " + base::text::visible(name) +
                           " is not the app that was checked — refusing to install it");
  // Every member of the source, as it was checked: a copy cut short or made from a source
  // changed meanwhile never takes the name.
  auto members = bundle::members_at(copy.fd());
  if (!members)
    return std::unexpected("could not read the copy of " + base::text::visible(name) + ": " + members.error());
  if (auto differs = bundle::first_difference(checked.members, *members))
    return std::unexpected("the copy of " + base::text::visible(name) + " is incomplete (" + *differs +
                           ") — nothing was installed");
  if (accept) return accept(*own);
  return {};
}

std::filesystem::path set_aside_name(const std::filesystem::path& folder, const std::string& name) {
  return folder / ("." + name + std::string(kOldMark));
}

std::string fresh_name(const std::string& name) { return "." + name + std::string(kNewMark); }

// Records of the hidden copies a placement makes, one file "hidden-<pid>.<n>.rec" each in the
// data folder, locked by their process for as long as it lives: {"folder", "app", "copies":
// [{"name", "dev", "ino"}]}. A copy without an identity is a folder about to be made, which
// only an empty folder at its name answers to.
constexpr std::string_view kHiddenPrefix = "hidden-";
constexpr std::string_view kHiddenSuffix = ".rec";
constexpr std::uint64_t kMaxHiddenRecord = 65'536;

struct HiddenCopy {
  std::string name;
  std::optional<platform::fs::Identity> identity;
};

struct HiddenRecord {
  std::string folder;
  std::string app;
  std::vector<HiddenCopy> copies;
};

std::string hidden_text(const std::filesystem::path& folder, const std::string& app,
                        const std::vector<HiddenCopy>& copies) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["folder"] = folder.native();
  doc["app"] = app;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& c : copies) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["name"] = c.name;
    if (c.identity) {
      item["dev"] = static_cast<std::uint64_t>(c.identity->dev);
      item["ino"] = static_cast<std::uint64_t>(c.identity->ino);
    }
    list.push_back(std::move(item));
  }
  doc["copies"] = std::move(list);
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// A record of this launcher for an app name that is one plain name, and copies at its own two
// hidden names only.
std::optional<HiddenRecord> parse_hidden(const std::expected<std::string, std::string>& text) {
  if (!text) return std::nullopt;
  const auto doc = strict_json::parse_bounded(*text);
  if (!doc.is_object()) return std::nullopt;
  const auto folder = doc.find("folder");
  const auto app = doc.find("app");
  const auto copies = doc.find("copies");
  if (folder == doc.end() || !folder->is_string() || app == doc.end() || !app->is_string() || copies == doc.end() ||
      !copies->is_array())
    return std::nullopt;
  HiddenRecord r{folder->get<std::string>(), app->get<std::string>(), {}};
  if (r.app.empty() || r.app == "." || r.app == ".." || r.app.find('/') != std::string::npos) return std::nullopt;
  for (const auto& item : *copies) {
    if (!item.is_object()) return std::nullopt;
    const auto name = item.find("name");
    if (name == item.end() || !name->is_string()) return std::nullopt;
    HiddenCopy c{name->get<std::string>(), std::nullopt};
    if (c.name != fresh_name(r.app) && c.name != "." + r.app + std::string(kOldMark)) return std::nullopt;
    const auto dev = item.find("dev");
    const auto ino = item.find("ino");
    if (dev != item.end() || ino != item.end()) {
      if (dev == item.end() || ino == item.end() || !dev->is_number_unsigned() || !ino->is_number_unsigned())
        return std::nullopt;
      c.identity = platform::fs::Identity{static_cast<dev_t>(dev->get<std::uint64_t>()),
                                          static_cast<ino_t>(ino->get<std::uint64_t>())};
    }
    r.copies.push_back(std::move(c));
  }
  return r;
}

// The records of one placement, removed when it ends.
class HiddenRecords {
 public:
  HiddenRecords(std::filesystem::path folder, std::string app) : folder_(std::move(folder)), app_(std::move(app)) {}
  // A new record of the copies; the operating system's error text when it cannot be written.
  std::expected<std::size_t, std::string> add(const std::vector<HiddenCopy>& copies) {
    static std::atomic<unsigned> counter{0};
    const std::filesystem::path records = platform::cache_dir();
    std::error_code ec;
    std::filesystem::create_directories(records, ec);
    std::string error;
    for (int attempt = 0; attempt < 16; ++attempt) {
      const std::string name = std::string(kHiddenPrefix) + std::to_string(::getpid()) + "." +
                               std::to_string(counter.fetch_add(1)) + std::string(kHiddenSuffix);
      auto rec = platform::fs::OwnedRecord::create(records / name, hidden_text(folder_, app_, copies));
      if (rec) {
        held_.emplace_back(std::move(*rec));
        return held_.size() - 1;
      }
      error = rec.error();
      if (!std::filesystem::exists(std::filesystem::symlink_status(records / name, ec))) break;
    }
    return std::unexpected(error);
  }
  void remove(std::size_t index) {
    if (held_[index]) held_[index]->remove();
    held_[index].reset();
  }
  ~HiddenRecords() {
    for (auto& r : held_)
      if (r) r->remove();
  }
  HiddenRecords(const HiddenRecords&) = delete;
  HiddenRecords& operator=(const HiddenRecords&) = delete;

 private:
  std::filesystem::path folder_;
  std::string app_;
  std::vector<std::optional<platform::fs::OwnedRecord>> held_;
};

bool present_at(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// What a record of a placement that is gone names, while its placement lock is held: each copy
// by its identity, a copy set aside put back instead where its app is missing.
void clear_record(int dir, const std::filesystem::path& folder, const HiddenRecord& rec) {
  const std::string aside = "." + rec.app + std::string(kOldMark);
  for (const auto& c : rec.copies) {
    if (c.name == aside && c.identity && !present_at(dir, rec.app) &&
        platform::fs::folder_identity(folder / c.name) == c.identity) {
      (void)platform::fs::put_back(dir, c.name, folder / rec.app);
      continue;
    }
    (void)platform::fs::remove_folder_at(dir, c.name, c.identity);
  }
}

// The records of this account's placements that are gone, in the folder (of `app` alone, when
// given): each handed to `clear` with its record, which is removed when `clear` returns true.
void each_abandoned_record(const std::filesystem::path& folder, const std::optional<std::string>& app,
                           const std::function<bool(const HiddenRecord&)>& clear) {
  const std::filesystem::path records = platform::cache_dir();
  platform::fs::sweep_abandoned(records, kHiddenPrefix);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(records, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!name.starts_with(kHiddenPrefix) || !name.ends_with(kHiddenSuffix)) continue;
    auto taken = platform::fs::OwnedRecord::take_abandoned(it->path());
    if (!taken) continue;
    const auto rec = parse_hidden(taken->read(kMaxHiddenRecord));
    if (!rec) {
      taken->remove();  // names nothing this launcher acts on
      continue;
    }
    if (rec->folder != folder.native() || (app && rec->app != *app)) continue;
    if (clear(*rec)) taken->remove();
  }
}

platform::fs::FileLock::Options placement_options(const std::function<void()>& waiting = {}) {
  platform::fs::FileLock::Options o;
  o.waiting = waiting;
  o.mode = 0644;   // other accounts that write the folder lock it too
  o.clear_folders = false;  // a folder at its name is nobody's lock, and stays
  return o;
}

}  // namespace

std::filesystem::path placement_lock(const std::filesystem::path& folder, const std::string& name) {
  return folder / (".zarn-place-" + sha256_hex(name) + ".lock");
}

void clear_recorded_copies(const std::filesystem::path& folder) {
  platform::fs::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return;
  each_abandoned_record(folder, std::nullopt, [&](const HiddenRecord& rec) {
    // A live placement of the name, of any account, keeps its copies: the record waits.
    auto placing = platform::fs::FileLock::try_acquire(placement_lock(folder, rec.app), placement_options());
    if (!placing || !*placing) return false;
    clear_record(dir.get(), folder, rec);
    (*placing)->remove();
    return true;
  });
}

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
                                                           const Accept& accept, const std::function<void()>& waiting) {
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

  // One placement of a name at a time across processes and accounts: the hidden names are
  // shared, and a copy set aside must not be put back while another run is between its two
  // renames. The lock lies beside the hidden names, where every launcher that writes the folder
  // sees it.
  auto placing = platform::fs::FileLock::acquire(placement_lock(folder, name), placement_options(waiting));
  if (!placing)
    return std::unexpected("could not take the placement lock of " + base::text::visible(name) + ": " +
                           placing.error() + " — nothing was installed");
  struct Unlock {
    platform::fs::FileLock& lock;
    ~Unlock() { lock.remove(); }
  } unlock{*placing};
  restore_set_aside(folder, name);
  // What placements of this account that are gone left at the hidden names, by their records;
  // anything else there is left alone.
  if (platform::fs::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)); dir) {
    each_abandoned_record(folder, name, [&](const HiddenRecord& rec) {
      clear_record(dir.get(), folder, rec);
      return true;
    });
  }
  const bool installed = metadata_readable(target);
  if (installed && vet) {
    if (auto vetted = vet(target); !vetted) return std::unexpected(vetted.error());
  }
  if (installed && !overwrite) return std::unexpected(base::text::visible(target.native()) + " already exists");
  // Recorded before it is made, so that a kill at any point leaves a record of what it left.
  HiddenRecords records(folder, name);
  const auto record = [&](const std::vector<HiddenCopy>& copies) -> std::expected<std::size_t, std::string> {
    auto added = records.add(copies);
    if (!added)
      return std::unexpected("could not record the copy " + base::text::visible(fresh.native()) + ": " +
                             added.error() + " — nothing was installed");
    return added;
  };
  auto pending = record({{fresh_name(name), std::nullopt}});
  if (!pending) return std::unexpected(pending.error());
  if (present(fresh))
    return std::unexpected(base::text::visible(fresh.native()) +
                           " is in the way and no install of this launcher left it there — nothing was installed");
  auto copy = platform::fs::HeldFolder::make(fresh);
  if (!copy)
    return std::unexpected("could not make the folder for the copy " + base::text::visible(fresh.native()) + ": " +
                           copy.error());
  if (auto made = record({{fresh_name(name), copy->identity()}}); !made) {
    copy->remove(fresh);
    return std::unexpected(made.error());
  }
  records.remove(*pending);
  // A copy that fails or is refused goes at once, and the room it took with it.
  if (auto r = ditto(source, *copy); !r) {
    copy->remove(fresh);
    return std::unexpected(r.error());
  }
  if (auto refused = check_copy(*copy, fresh, name, *checked, accept); !refused) {
    copy->remove(fresh);
    return std::unexpected(refused.error());
  }
  // The installed app comes to the hidden names by the swap: a kill before it is removed leaves
  // it recorded there.
  if (installed) {
    const auto old_copy = platform::fs::folder_identity(target);
    if (old_copy) {
      if (auto noted = record({{fresh_name(name), old_copy}, {"." + name + std::string(kOldMark), old_copy}});
          !noted) {
        copy->remove(fresh);
        return std::unexpected(noted.error());
      }
    }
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
