// What installs leave behind when the process ends during one: ended with the process, and
// cleared at the next start where the process could not.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace install {

inline constexpr std::string_view kInterrupted = "the install was interrupted";

// Whether the process is ending: an install stops before its next step with kInterrupted.
bool interrupted();

// One install in flight; the end of the process waits a while for it to return.
class InstallInFlight {
 public:
  InstallInFlight();
  ~InstallInFlight();
  InstallInFlight(const InstallInFlight&) = delete;
  InstallInFlight& operator=(const InstallInFlight&) = delete;
};

// A file or folder an install writes into the download folder and does not keep when it is cut
// short (a download's temporary file, an unpack folder). For as long as it is held, a record in
// the data folder tells other processes that it is live. The end of the process removes what
// is held, and so does the holder's end while the process ends.
class Partial {
 public:
  explicit Partial(const std::filesystem::path& path);
  // Of an install that holds the entry lock `lock` (entry_lock_path) for as long as the file
  // or folder is in use: a later clean-up removes it only while it can take that lock.
  Partial(const std::filesystem::path& path, const std::filesystem::path& lock);
  ~Partial();
  Partial(const Partial&) = delete;
  Partial& operator=(const Partial&) = delete;

 private:
  std::uint64_t id_ = 0;
};

// For the end of the process, on the thread that ends it: no install step starts any more; the
// programs the installs started are ended, their partial downloads removed, their disk images
// detached; after a short wait for the installs to return, the hidden copies in Applications
// that no placement holds any more are removed. Returns within about 2 s.
void end_before_exit();

// One install of an entry at a time across processes: the lock file "install-<SHA-256 of the
// slug>.lock" in the data folder (a name of one length for every slug), held from before the
// entry's download is reused or made until the install ends.
std::filesystem::path entry_lock_path(std::string_view slug);

// At start: clears what installs of processes that are gone left, as far as records of this
// launcher name it: disk images recorded as attached, partial downloads and unpack folders by
// the names their installs recorded (in the download folder, reached without following a
// link), and hidden copies in Applications by the identity their records hold. Nothing is
// removed by its name's pattern alone.
void clear_leftovers();

// The hidden copies in the folder that records of placements that are gone name
// (clear_recorded_copies).
void clear_hidden_copies(const std::filesystem::path& folder);

}  // namespace install
