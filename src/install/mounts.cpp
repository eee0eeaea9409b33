#include "install/mounts.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "install/place.hpp"
#include "install/run.hpp"
#include "bundle/plist.hpp"
#include "strict_json/strict.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace install {
namespace {

constexpr std::uint64_t kMaxRecord = 65'536;
constexpr std::string_view kRecordPrefix = "mount-";
constexpr std::string_view kRecordSuffix = ".json";

struct State {
  std::mutex mu;
  std::condition_variable idle;
  int in_flight = 0;   // attaches and detaches under way
  bool ending = false;  // the process is ending: attach no more
  unsigned next_record = 0;
  // mount point -> its record (none when it could not be written)
  std::map<std::string, std::optional<platform::fs::OwnedRecord>> mounted;
};

// Never destroyed: the signal-watching thread may still use it while the process exits.
State& state() {
  static State& s = *new State;
  return s;
}

std::string record_text(const std::filesystem::path& image, const std::optional<std::string>& mount_point) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["image"] = image.native();
  doc["mount_point"] = strict_json::or_null(mount_point);
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// A new record of this process, locked from the start. Best effort: without one the install
// still works, it only cannot be cleaned up after a kill.
std::optional<platform::fs::OwnedRecord> new_record(const std::filesystem::path& records,
                                                    const std::filesystem::path& image,
                                                    const std::optional<std::string>& mount_point) {
  (void)platform::make_own_folder(records);
  std::error_code ec;
  for (int attempt = 0; attempt < 16; ++attempt) {
    unsigned n = 0;
    {
      std::lock_guard lock(state().mu);
      n = state().next_record++;
    }
    const std::string name = std::string(kRecordPrefix) + image.filename().native() + "." +
                             std::to_string(::getpid()) + "." + std::to_string(n) + std::string(kRecordSuffix);
    auto rec = platform::fs::OwnedRecord::create(records / name, record_text(image, mount_point));
    if (rec) return std::move(*rec);
    if (std::filesystem::exists(records / name, ec)) continue;  // left by a process of the same id
    return std::nullopt;
  }
  return std::nullopt;
}

bool ending() {
  std::lock_guard lock(state().mu);
  return state().ending;
}

bool present(const std::string& p) {
  std::error_code ec;
  (void)std::filesystem::symlink_status(p, ec);
  return !ec;
}

struct Record {
  std::optional<std::string> image;
  std::optional<std::string> mount_point;  // absent: cut short during the attach
};

std::optional<Record> parse_record(const std::expected<std::string, std::string>& text) {
  if (!text) return std::nullopt;
  const auto doc = strict_json::parse_bounded(*text);
  if (!doc.is_object()) return std::nullopt;
  Record r;
  if (const auto it = doc.find("image"); it != doc.end() && it->is_string()) r.image = it->get<std::string>();
  if (const auto it = doc.find("mount_point"); it != doc.end() && it->is_string())
    r.mount_point = it->get<std::string>();
  return r;
}

std::vector<std::string> attached_from(const std::filesystem::path& image) {
  auto r = run_plain(platform::mac_path("/usr/bin/hdiutil"), {"info", "-plist"});
  if (!r || !r->success) return {};
  return mount_points_of_image(r->raw_out, image);
}

// Detaches what the records of processes that are gone left attached from `image` (without
// one, from any image in the download folder, as hdiutil lists it). Runs while no other
// attach is under way, so every live attach has its mount point recorded.
void clear_abandoned(const std::optional<std::filesystem::path>& image, const std::filesystem::path& records) {
  std::set<std::string> live;  // mount points that live records claim
  std::vector<std::pair<platform::fs::OwnedRecord, Record>> abandoned;
  platform::fs::sweep_abandoned(records, kRecordPrefix);
  std::error_code ec;
  std::filesystem::directory_iterator it(records, ec);
  if (ec) return;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().native();
    if (!name.starts_with(kRecordPrefix) || !name.ends_with(kRecordSuffix)) continue;
    if (auto taken = platform::fs::OwnedRecord::take_abandoned(it->path())) {
      if (auto rec = parse_record(taken->read(kMaxRecord))) abandoned.emplace_back(std::move(*taken), std::move(*rec));
    } else if (auto rec = parse_record(platform::fs::read_own(it->path(), kMaxRecord));
               rec && rec->mount_point) {
      live.insert(*rec->mount_point);
    }
  }
  const auto detach_unclaimed = [&](const std::string& mp) {
    if (ordinary_volume(mp) && !live.contains(mp) && present(mp)) detach(mp);
  };
  std::optional<std::vector<std::string>> from_image;
  std::map<std::string, std::vector<std::string>> attached;  // by image, asked once each
  for (auto& [record, rec] : abandoned) {
    if (!image) {
      // Any image of the download folder, and only what hdiutil says is attached from it.
      if (rec.mount_point && !present(*rec.mount_point)) {
        record.remove();
        continue;
      }
      if (!rec.image || std::filesystem::path(*rec.image).parent_path() != platform::download_dir()) continue;
      auto found = attached.find(*rec.image);
      if (found == attached.end()) found = attached.emplace(*rec.image, attached_from(*rec.image)).first;
      if (rec.mount_point) {
        if (std::ranges::find(found->second, *rec.mount_point) == found->second.end()) continue;
        detach_unclaimed(*rec.mount_point);
      } else {
        for (const auto& mp : found->second) detach_unclaimed(mp);
      }
      record.remove();
      continue;
    }
    if (rec.image != image->native()) {
      // Another image's record: dropped only when what it names is gone.
      if (rec.mount_point && !present(*rec.mount_point)) record.remove();
      continue;
    }
    if (rec.mount_point) {
      detach_unclaimed(*rec.mount_point);
    } else {
      if (!from_image) from_image = attached_from(*image);
      for (const auto& mp : *from_image) detach_unclaimed(mp);
    }
    record.remove();
  }
}

}  // namespace

