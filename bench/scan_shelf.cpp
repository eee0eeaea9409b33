// `--scan` over 200 bundles with 20 live feeds that each answer after 200 ms.
// (a) wall time of the whole command against one such feed fetched alone — goal <= 1.3x
//     (process start and the scan included; the same command with only one feed is shown too);
// (b) scan and match of the 200 bundles against a loop that only reads and parses the same
//     200 Info.plist files — goal <= 3x.
// (c) `--scan` over one crafted Info.plist (tests/support/crafted.hpp) against a plain valid
//     list of the same size — goal <= 3x and <= 160 MiB resident;
// (d) `--scan` with a crafted catalog override near its 10 MiB cap — goal <= 2 s and <= 256 MiB;
// (e) `--scan` with a catalog of 5,000 downloadable entries, live feeds off and on (each feed
//     answered at once from loopback) — goal <= 2 s, <= 256 MiB and <= 64 threads.
// (f) `--scan` with 100, 1,000 and 5,000 feeds answered at once, over HTTP/1.1 from the
//     loopback stand-in and over HTTP/2 with TLS from Debian's nginx, against curl --parallel
//     fetching the same addresses in the same run — goal <= 1.2x; the connections each opened
//     and, over TLS, the full handshakes each made (goal: one per load);
// (g) feeds that answer late: 40 after 3.5 s and 1,000 and 2,000 after 200 ms over HTTP/1.1,
//     5,000 after 200 ms over HTTP/2 with TLS — goal: every feed live;
// (h) `--scan` with 200 and 5,000 feeds that never answer — goal: within the feed limit plus
//     2 s (200) and twice the feed limit plus 2 s (5,000), with no more memory and threads
//     than as many feeds answering at once;
// (i) `--scan` of 5,000 entries against 5,000 installed apps, feeds off, against 10 times the
//     500 x 500 case — goal <= 1.2x; and of 5,000 entries against 1,000 apps, whose
//     instructions callgrind counts when valgrind is installed (the shelf's printing is most
//     of them).
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <plist/plist.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include "support.hpp"
#include "catalog/live.hpp"
#include "scan/scan.hpp"
#include "tests/support/crafted.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kBundles = 200;
constexpr int kFeeds = 20;
constexpr auto kFeedDelay = std::chrono::milliseconds(200);
constexpr auto kLateDelay = std::chrono::milliseconds(3500);

// A catalog of `n` download entries "<id><i>", named "<name><i>", each with a release and an identifier.
nlohmann::ordered_json download_catalog(int n, const std::string& id_prefix, const std::string& name_prefix) {
  nlohmann::ordered_json doc = {{"schema", 1}, {"entries", nlohmann::ordered_json::array()}};
  for (int i = 0; i < n; ++i) {
    const std::string n_text = std::to_string(i);
    const std::string id = id_prefix + n_text;
    doc["entries"].push_back({{"id", id}, {"name", name_prefix + n_text}, {"kind", "app"}, {"order", i},
                              {"mode", "download"}, {"bundle_ids", {"studio.zarn.bench." + id}},
                              {"release", {{"version", "1.0"}}}});
  }
  return doc;
}

