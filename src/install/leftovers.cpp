#include "install/leftovers.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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

#include "install/mounts.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace install {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRecordPrefix = "partial-";
constexpr std::string_view kRecordSuffix = ".rec";
constexpr std::string_view kHiddenNew = ".zarn-new";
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

bool real_folder(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::symlink_status(p, ec).type() == std::filesystem::file_type::directory;
}

// The lock at `path` taken without waiting: a regular file, the last name not followed, and
// nobody else holding it. Released on destruction.
class HeldLock {
 public:
  static std::optional<HeldLock> try_take(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return std::nullopt;
    }
    return HeldLock(fd);
  }
  HeldLock(HeldLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  HeldLock& operator=(HeldLock&&) = delete;
  ~HeldLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit HeldLock(int fd) : fd_(fd) {}
  int fd_;
};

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

// Partial downloads and unpack folders in the download folder that no live record names.
void clear_partials(const std::filesystem::path& downloads, const std::filesystem::path& records) {
  // What is there is listed before the records: a partial file is recorded before it is made.
  std::vector<std::filesystem::path> candidates;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(downloads, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (name.ends_with(".part") || (name.ends_with("-unpack") && real_folder(it->path())))
      candidates.push_back(it->path());
  }
  platform::fs::sweep_abandoned(records, kRecordPrefix);
  std::set<std::string> live;
  std::vector<platform::fs::OwnedRecord> abandoned;
  for (std::filesystem::directory_iterator it(records, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!name.starts_with(kRecordPrefix) || !name.ends_with(kRecordSuffix)) continue;
    if (auto taken = platform::fs::OwnedRecord::take_abandoned(it->path()))
      abandoned.push_back(std::move(*taken));
    else if (auto named = platform::fs::read_own(it->path(), kMaxName))
      live.insert(*named);
  }
  // A record that could not be listed to its end may hide a live one: nothing goes then.
  if (ec) return;
  for (const auto& path : candidates)
    if (!live.contains(path.filename().native())) remove_quietly(path);
  for (auto& record : abandoned) record.remove();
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

Partial::Partial(const std::filesystem::path& path) {
  // Best effort: without a record the file is only unprotected from other processes' clean-up.
  const std::filesystem::path records = platform::cache_dir();
  (void)platform::make_own_folder(records);
  std::lock_guard lock(state().mu);
  id_ = state().next++;
  auto rec = platform::fs::OwnedRecord::create(records / record_name(id_), path.filename().native());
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

void clear_hidden_copies(const std::filesystem::path& folder) {
  std::vector<std::string> apps;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (name.size() > 1 + kHiddenNew.size() && name[0] == '.' && name.ends_with(kHiddenNew))
      apps.push_back(name.substr(1, name.size() - 1 - kHiddenNew.size()));
  }
  for (const auto& app : apps) {
    // Held by a placement of this or another process: that placement owns it. Without a lock
    // file no placement of this data folder made it.
    auto placing = HeldLock::try_take(platform::cache_dir() / ("place-" + app + ".lock"));
    if (!placing) continue;
    const std::filesystem::path hidden = folder / ("." + app + std::string(kHiddenNew));
    if (real_folder(hidden)) remove_quietly(hidden);
  }
}

void clear_leftovers() {
  clear_abandoned_mounts(platform::cache_dir());
  clear_partials(platform::download_dir(), platform::cache_dir());
  clear_hidden_copies(platform::mac_path("/Applications"));
}

}  // namespace install
