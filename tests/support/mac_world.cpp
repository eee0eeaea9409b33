/*
 * Builds the temporary world that install tests run the app in: a Mac-like root made by a script,
 * a home folder and a catalog file. It also runs the app in the foreground or background, reads
 * the per-tool call logs, builds bundles and archives, hashes bytes and serves downloads over
 * loopback. Every MacWorld path derives from one TempDir, and env() turns those paths into the
 * variables each run gets. BackgroundRun runs the app on its own thread through a shell that
 * records its pid and standard error in numbered files under base(), which pid(), err() and says()
 * poll. DownloadServer shares its files and request counts with the server's handler threads under
 * one mutex.
 */
#include "support/mac_world.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <httplib.h>
#include <openssl/evp.h>

namespace zt {

MacWorld::MacWorld() {
  std::filesystem::create_directories(home());
  // The home folder exists before the root script runs; a failing script aborts the world with its
  // standard error.
  auto r = run("/bin/bash", {std::string(ZARN_SOURCE_DIR) + "/tools/mac/make-mac-root", root().string()});
  if (r.code != 0) throw std::runtime_error("make-mac-root failed: " + r.err);
}

void MacWorld::write_catalog(const nlohmann::json& entries) {
  nlohmann::json doc = {{"schema", 1}, {"entries", entries}};
  write_file(base() / "catalog.json", doc.dump(2));
}

std::map<std::string, std::optional<std::string>> MacWorld::env(
    const std::map<std::string, std::optional<std::string>>& extra) const {
  std::map<std::string, std::optional<std::string>> e = {
      {"HOME", home().string()},
      {"ZARN_MAC_ROOT", root().string()},
      {"ZARN_LIBRARY_CATALOG", (base() / "catalog.json").string()},
      {"ZARN_LIBRARY_NO_LIVE", ""},
      {"ZARN_LIBRARY_SCAN_ROOTS", applications().string()},
  };
  // Entries in extra are applied last, so passing HOME replaces home().
  for (const auto& [k, v] : extra) e[k] = v;
  return e;
}

RunResult MacWorld::app(const std::vector<std::string>& args,
                        const std::map<std::string, std::optional<std::string>>& extra) const {
  return run_app(args, env(extra));
}

BackgroundRun::BackgroundRun(const MacWorld& world, const std::vector<std::string>& args,
                             const std::map<std::string, std::optional<std::string>>& extra) {
  // The counter is shared by all runs in the process, so file names never collide: the first run
  // uses run-0.pid, the next run-1.pid, even in another world.
  static std::atomic<int> runs{0};
  const std::string n = std::to_string(runs.fetch_add(1));
  pid_file_ = world.base() / ("run-" + n + ".pid");
  err_file_ = world.base() / ("run-" + n + ".err");
  auto env = world.env(extra);
  env["ZT_PID_FILE"] = pid_file_.string();
  env["ZT_ERR_FILE"] = err_file_.string();
  // The shell writes its own pid to a .tmp file and renames it, so pid() never reads a
  // half-written number; exec keeps that pid for the app ($0, with args as $@) and sends its
  // standard error to the err file.
  std::vector<std::string> sh = {"-c", "echo $$ > \"$ZT_PID_FILE.tmp\" && mv \"$ZT_PID_FILE.tmp\" \"$ZT_PID_FILE\" && "
                                       "exec \"$0\" \"$@\" 2>\"$ZT_ERR_FILE\"",
                                 ZARN_APP_EXE};
  sh.insert(sh.end(), args.begin(), args.end());
  // result_ is written on this thread and read only after the join in wait(); the destructor joins
  // if wait() did not.
  thread_ = std::thread([this, sh, env] { result_ = run("/bin/sh", sh, env); });
}

BackgroundRun::~BackgroundRun() {
  if (!joined_) thread_.join();
}

int BackgroundRun::pid() const {
  // 400 tries, 25 ms apart, make the 10 s limit.
  for (int i = 0; i < 400; ++i) {
    const std::string text = read_file(pid_file_);
    if (!text.empty()) return std::stoi(text);
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return 0;
}

std::string BackgroundRun::err() const { return read_file(err_file_); }

bool BackgroundRun::says(const std::string& line) const {
  // 1200 tries, 25 ms apart, make the 30 s limit; each pass rereads the whole file and needs an
  // exact whole-line match.
  for (int i = 0; i < 1200; ++i) {
    for (const auto& l : lines_of(err()))
      if (l == line) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

RunResult BackgroundRun::wait() {
  if (!joined_) thread_.join();
  joined_ = true;
  RunResult r = result_;
  // The err file's text comes first, then whatever run captured.
  r.err = err() + r.err;
  return r;
}

std::vector<std::filesystem::path> MacWorld::mount_records() const {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  // The error_code form means a missing data folder gives an empty list instead of throwing;
  // sorting by path keeps the order stable between calls.
  for (std::filesystem::directory_iterator it(data(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("mount-") && name.ends_with(".json")) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::vector<std::string>> MacWorld::calls(const std::string& tool) const {
  std::vector<std::vector<std::string>> out;
  // Each log line is one call with tab-separated arguments: "a\tb\t" gives {"a","b",""}, and an
  // empty line gives {""}.
  for (const auto& line : lines_of(read_file(root() / "var/log/zarn-mac" / (tool + ".log")))) {
    std::vector<std::string> args;
    std::size_t start = 0;
    for (;;) {
      auto tab = line.find('\t', start);
      args.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    out.push_back(args);
  }
  return out;
}

void MacWorld::clear_calls() const {
  std::error_code ec;
  // Errors are ignored, so a missing log folder leaves nothing to do.
  for (const auto& e : std::filesystem::directory_iterator(root() / "var/log/zarn-mac", ec))
    std::filesystem::remove(e.path(), ec);
}

std::filesystem::path make_bundle(const std::filesystem::path& folder, const BundleSpec& spec) {
  const auto app = folder / (spec.name + ".app");
  std::filesystem::create_directories(app / "Contents/MacOS");
  std::ostringstream plist;
  plist << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        << "<plist version=\"1.0\">\n<dict>\n"
        << "\t<key>CFBundleName</key>\n\t<string>" << spec.name << "</string>\n"
        << "\t<key>CFBundleExecutable</key>\n\t<string>" << spec.name << "</string>\n";
  if (spec.bundle_id) plist << "\t<key>CFBundleIdentifier</key>\n\t<string>" << *spec.bundle_id << "</string>\n";
  if (spec.version) plist << "\t<key>CFBundleShortVersionString</key>\n\t<string>" << *spec.version << "</string>\n";
  if (spec.build) plist << "\t<key>CFBundleVersion</key>\n\t<string>" << *spec.build << "</string>\n";
  plist << "</dict>\n</plist>\n";
  write_file(app / "Contents/Info.plist", plist.str());
  // The executable loops forever, so a launched bundle keeps running until it is signalled.
  write_file(app / "Contents/MacOS" / spec.name, "#!/bin/sh\nwhile :; do sleep 1; done\n");
  std::filesystem::permissions(app / "Contents/MacOS" / spec.name, std::filesystem::perms::owner_all |
                                                                       std::filesystem::perms::group_read |
                                                                       std::filesystem::perms::others_read);
  // Markers are empty files and contents carry text; both paths are relative to Contents.
  for (const auto& m : spec.markers) write_file(app / "Contents" / m, "");
  for (const auto& [name, text] : spec.contents) write_file(app / "Contents" / name, text);
  if (spec.quarantined) write_file(app / ".zarn-quarantine", "0083;65f00000;Safari;\n");
  return app;
}

std::string tar_gz_of(const std::filesystem::path& folder) {
  // The archive is written beside the folder rather than inside it, so tar does not pack its own
  // output; it is deleted once read.
  const auto out = folder.parent_path() / (folder.filename().string() + ".tgz");
  auto r = run("/usr/bin/tar", {"-czf", out.string(), "-C", folder.string(), "."});
  if (r.code != 0) throw std::runtime_error("tar failed: " + r.err);
  std::string bytes = read_file(out);
  std::filesystem::remove(out);
  return bytes;
}

std::string dmg_of(const std::filesystem::path& folder) { return "ZARN-TEST-DMG\n" + tar_gz_of(folder); }

std::string sha256_hex(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned int i = 0; i < len; ++i) {
    // High nibble then low: byte 0xab becomes "ab", so a SHA-256 digest gives 64 characters.
    s.push_back(hex[md[i] >> 4]);
    s.push_back(hex[md[i] & 15]);
  }
  return s;
}

DownloadServer::DownloadServer(int port) : server_(port) {
  server_.raw().Get(R"(/dl/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    // Handlers run on server threads; the file is copied under the lock and served after it is
    // released, and the request is counted even when the answer is 404.
    const std::string name = req.matches[1];
    std::optional<File> file;
    {
      std::lock_guard lock(mu_);
      ++requests_[name];
      if (auto it = files_.find(name); it != files_.end()) file = it->second;
    }
    if (!file) {
      res.status = 404;
      return;
    }
    if (!file->announced) {
      res.set_content(file->body, "application/octet-stream");
      return;
    }
    auto body = std::make_shared<std::string>(file->body);
    // The provider writes everything from offset in one call; once offset reaches the body size it
    // returns false. With a 10-byte body announced as 100, the client gets 10 bytes and then a
    // closed connection.
    res.set_content_provider(*file->announced, "application/octet-stream",
                             [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset < body->size()) {
                                 sink.write(body->data() + offset, body->size() - offset);
                                 return true;
                               }
                               return false;  // drop the connection short of the announced length
                             });
  });
  // serving_ is declared after server_, so it is destroyed first.
  serving_.emplace(server_.start());
}

void DownloadServer::put(const std::string& name, std::string body) {
  std::lock_guard lock(mu_);
  // A second put under the same name replaces the file but keeps its request count.
  files_[name] = File{std::move(body), std::nullopt};
}

void DownloadServer::put_truncated(const std::string& name, std::string body, std::size_t announced) {
  std::lock_guard lock(mu_);
  files_[name] = File{std::move(body), announced};
}

int DownloadServer::requests(const std::string& name) {
  std::lock_guard lock(mu_);
  // operator[] inserts a zero count for a name never requested, so that name reads 0.
  return requests_[name];
}

std::string DownloadServer::url(const std::string& name) const {
  return server_.origin() + "/dl/" + name;
}

nlohmann::json download_entry(const std::string& id, const std::string& name, const nlohmann::json& target,
                              const std::string& version) {
  // The bundle id derives from id, e.g. "x" gives "studio.zarn.test.x"; build is always "20".
  return {{"id", id},
          {"name", name},
          {"kind", "app"},
          {"mode", "download"},
          {"soon", false},
          {"release", {{"version", version}, {"build", "20"}}},
          {"bundle_ids", {"studio.zarn.test." + id}},
          {"targets", nlohmann::json::array({target})}};
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // A final newline adds no empty line, and a trailing "\r" stays in the line.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace zt