void write(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

struct Fixture {
  fs::path dir;
  fs::path apps;
  fs::path catalog;
  fs::path one_feed_catalog;
  int listener = -1;
  std::thread thread;
  std::atomic<long> accepted{0};  // connections the stand-in has accepted

  Fixture() {
    dir = fs::temp_directory_path() / ("zarn-bench-" + std::to_string(std::random_device{}()));
    apps = dir / "apps";
    nlohmann::ordered_json doc = download_catalog(kFeeds, "app", "App ");
    write(catalog = dir / "catalog.json", doc.dump(2));
    doc["entries"] = nlohmann::ordered_json::array({doc["entries"][0]});
    write(one_feed_catalog = dir / "one-feed.json", doc.dump(2));
    for (int i = 0; i < kBundles; ++i) {
      plist_t d = plist_new_dict();
      const std::string n = std::to_string(i);
      plist_dict_set_item(d, "CFBundleIdentifier", plist_new_string(("studio.zarn.bench.app" + n).c_str()));
      plist_dict_set_item(d, "CFBundleName", plist_new_string(("App " + n).c_str()));
      plist_dict_set_item(d, "CFBundleShortVersionString", plist_new_string("1.0"));
      plist_dict_set_item(d, "CFBundleVersion", plist_new_string(n.c_str()));
      char* data = nullptr;
      uint32_t len = 0;
      if (i % 2) plist_to_bin(d, &data, &len);
      else plist_to_xml(d, &data, &len);
      write(apps / ("App " + n + ".app") / "Contents" / "Info.plist", std::string(data, len));
      std::free(data);
      plist_free(d);
    }
    serve();
  }

  // A plain loopback HTTP server: one thread per connection, which it keeps open for further
  // requests. The large catalogs' feeds ("bulk") answer at once, a "silent" feed never, a
  // "late" one after 3.5 s, the others after 200 ms.
  void serve() {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(47801);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 4096) != 0) {
      std::fprintf(stderr, "cannot listen on 127.0.0.1:47801\n");
      std::exit(1);
    }
    thread = std::thread([this] {
      while (true) {
        const int c = accept(listener, nullptr, nullptr);
        if (c < 0) return;
        ++accepted;
        std::thread([c] {
          std::string req;
          char buf[4096];
          for (bool open = true; open;) {
            std::size_t end;
            while ((end = req.find("\r\n\r\n")) == std::string::npos) {
              const ssize_t n = read(c, buf, sizeof buf);
              if (n <= 0) {
                open = false;
                break;
              }
              req.append(buf, static_cast<std::size_t>(n));
            }
            if (!open) break;
            const std::string head = req.substr(0, end);
            req.erase(0, end + 4);
            if (head.find("silent") != std::string::npos) {
              while (read(c, buf, sizeof buf) > 0) {
              }
              break;
            }
            if (head.find("late") != std::string::npos) std::this_thread::sleep_for(kLateDelay);
            else if (head.find("bulk") == std::string::npos) std::this_thread::sleep_for(kFeedDelay);
            const std::string body = R"({"release": {"version": "1.1"}, "delivery": {"targets": {}}})";
            const std::string res = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
            if (::write(c, res.data(), res.size()) != static_cast<ssize_t>(res.size())) break;
          }
          close(c);
        }).detach();
      }
    });
  }
  ~Fixture() {
    shutdown(listener, SHUT_RDWR);
    close(listener);
    thread.join();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void run_scan(const fs::path& catalog_file) {
  const auto& f = fixture();
  std::vector<std::string> env_s = {"HOME=" + (f.dir / "home").string(), "ZARN_LIBRARY_CATALOG=" + catalog_file.string(),
                                    "ZARN_LIBRARY_SCAN_ROOTS=" + f.apps.string()};
  std::vector<char*> envp;
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = ZARN_APP_EXE, arg = "--scan";
  char* argv[] = {exe.data(), arg.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data()) == 0) waitpid(pid, nullptr, 0);
  posix_spawn_file_actions_destroy(&fa);
}

void BM_ScanCommandWithLiveFeeds(benchmark::State& state) {
  fixture();
  for (auto _ : state) run_scan(fixture().catalog);
}

void BM_ScanCommandWithOneFeed(benchmark::State& state) {
  fixture();
  for (auto _ : state) run_scan(fixture().one_feed_catalog);
}

void BM_OneFeedAlone(benchmark::State& state) {
  fixture();
  const auto url = catalog::storage_object_url("app0", "library.json");
  for (auto _ : state) benchmark::DoNotOptimize(platform::http::get_text(url, catalog::live_agent()));
}

