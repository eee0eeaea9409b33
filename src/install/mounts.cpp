#include "install/mounts.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "install/place.hpp"
#include "strict_json/strict.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"

namespace install {
namespace {

constexpr std::uint64_t kMaxRecord = 65'536;

struct State {
  std::mutex mu;
  std::condition_variable idle;
  int in_flight = 0;                                  // attaches and detaches under way
  bool ending = false;                                // the process is ending: attach no more
  std::map<std::string, std::filesystem::path> mounted;  // mount point -> its record
};

// Never destroyed: the signal-watching thread may still use it while the process exits.
State& state() {
  static State& s = *new State;
  return s;
}

void write_record(const std::filesystem::path& record, const std::filesystem::path& image,
                  const std::optional<std::string>& mount_point) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["image"] = image.native();
  doc["mount_point"] = strict_json::or_null(mount_point);
  std::error_code ec;
  std::filesystem::create_directories(record.parent_path(), ec);
  // Best effort: without a record the install still works, it only cannot clean up after a kill.
  std::filesystem::path tmp = record;
  tmp += ".tmp";
  (void)platform::fs::replace_file(record, tmp,
                                   doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void remove_record(const std::filesystem::path& record) {
  std::error_code ec;
  std::filesystem::remove(record, ec);
}

bool present(const std::filesystem::path& p) {
  std::error_code ec;
  (void)std::filesystem::symlink_status(p, ec);
  return !ec;
}

}  // namespace

std::optional<std::string> recorded_mount_point(const std::filesystem::path& record) {
  const auto text = platform::fs::read_regular_file(record, kMaxRecord);
  if (!text) return std::nullopt;
  const auto doc = strict_json::parse_bounded(*text);
  if (!doc.is_object()) return std::nullopt;
  const auto it = doc.find("mount_point");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::expected<std::string, std::string> attach_recorded(const std::filesystem::path& image,
                                                        const std::filesystem::path& record) {
  // A mount left by an earlier run: only a volume folder, never anything else a record names.
  if (const auto stale = recorded_mount_point(record)) {
    const std::filesystem::path mp(*stale);
    const std::filesystem::path volumes(platform::mac_path("/Volumes"));
    if (mp.has_filename() && mp.parent_path() == volumes && mp.filename() != ".." && present(mp)) {
      bool ours = false;
      {
        std::lock_guard lock(state().mu);
        ours = state().mounted.contains(*stale);
      }
      if (!ours) detach(*stale);
    }
  }
  {
    std::unique_lock lock(state().mu);
    if (state().ending) return std::unexpected(std::string("the install was interrupted"));
    ++state().in_flight;
  }
  write_record(record, image, std::nullopt);
  auto mp = attach_dmg(image);
  std::lock_guard lock(state().mu);
  if (mp) {
    write_record(record, image, *mp);
    state().mounted[*mp] = record;
  } else {
    remove_record(record);
  }
  --state().in_flight;
  state().idle.notify_all();
  return mp;
}

void detach_recorded(const std::string& mount_point, const std::filesystem::path& record) {
  {
    std::lock_guard lock(state().mu);
    if (state().mounted.erase(mount_point) == 0) return;
    ++state().in_flight;
  }
  detach(mount_point);
  remove_record(record);
  std::lock_guard lock(state().mu);
  --state().in_flight;
  state().idle.notify_all();
}

void detach_all_before_exit() {
  std::map<std::string, std::filesystem::path> mounted;
  {
    std::unique_lock lock(state().mu);
    state().ending = true;
    state().idle.wait(lock, [] { return state().in_flight == 0; });
    mounted.swap(state().mounted);
  }
  for (const auto& [mount_point, record] : mounted) {
    detach(mount_point);
    remove_record(record);
  }
}

}  // namespace install
