// A Mac root, a home folder, a catalog override and a download server for install tests.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support.hpp"

namespace zt {

// A temporary world: ROOT (a Mac root with the stand-ins), HOME, and a catalog file.
class MacWorld {
 public:
  MacWorld();
  const std::filesystem::path& base() const { return tmp_.path(); }
  std::filesystem::path root() const { return tmp_.path() / "root"; }
  std::filesystem::path home() const { return tmp_.path() / "home"; }
  std::filesystem::path applications() const { return root() / "Applications"; }
  std::filesystem::path volumes() const { return root() / "Volumes"; }
  std::filesystem::path downloads() const { return home() / "Library/Caches/studio.zarn.suite"; }
  std::filesystem::path data() const { return home() / "Library/Application Support/studio.zarn.suite"; }
  std::filesystem::path receipts() const { return data() / "install-receipts.json"; }
  // The records of attached disk images ("mount-….json") in the data folder, sorted.
  std::vector<std::filesystem::path> mount_records() const;

  // Writes the catalog document {"schema":1,"entries":[...]} that the app reads.
  void write_catalog(const nlohmann::json& entries);

  // HOME, ZARN_MAC_ROOT, the catalog override, no live feeds, the Applications folder as the
  // only scan root; `extra` adds or replaces variables.
  std::map<std::string, std::optional<std::string>> env(
      const std::map<std::string, std::optional<std::string>>& extra = {}) const;

  // Runs the app in this world.
  RunResult app(const std::vector<std::string>& args,
                const std::map<std::string, std::optional<std::string>>& extra = {}) const;

  // The recorded calls of a stand-in, one argument list per call.
  std::vector<std::vector<std::string>> calls(const std::string& tool) const;
  void clear_calls() const;

 private:
  TempDir tmp_;
};

// A run of the app in the world in the background: its standard error goes to a file, read
// while it runs. The destructor waits for it.
class BackgroundRun {
 public:
  BackgroundRun(const MacWorld& world, const std::vector<std::string>& args,
                const std::map<std::string, std::optional<std::string>>& extra = {});
  ~BackgroundRun();
  BackgroundRun(const BackgroundRun&) = delete;
  BackgroundRun& operator=(const BackgroundRun&) = delete;
  // Its process id, once it started (waits at most 10 s; 0 without one).
  int pid() const;
  // Its standard error so far.
  std::string err() const;
  // Whether its standard error holds the line (waits at most 30 s).
  bool says(const std::string& line) const;
  // Waits for it to end; `err` is its whole standard error.
  RunResult wait();

 private:
  std::filesystem::path pid_file_, err_file_;
  std::thread thread_;
  RunResult result_;
  bool joined_ = false;
};

struct BundleSpec {
  std::string name = "App";
  std::optional<std::string> bundle_id = "studio.zarn.test.app";
  std::optional<std::string> version = "1.0";
  std::optional<std::string> build = "10";
  bool quarantined = true;
  std::vector<std::string> markers;  // files created under Contents/ (".zarn-spctl-reject", …)
  std::map<std::string, std::string> contents;  // further files under Contents/, with text
};

// Creates folder/NAME.app as a bundle with an Info.plist and an executable; gives its path.
std::filesystem::path make_bundle(const std::filesystem::path& folder, const BundleSpec& spec);

// A gzip-compressed tar of the folder's contents, as bytes.
std::string tar_gz_of(const std::filesystem::path& folder);
// A test disk image of the folder's contents (the stand-in hdiutil's format).
std::string dmg_of(const std::filesystem::path& folder);
// SHA-256 of bytes, lowercase hex.
std::string sha256_hex(const std::string& bytes);

// Serves /dl/NAME from files set by the test, counting the requests per name.
class DownloadServer {
 public:
  // Port 0: the test build's port; -1: any free port.
  explicit DownloadServer(int port = 0);
  void put(const std::string& name, std::string body);
  // Announces `announced` bytes but sends only the body, then drops the connection.
  void put_truncated(const std::string& name, std::string body, std::size_t announced);
  int requests(const std::string& name);
  std::string url(const std::string& name) const;
  LoopbackServer& server() { return server_; }

 private:
  struct File {
    std::string body;
    std::optional<std::size_t> announced;
  };
  std::mutex mu_;
  std::map<std::string, File> files_;
  std::map<std::string, int> requests_;
  LoopbackServer server_;
  std::optional<LoopbackServer::Serving> serving_;
};

// A catalog entry of mode "download" with one darwin target.
nlohmann::json download_entry(const std::string& id, const std::string& name, const nlohmann::json& target,
                              const std::string& version = "1.0");

// Lines of text.
std::vector<std::string> lines_of(const std::string& text);

}  // namespace zt