void BM_ScanAndMatch(benchmark::State& state) {
  setenv("ZARN_LIBRARY_SCAN_ROOTS", fixture().apps.c_str(), 1);
  std::vector<catalog::Entry> entries(kFeeds);
  for (int i = 0; i < kFeeds; ++i) {
    entries[i].id = "app" + std::to_string(i);
    entries[i].name = "App " + std::to_string(i);
    entries[i].bundle_ids = std::vector<std::string>{"studio.zarn.bench.app" + std::to_string(i)};
  }
  for (auto _ : state) {
    const auto apps = scan::scan_installed();
    const auto map = scan::bundle_map();
    int matched = 0;
    for (const auto& e : entries) matched += scan::match_entry(e, apps, map).has_value();
    benchmark::DoNotOptimize(matched);
  }
}

void BM_ReadInfoPlistsOnly(benchmark::State& state) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(fixture().apps)) files.push_back(e.path() / "Contents" / "Info.plist");
  for (auto _ : state) {
    for (const auto& p : files) {
      std::ifstream in(p, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      plist_t root = nullptr;
      plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
      benchmark::DoNotOptimize(root);
      plist_free(root);
    }
  }
}

// `--scan` over `apps` with the shelf's test catalog (or `catalog`), no live feeds.
Child scan_once(const fs::path& apps, const fs::path& catalog) {
  return run({ZARN_APP_EXE, "--scan"}, {"HOME=" + (fixture().dir / "home").string(), "ZARN_LIBRARY_NO_LIVE=",
                                        "ZARN_LIBRARY_SCAN_ROOTS=" + apps.string(), "ZARN_LIBRARY_CATALOG=" + catalog.string()});
}

const fs::path kShelfCatalog = fs::path(ZARN_SOURCE_DIR) / "tests/fixtures/shelf/catalog.json";

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each crafted Info.plist alone in a folder, and beside it a plain list of the same size.
void BM_CraftedInfoPlist(benchmark::State& state, const zt::CraftedList& list) {
  const fs::path crafted = fixture().dir / ("crafted-" + std::to_string(state.range(0)));
  const fs::path plain = fixture().dir / ("plain-" + std::to_string(state.range(0)));
  write(crafted / "Relay.app/Contents/Info.plist", list.bytes);
  write(plain / "Relay.app/Contents/Info.plist", zt::plain_info_plist("Zarn Relay", list.bytes.size()));
  double crafted_s = 0, plain_s = 0;
  long rss = 0;
  for (auto _ : state) {
    const Child c = scan_once(crafted, kShelfCatalog);
    const Child p = scan_once(plain, kShelfCatalog);
    state.SetIterationTime(c.seconds);
    crafted_s += c.seconds;
    plain_s += p.seconds;
    rss = std::max(rss, c.max_rss_kib);
  }
  state.counters["KB"] = static_cast<double>(list.bytes.size()) / 1e3;
  state.counters["x_plain"] = crafted_s / plain_s;
  state.counters["MiB"] = static_cast<double>(rss) / 1024;
}

void BM_CraftedCatalog(benchmark::State& state, const zt::CraftedCatalog& catalog) {
  const fs::path file = fixture().dir / ("catalog-" + std::to_string(state.range(0)) + ".json");
  write(file, catalog.text);
  const fs::path empty = fixture().dir / "no-apps";
  fs::create_directories(empty);
  long rss = 0;
  for (auto _ : state) {
    const Child c = scan_once(empty, file);
    state.SetIterationTime(c.seconds);
    rss = std::max(rss, c.max_rss_kib);
  }
  state.counters["MB"] = static_cast<double>(catalog.text.size()) / 1e6;
  state.counters["MiB"] = static_cast<double>(rss) / 1024;
}

constexpr int kLargeCatalog = 5'000;