bool ordinary_volume(std::string_view mount_point) {
  const std::string volumes = platform::mac_path("/Volumes") + "/";
  if (!mount_point.starts_with(volumes)) return false;
  const std::string_view name = mount_point.substr(volumes.size());
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

std::vector<std::string> mount_points_of_image(std::string_view output, const std::filesystem::path& image) {
  std::vector<std::string> out;
  const auto root = bundle::read_plist(output);
  const bundle::PlistValue* images = root ? root->find("images") : nullptr;
  if (!images || images->kind != bundle::PlistValue::Kind::array) return out;
  for (const auto& img : images->items) {
    if (img.string_at("image-path") != image.native()) continue;
    for (auto& mp : entity_mount_points(img)) out.push_back(std::move(mp));
  }
  return out;
}

std::expected<std::string, std::string> attach_recorded(const std::filesystem::path& image,
                                                        const std::filesystem::path& records) {
  // One attach at a time across processes, from the clean-up until the mount point is recorded.
  auto attaching = platform::fs::FileLock::acquire(records / "mounts.lock");
  if (attaching) clear_abandoned(image, records);
  {
    std::unique_lock lock(state().mu);
    if (state().ending) return std::unexpected(std::string("the install was interrupted"));
    ++state().in_flight;
  }
  auto record = new_record(records, image, std::nullopt);
  auto mp = attach_dmg(image);
  if (record && !mp && ending()) {
    // Cut short by the end of the process, perhaps once attached: the record stays, released,
    // for a later clean-up to find what the image left attached.
    record.reset();
  }
  if (record) {
    // The mount point goes into a second record before the first goes: a kill in between
    // leaves two records of a process that is gone, which a later run clears alike.
    if (mp) {
      if (auto named = new_record(records, image, *mp)) {
        record->remove();
        record.reset();
        record.emplace(std::move(*named));
      }
    } else {
      record->remove();
    }
  }
  std::lock_guard lock(state().mu);
  if (mp) {
    state().mounted.emplace(*mp, std::move(record));
  }
  --state().in_flight;
  state().idle.notify_all();
  return mp;
}

void detach_recorded(const std::string& mount_point) {
  std::optional<platform::fs::OwnedRecord> record;
  {
    std::lock_guard lock(state().mu);
    // While the process ends, detach_all_before_exit detaches it.
    if (state().ending) return;
    auto node = state().mounted.extract(mount_point);
    if (node.empty()) return;
    if (node.mapped()) record.emplace(std::move(*node.mapped()));
    ++state().in_flight;
  }
  detach(mount_point);
  std::lock_guard lock(state().mu);
  if (state().ending && present(mount_point)) {
    // The detach was cut short by the end of the process, which detaches it instead.
    state().mounted.emplace(mount_point, std::move(record));
  } else if (record) {
    record->remove();
  }
  --state().in_flight;
  state().idle.notify_all();
}

void end_attaching() {
  std::lock_guard lock(state().mu);
  state().ending = true;
}

void clear_abandoned_mounts(const std::filesystem::path& records) {
  auto attaching = platform::fs::FileLock::acquire(records / "mounts.lock");
  if (attaching) clear_abandoned(std::nullopt, records);
}

void detach_all_before_exit(std::chrono::steady_clock::time_point deadline) {
  std::map<std::string, std::optional<platform::fs::OwnedRecord>> mounted;
  {
    std::unique_lock lock(state().mu);
    state().ending = true;
    state().idle.wait_until(lock, deadline, [] { return state().in_flight == 0; });
    mounted.swap(state().mounted);
  }
  platform::process::end_programs_at(deadline);
  for (auto& [mount_point, record] : mounted) {
    if (std::chrono::steady_clock::now() < deadline) detach(mount_point);
    // Still attached: the record stays for the next run, released as the process ends.
    if (record && !present(mount_point)) record->remove();
  }
}

}  // namespace install
