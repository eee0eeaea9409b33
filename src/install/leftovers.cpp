#include "install/leftovers.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "install/digest.hpp"
#include "install/mounts.hpp"
#include "install/place.hpp"
#include "platform/fs.hpp"
#include "platform/fs_tree.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "strict_json/strict.hpp"

namespace install {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRecordPrefix = "partial-";
constexpr std::string_view kRecordSuffix = ".rec";
constexpr std::uint64_t kMaxName = 4096;

// How long the end of the process gives its programs to go, its installs to return, and all
// of it, detaching the disk images included (at least kDetachTime of it for the detaching).
constexpr auto kChildGrace = 400ms;
constexpr auto kInstallWait = 700ms;
constexpr auto kExitTime = 1800ms;
constexpr auto kDetachTime = 300ms;

struct State {
  std::mutex mu;
  std::condition_variable returned;
  std::atomic<bool> ending{false};
  int installs = 0;
  std::uint64_t next = 0;
  struct Held {
    std::filesystem::path path;
    std::optional<platform::fs::OwnedRecord> record;
  };
  std::map<std::uint64_t, Held> held;  // what Partials hold
};

// Never destroyed: install threads may still use it while the process exits.
State& state() {
  static State& s = *new State;
  return s;
}

void remove_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove_all(p, ec);
}


std::string record_name(std::uint64_t id) {
  return std::string(kRecordPrefix) + std::to_string(::getpid()) + "." + std::to_string(id) +
         std::string(kRecordSuffix);
}

// What the Partials hold, and their records: the process is ending.
void remove_held() {
  std::lock_guard lock(state().mu);
  for (auto& [id, held] : state().held) {
    remove_quietly(held.path);
    if (held.record) held.record->remove();
    held.record.reset();
  }
}

struct PartialRecord {
  std::string name;                 // in the download folder
  std::optional<std::string> lock;  // the entry lock its install held, in the data folder
};

bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

std::string partial_text(const std::string& name, const std::optional<std::string>& lock) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["name"] = name;
  if (lock) doc["lock"] = *lock;
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<PartialRecord> parse_partial(const std::expected<std::string, std::string>& text) {
  if (!text) return std::nullopt;
  const auto doc = strict_json::parse_bounded(*text);
  if (!doc.is_object()) return std::nullopt;
  const auto name = doc.find("name");
  if (name == doc.end() || !name->is_string() || !plain_name(name->get<std::string>())) return std::nullopt;
  PartialRecord r{name->get<std::string>(), std::nullopt};
  if (const auto lock = doc.find("lock"); lock != doc.end()) {
    if (!lock->is_string() || !plain_name(lock->get<std::string>())) return std::nullopt;
    r.lock = lock->get<std::string>();
  }
  return r;
}

// One of the launcher's folders below the home folder, opened as a real folder all the way
// down from it: a link on the way leaves nothing to act on.
std::optional<platform::fs::Fd> own_folder(const std::filesystem::path& path) {
  const std::filesystem::path home = platform::data_home();
  std::filesystem::path below = path.lexically_relative(home);
  std::filesystem::path base = home;
  if (below.empty() || *below.begin() == "..") {
    below = path.filename();
    base = path.parent_path();
  }
  auto fd = platform::fs::open_folder_below(base.empty() ? std::filesystem::path(".") : base, below);
  if (!fd) return std::nullopt;
  return std::move(*fd);
}

// Partial downloads and unpack folders that records of installs whose process is gone name,
// by those names, in the download folder opened without following a link. A record whose
// entry lock a live install holds waits; one that a live record's name shares removes nothing.
void clear_partials(const std::filesystem::path& downloads, const std::filesystem::path& records) {
  if (!own_folder(records)) return;
  const auto folder = own_folder(downloads);
  platform::fs::sweep_abandoned(records, kRecordPrefix);
  std::set<std::string> live;
  std::vector<std::pair<platform::fs::OwnedRecord, PartialRecord>> abandoned;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(records, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!name.starts_with(kRecordPrefix) || !name.ends_with(kRecordSuffix)) continue;
    if (auto taken = platform::fs::OwnedRecord::take_abandoned(it->path())) {
      if (auto rec = parse_partial(taken->read(kMaxName)))
        abandoned.emplace_back(std::move(*taken), std::move(*rec));
      else
        taken->remove();  // names nothing this launcher acts on
    } else if (auto rec = parse_partial(platform::fs::read_own(it->path(), kMaxName))) {
      live.insert(rec->name);
    }
  }
  // A record that could not be listed to its end may hide a live one: nothing goes then.
  if (ec || !folder) return;
  for (auto& [record, rec] : abandoned) {
    std::optional<platform::fs::FileLock> entry;
    if (rec.lock) {
      auto taken = platform::fs::FileLock::try_acquire(records / *rec.lock);
      if (!taken || !*taken) continue;
      entry.emplace(std::move(**taken));
    }
    if (!live.contains(rec.name)) platform::fs::remove_tree_at(folder->get(), rec.name);
    record.remove();
  }
}

}  // namespace

bool interrupted() { return state().ending.load(); }

InstallInFlight::InstallInFlight() {
  std::lock_guard lock(state().mu);
  ++state().installs;
}

InstallInFlight::~InstallInFlight() {
  {
    std::lock_guard lock(state().mu);
    --state().installs;
  }
  state().returned.notify_all();
}

Partial::Partial(const std::filesystem::path& path) : Partial(path, std::filesystem::path()) {}

Partial::Partial(const std::filesystem::path& path, const std::filesystem::path& entry_lock) {
  // Best effort: without a record the file is only unprotected from other processes' clean-up.
  const std::filesystem::path records = platform::cache_dir();
  (void)platform::make_own_folder(records);
  std::lock_guard lock(state().mu);
  id_ = state().next++;
  const std::optional<std::string> lock_name =
      entry_lock.empty() ? std::nullopt : std::optional<std::string>(entry_lock.filename().native());
  auto rec = platform::fs::OwnedRecord::create(records / record_name(id_),
                                               partial_text(path.filename().native(), lock_name));
  State::Held held{path, std::nullopt};
  if (rec) held.record.emplace(std::move(*rec));
  state().held.emplace(id_, std::move(held));
}

Partial::~Partial() {
  std::lock_guard lock(state().mu);
  auto node = state().held.extract(id_);
  if (node.empty()) return;
  if (state().ending) remove_quietly(node.mapped().path);
  if (node.mapped().record) node.mapped().record->remove();
}

void end_before_exit() {
  const auto deadline = std::chrono::steady_clock::now() + kExitTime;
  state().ending = true;
  end_attaching();
  platform::process::end_children(kChildGrace);
  remove_held();
  {
    std::unique_lock lock(state().mu);
    state().returned.wait_for(lock, kInstallWait, [] { return state().installs == 0; });
  }
  detach_all_before_exit(std::max(deadline, std::chrono::steady_clock::now() + kDetachTime));
  remove_held();
  clear_hidden_copies(platform::mac_path("/Applications"));
}

void clear_hidden_copies(const std::filesystem::path& folder) { clear_recorded_copies(folder); }

std::filesystem::path entry_lock_path(std::string_view slug) {
  return platform::cache_dir() / ("install-" + sha256_hex(slug) + ".lock");
}

void clear_leftovers() {
  if (!own_folder(platform::cache_dir())) return;
  clear_abandoned_mounts(platform::cache_dir());
  clear_partials(platform::download_dir(), platform::cache_dir());
  clear_hidden_copies(platform::mac_path("/Applications"));
}

}  // namespace install