// Times `--scan` with `env`, keeping its peak memory and threads as counters.
void time_scans(benchmark::State& state, const std::vector<std::string>& env) {
  long rss = 0, threads = 0;
  for (auto _ : state) {
    const Child c = run({ZARN_APP_EXE, "--scan"}, env, true);
    if (c.code != 0) state.SkipWithError("--scan failed");
    state.SetIterationTime(c.seconds);
    rss = std::max(rss, c.max_rss_kib);
    threads = std::max(threads, c.max_threads);
  }
  state.counters["MiB"] = static_cast<double>(rss) / 1024;
  state.counters["threads"] = static_cast<double>(threads);
}

// Arg 0: live feeds off; 1: every entry's feed fetched from the loopback store.
void BM_LargeCatalog(benchmark::State& state) {
  const bool live = state.range(0) != 0;
  const fs::path file = fixture().dir / "large-catalog.json";
  if (!fs::exists(file)) {
    write(file, download_catalog(kLargeCatalog, "bulk", "Bulk ").dump(2));
  }
  const fs::path empty = fixture().dir / "no-apps";
  fs::create_directories(empty);
  std::vector<std::string> env = {"HOME=" + (fixture().dir / "home").string(), "ZARN_LIBRARY_SCAN_ROOTS=" + empty.string(),
                                  "ZARN_LIBRARY_CATALOG=" + file.string()};
  if (!live) env.push_back("ZARN_LIBRARY_NO_LIVE=");
  time_scans(state, env);
}

// Feeds over HTTP/2 with TLS from Debian's nginx on a free loopback port, its certificate
// signed by the test CA that the bench build trusts. Its log has a line per request: the
// connection's number and whether its TLS session was resumed.
struct Nginx {
  fs::path dir;
  int port = 0;
  pid_t pid = -1;
  std::string problem;  // why it does not serve, when it does not

  static constexpr const char* kProgram = "/usr/sbin/nginx";
  static constexpr const char* kEcho = "/usr/lib/nginx/modules/ngx_http_echo_module.so";

  explicit Nginx(const fs::path& base) : dir(base / "nginx") {
    if (!fs::exists(kProgram) || !fs::exists(kEcho)) {
      problem = "nginx with its echo module is not installed (scripts/bootstrap --bench)";
      return;
    }
    const fs::path ca = ZARN_BENCH_CA_DIR;
    if (!fs::exists(ca / "server.pem")) must(run({ZARN_SOURCE_DIR "/tests/make-test-ca", ca.string()}), "make-test-ca");
    fs::create_directories(dir / "tmp");
    port = free_port();
    const std::string d = dir.string(), body = R"({"release": {"version": "1.1"}, "delivery": {"targets": {}}})";
    write(dir / "nginx.conf",
          "load_module " + std::string(kEcho) + ";\nworker_processes 1;\ndaemon off;\npid " + d + "/nginx.pid;\n"
          "error_log " + d + "/error.log;\nworker_rlimit_nofile 16384;\nevents { worker_connections 8192; }\n"
          "http {\n  log_format conns '$connection $ssl_session_reused';\n  access_log " + d + "/access.log conns;\n"
          "  client_body_temp_path " + d + "/tmp;\n  proxy_temp_path " + d + "/tmp;\n  fastcgi_temp_path " + d + "/tmp;\n"
          "  uwsgi_temp_path " + d + "/tmp;\n  scgi_temp_path " + d + "/tmp;\n  keepalive_requests 100000;\n"
          "  ssl_certificate " + (ca / "server.pem").string() + ";\n  ssl_certificate_key " + (ca / "server.key").string() + ";\n"
          "  ssl_session_cache shared:bench:10m;\n  default_type application/json;\n"
          "  server {\n    listen 127.0.0.1:" + std::to_string(port) + " ssl http2;\n"
          "    location /feeds/silent/ { echo_sleep 3600; }\n"
          "    location /feeds/slow/ { echo_sleep 0.2; echo '" + body + "'; }\n"
          "    location /feeds/bulk/ { return 200 '" + body + "'; }\n  }\n}\n");
    std::vector<std::string> argv = {kProgram, "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid, kProgram, nullptr, nullptr, args.data(), environ) != 0) {
      pid = -1;
      problem = "cannot start nginx";
      return;
    }
    for (int i = 0; i < 500 && !accepts(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!accepts()) problem = "nginx does not listen (" + (dir / "error.log").string() + ")";
  }
  ~Nginx() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }

  static int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
  }
  bool accepts() const {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
  }
  std::string url(const std::string& kind, const std::string& id) const {
    return "https://127.0.0.1:" + std::to_string(port) + "/feeds/" + kind + "/" + id;
  }
  void clear_log() const { std::ofstream(dir / "access.log", std::ios::trunc); }
  // Connections that made requests since the log was cleared, and how many of them began
  // with a full TLS handshake.
  std::pair<long, long> connections() const {
    std::ifstream log(dir / "access.log");
    std::set<long> all, full;
    long id = 0;
    std::string reused;
    while (log >> id >> reused) {
      all.insert(id);
      if (reused != "r") full.insert(id);
    }
    return {static_cast<long>(all.size()), static_cast<long>(full.size())};
  }
};

Nginx& nginx() {
  static Nginx n(fixture().dir);
  return n;
}

enum Protocol { kHttp1 = 1, kHttp2 = 2 };

std::string feed_url(Protocol protocol, const std::string& kind, const std::string& id) {
  return protocol == kHttp2 ? nginx().url(kind, id) : catalog::storage_object_url(kind + id, "library.json");
}

// A catalog of `n` download entries "<kind><i>" whose feeds answer as `kind` says ("bulk" at
// once, "slow" after 200 ms, "late" after 3.5 s, "silent" never), from the stand-in
// (HTTP/1.1) or from nginx (HTTP/2), in the fixture's folder; and a curl configuration that
// fetches the same addresses.
struct FeedWorld {
  fs::path catalog, curl_config;
};

FeedWorld feed_world(Protocol protocol, int n, const std::string& kind) {
  const std::string name = kind + "-" + std::to_string(n) + "-h" + std::to_string(protocol);
  FeedWorld w{fixture().dir / (name + ".json"), fixture().dir / (name + ".curl")};
  if (fs::exists(w.catalog)) return w;
  auto doc = download_catalog(n, kind, "Feed ");
  std::string config = protocol == kHttp2 ? "cacert = \"" + std::string(ZARN_BENCH_CA_DIR) + "/ca.pem\"\n" : "";
  for (int i = 0; i < n; ++i) {
    const std::string url = feed_url(protocol, kind, std::to_string(i));
    if (protocol == kHttp2) doc["entries"][i]["feed"] = {{"type", "library"}, {"url", url}};
    config += "url = \"" + url + "\"\noutput = \"/dev/null\"\n";
  }
  write(w.catalog, doc.dump());
  write(w.curl_config, config);
  return w;
}

std::vector<std::string> scan_env(const fs::path& catalog, const fs::path& apps) {
  return {"HOME=" + (fixture().dir / "home").string(), "ZARN_LIBRARY_SCAN_ROOTS=" + apps.string(),
          "ZARN_LIBRARY_CATALOG=" + catalog.string()};
}

fs::path no_apps() {
  const fs::path empty = fixture().dir / "no-apps";
  fs::create_directories(empty);
  return empty;
}

// Connections opened, and over TLS full handshakes made, since the last call.
struct ConnectionCount {
  Protocol protocol;
  long opened = 0, full_handshakes = 0;
  void reset() {
    if (protocol == kHttp2) nginx().clear_log();
    else fixture().accepted = 0;
  }
  void take() {
    if (protocol == kHttp2) std::tie(opened, full_handshakes) = nginx().connections();
    else opened = fixture().accepted.exchange(0);
  }
};

// One `--scan` of the catalog, feeds on: the run, its live feeds and connections.
struct FeedScan {
  Child child;
  int live = -1;
  ConnectionCount connections;
};

FeedScan scan_feeds(Protocol protocol, const fs::path& catalog) {
  const fs::path out = fixture().dir / "scan-out.json";
  FeedScan r{{}, -1, {protocol}};
  r.connections.reset();
  r.child = run({ZARN_APP_EXE, "--scan"}, scan_env(catalog, no_apps()), true, out.string());
  r.connections.take();
  try {
    r.live = nlohmann::json::parse(read_text(out))["live_count"].get<int>();
  } catch (const std::exception&) {
  }
  return r;
}

bool serves(benchmark::State& state, Protocol protocol) {
  if (protocol == kHttp2 && !nginx().problem.empty()) {
    state.SkipWithError(nginx().problem.c_str());
    return false;
  }
  return true;
}

// The counters every feed benchmark reports of its `--scan` runs.
struct FeedCounters {
  double seconds = 0, live = 0, conns = 0, tls_full = 0;
  long rss = 0, threads = 0;
  int runs = 0;
  void add(const FeedScan& r) {
    seconds += r.child.seconds;
    live += r.live;
    conns += static_cast<double>(r.connections.opened);
    tls_full += static_cast<double>(r.connections.full_handshakes);
    rss = std::max(rss, r.child.max_rss_kib);
    threads = std::max(threads, r.child.max_threads);
    ++runs;
  }
  void report(benchmark::State& state, Protocol protocol) const {
    state.counters["live"] = live / runs;
    state.counters["conns"] = conns / runs;
    if (protocol == kHttp2) state.counters["tls_full"] = tls_full / runs;
    state.counters["MiB"] = static_cast<double>(rss) / 1024;
    state.counters["threads"] = static_cast<double>(threads);
  }
};

// Args: protocol, feeds, each answered at once. The same run fetches the same addresses with
// `curl --parallel --parallel-max 300` (its most); x_curl is --scan's time over curl's, off_ms
// the same --scan's with live feeds off (what the command costs besides fetching).
void BM_FeedsAnsweringAtOnce(benchmark::State& state) {
  const auto protocol = static_cast<Protocol>(state.range(0));
  const int n = static_cast<int>(state.range(1));
  if (!serves(state, protocol)) return;
  const FeedWorld w = feed_world(protocol, n, "bulk");
  double curl_s = 0, off_s = 0;
  FeedCounters scans, curls;
  auto off_env = scan_env(w.catalog, no_apps());
  off_env.push_back("ZARN_LIBRARY_NO_LIVE=");
  for (auto _ : state) {
    const FeedScan c = scan_feeds(protocol, w.catalog);
    if (c.child.code != 0) state.SkipWithError("--scan failed");
    off_s += run({ZARN_APP_EXE, "--scan"}, off_env).seconds;
    FeedScan y{{}, n, {protocol}};
    y.connections.reset();
    y.child = run({"/usr/bin/curl", "--silent", "--parallel", "--parallel-max", "300", "--config", w.curl_config.string()});
    y.connections.take();
    if (y.child.code != 0) state.SkipWithError("curl failed");
    state.SetIterationTime(c.child.seconds);
    scans.add(c);
    curls.add(y);
    curl_s += y.child.seconds;
  }
  scans.report(state, protocol);
  state.counters["x_curl"] = scans.seconds / curl_s;
  state.counters["curl_ms"] = 1e3 * curl_s / static_cast<double>(state.iterations());
  state.counters["curl_conns"] = curls.conns / curls.runs;
  if (protocol == kHttp2) state.counters["curl_tls_full"] = curls.tls_full / curls.runs;
  state.counters["off_ms"] = 1e3 * off_s / static_cast<double>(state.iterations());
}

// Args: protocol, feeds, and how they answer: 0 after 200 ms, 1 after 3.5 s, 2 never, 3 at once.
void BM_FeedsAnsweringLate(benchmark::State& state) {
  const auto protocol = static_cast<Protocol>(state.range(0));
  const int n = static_cast<int>(state.range(1));
  if (!serves(state, protocol)) return;
  const char* kinds[] = {"slow", "late", "silent", "bulk"};
  const FeedWorld w = feed_world(protocol, n, kinds[state.range(2)]);
  FeedCounters scans;
  for (auto _ : state) {
    const FeedScan c = scan_feeds(protocol, w.catalog);
    if (c.child.code != 0) state.SkipWithError("--scan failed");
    state.SetIterationTime(c.child.seconds);
    scans.add(c);
  }
  scans.report(state, protocol);
}

// Arg: n entries; the installed apps are every fifth one's (arg 1: 5) or each one's (1). Even
// entries match by identifier, odd ones carry none and match by name. Feeds off.
fs::path match_world(int n, int every) {
  const fs::path world = fixture().dir / ("match-" + std::to_string(n) + "-" + std::to_string(every));
  const fs::path catalog = world / "catalog.json";
  if (!fs::exists(catalog)) {
    auto doc = download_catalog(n, "m", "Match ");
    for (int i = 1; i < n; i += 2) doc["entries"][i].erase("bundle_ids");
    write(catalog, doc.dump());
    for (int i = 0; i < n; i += every) {
      const std::string id = (i % 2 ? "studio.zarn.other.m" : "studio.zarn.bench.m") + std::to_string(i);
      write(world / "apps" / ("Match " + std::to_string(i) + ".app") / "Contents" / "Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            "<key>CFBundleIdentifier</key><string>" + id + "</string>"
            "<key>CFBundleName</key><string>Match " + std::to_string(i) + "</string>"
            "<key>CFBundleShortVersionString</key><string>1.0</string></dict></plist>\n");
    }
  }
  return world;
}

std::vector<std::string> match_env(const fs::path& world) {
  auto env = scan_env(world / "catalog.json", world / "apps");
  env.push_back("ZARN_LIBRARY_NO_LIVE=");
  return env;
}

void BM_MatchEntriesAndApps(benchmark::State& state) {
  const auto env = match_env(match_world(static_cast<int>(state.range(0)), static_cast<int>(state.range(1))));
  for (auto _ : state) {
    const Child c = run({ZARN_APP_EXE, "--scan"}, env);
    if (c.code != 0) state.SkipWithError("--scan failed");
    state.SetIterationTime(c.seconds);
  }
}

// The instructions of one `--scan` of 5,000 entries x 1,000 apps, feeds off, as callgrind
// counts them (in millions).
void BM_ShelfInstructions(benchmark::State& state) {
  if (!fs::exists("/usr/bin/valgrind")) {
    state.SkipWithError("valgrind is not installed");
    return;
  }
  const auto env = match_env(match_world(5'000, 5));
  const fs::path report = fixture().dir / "callgrind.txt";
  for (auto _ : state) {
    const Child c = run({"/bin/sh", "-c", "exec /usr/bin/valgrind --tool=callgrind --callgrind-out-file=/dev/null "
                                          "--log-file='" + report.string() + "' '" ZARN_APP_EXE "' --scan"},
                        env);
    if (c.code != 0) state.SkipWithError("valgrind failed");
    state.SetIterationTime(c.seconds);
  }
  const std::string log = read_text(report);
  const auto at = log.find("Collected : ");
  if (at == std::string::npos) return;
  state.counters["Minstr"] = std::stod(log.substr(at + 12)) / 1e6;
}

using P = std::vector<int64_t>;
BENCHMARK(BM_FeedsAnsweringAtOnce)->ArgsProduct({{kHttp1, kHttp2}, {100, 1'000, 5'000}})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FeedsAnsweringLate)->Args(P{kHttp1, 40, 1})->Args(P{kHttp1, 1'000, 0})->Args(P{kHttp1, 2'000, 0})
    ->Args(P{kHttp2, 5'000, 0})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_FeedsAnsweringLate)->Args(P{kHttp1, 200, 3})->Args(P{kHttp1, 200, 2})->Args(P{kHttp1, 5'000, 2})->Args(P{kHttp2, 5'000, 2})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_MatchEntriesAndApps)->Args({500, 1})->Args({5'000, 1})->Args({5'000, 5})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ShelfInstructions)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LargeCatalog)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ScanCommandWithLiveFeeds)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_ScanCommandWithOneFeed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_OneFeedAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_ScanAndMatch)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ReadInfoPlistsOnly)->Unit(benchmark::kMicrosecond)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // A ratio is printed only when both of its runs were measured (a filter may leave one out).
    const auto ratio = [&](const char* what, const char* goal, const char* a, const char* b) {
      const auto x = times_.find(a), y = times_.find(b);
      if (x == times_.end() || y == times_.end() || y->second <= 0) return;
      std::printf("%s: %.2fx%s\n", what, x->second / y->second, goal);
    };
    const std::string feeds = "--scan with " + std::to_string(kFeeds) + " feeds";
    ratio((feeds + " vs one feed alone").c_str(), " (goal <= 1.3x)",
          "BM_ScanCommandWithLiveFeeds/iterations:10/real_time", "BM_OneFeedAlone/iterations:10/real_time");
    ratio((feeds + " vs --scan with one of them").c_str(), " (the cost of the feeds beyond the slowest)",
          "BM_ScanCommandWithLiveFeeds/iterations:10/real_time", "BM_ScanCommandWithOneFeed/iterations:10/real_time");
    ratio("scan and match vs reading the Info.plist files", " (goal <= 3x)", "BM_ScanAndMatch/real_time",
          "BM_ReadInfoPlistsOnly/real_time");
    const auto x = times_.find("BM_MatchEntriesAndApps/5000/1/iterations:3/manual_time"),
               y = times_.find("BM_MatchEntriesAndApps/500/1/iterations:3/manual_time");
    if (x != times_.end() && y != times_.end() && y->second > 0)
      std::printf("--scan of 5,000 entries x 5,000 apps vs 10 x (500 x 500): %.2fx (goal <= 1.2x)\n",
                  x->second / (10 * y->second));
    std::printf(
        "feeds (first arg 1: HTTP/1.1 from the stand-in, 2: HTTP/2 with TLS from nginx): live is the feeds that came\n"
        "  out live, conns the connections opened, tls_full the full TLS handshakes (goal: 1 per load)\n"
        "feeds answering at once: x_curl is --scan over curl --parallel --parallel-max 300 (goal <= 1.2x at 1,000 and 5,000)\n"
        "feeds answering late (last arg 0: after 200 ms, 1: after 3.5 s): goal every feed live\n"
        "feeds never answering (last arg 2): goal <= 8000 ms at 200 and <= 14000 ms at 5,000, MiB and threads no more\n"
        "  than as many feeds answering at once (last arg 3, and BM_FeedsAnsweringAtOnce/1/5000)\n"
        "shelf instructions (5,000 entries x 1,000 apps, feeds off): Minstr, millions of instructions\n");
    std::printf("crafted Info.plists: x_plain is the ratio to a plain list of the same size (goal <= 3x, <= 160 MiB)\n"
                "crafted catalogs: goal <= 2000 ms and <= 256 MiB\n"
                "large catalog (/0 live feeds off, /1 on): goal <= 2000 ms, <= 256 MiB and <= 64 threads\n");
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  static const auto lists = zt::crafted_info_plists("Zarn Relay");
  for (const auto& l : lists) {
    benchmark::RegisterBenchmark(("BM_CraftedInfoPlist/" + l.what).c_str(), BM_CraftedInfoPlist, l)
        ->Arg(&l - &lists[0])->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
  }
  static const auto catalogs = zt::hostile_catalogs(read_text(kShelfCatalog));
  for (const auto& c : catalogs) {
    benchmark::RegisterBenchmark(("BM_CraftedCatalog/" + c.what).c_str(), BM_CraftedCatalog, c)
        ->Arg(&c - &catalogs[0])->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
