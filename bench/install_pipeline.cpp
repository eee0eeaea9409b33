// Installing a 200 MiB tar.gz from a loopback server through the built executable, against
// curl -o + sha256sum + tar -xzf + cp -a of the same file run one after another.
// Goals: wall time <= 1.1x the tools; the app's peak resident memory under 64 MiB whatever
// the file's size; install::sha256_file >= 0.9x the throughput of openssl dgst -sha256.
// ZARN_BENCH_ARCHIVE_MIB changes the archive size.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support.hpp"
#include "install/digest.hpp"

namespace fs = std::filesystem;

namespace {

// The shared world: archive, Mac root, home, catalog, and a server streaming the archive.
struct World {
  // Everything is kept under base, so removing base at teardown clears the archive, root, home,
  // catalog and any tool output.
  fs::path base, root, home, archive, catalog;
  std::uint64_t size = 0;
  std::string sha;
  std::unique_ptr<FileServer> server;

  // Each step needs the one before it: the bundle is packed, its size and digest are taken, the
  // server is started, and only then is the catalog written, since it quotes the server's address,
  // the size and the digest.
  World() {
    base = fs::temp_directory_path() / ("zarn-bench-install-" + std::to_string(::getpid()));
    // Clears anything a previous run with the same pid left behind.
    fs::remove_all(base);
    fs::create_directories(base / "src/App.app/Contents/MacOS");
    root = base / "root";
    home = base / "home";
    fs::create_directories(home);
    // Setup stops with an exception if the script does not exit 0.
    must(run({"/bin/bash", std::string(ZARN_SOURCE_DIR) + "/tools/mac/make-mac-root", root.string()}), "make-mac-root");

    std::size_t mib = 200;
    // stoul throws on a value that is not a number, which ends setup.
    if (const char* v = std::getenv("ZARN_BENCH_ARCHIVE_MIB")) mib = std::stoul(v);
    {
      write_random(base / "src/App.app/Contents/MacOS/payload", mib, 42);
      std::ofstream(base / "src/App.app/Contents/Info.plist")
          << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
             "<string>studio.zarn.bench.app</string><key>CFBundleShortVersionString</key><string>1.0</string>"
             "</dict></plist>";
    }
    archive = base / "App.tar.gz";
    make_tar_gz(base / "src", "App.app", archive);
    // Once the archive exists, only the archive is needed.
    fs::remove_all(base / "src");
    size = fs::file_size(archive);
    // value() throws if there is no digest, since the catalog cannot be written without one.
    sha = install::sha256_file(archive).value();

    server = std::make_unique<FileServer>("/App.tar.gz", archive);

    nlohmann::json target = {{"platform", "darwin-aarch64"}, {"url", url()}, {"file", "App.tar.gz"},
                             {"kind", "tar.gz"}, {"size", size}, {"sha256", sha}, {"signing", "estate-notarized"}};
    nlohmann::json doc = {{"schema", 1},
                          {"entries", {{{"id", "benchapp"}, {"name", "App"}, {"kind", "app"}, {"mode", "download"},
                                        {"soon", false}, {"release", {{"version", "1.0"}}},
                                        {"targets", {target}}}}}};
    catalog = base / "catalog.json";
    std::ofstream(catalog) << doc.dump();
  }
  ~World() {
    server.reset();
    fs::remove_all(base);
  }
  // Valid only once the constructor has set server.
  std::string url() const { return server->origin() + "/App.tar.gz"; }
  // Removes what either pipeline installed, so each iteration starts from the same state;
  // remove_all accepts paths that do not exist.
  void clean() {
    fs::remove_all(home / "Library");
    fs::remove_all(root / "Applications/App.app");
    fs::remove_all(base / "tools");
  }
};

World& world() {
  static World w;
  return w;
}

// Mean seconds of the tool chain and of openssl, which the benchmarks registered after them read.
double g_tools_seconds = 0;
double g_openssl_seconds = 0;

void BM_ShellTools(benchmark::State& state) {
  World& w = world();
  const fs::path dir = w.base / "tools";
  double total = 0;
  for (auto _ : state) {
    w.clean();
    fs::create_directories(dir / "unpack");
    fs::create_directories(dir / "Applications");
    const std::string file = (dir / "App.tar.gz").string();
    double t = 0;
    // Only the four tools' own run times are summed, so cleaning and creating directories stay out
    // of the timing; each step throws if its tool fails.
    Child c = run({"curl", "-s", "-o", file, w.url()});
    must(c, "curl");
    t += c.seconds;
    c = run({"sha256sum", file});
    must(c, "sha256sum");
    t += c.seconds;
    c = run({"tar", "-xzf", file, "-C", (dir / "unpack").string()});
    must(c, "tar");
    t += c.seconds;
    c = run({"cp", "-a", (dir / "unpack/App.app").string(), (dir / "Applications/App.app").string()});
    must(c, "cp");
    t += c.seconds;
    // With manual time the iteration counts as t, not as the wall time of the loop body.
    state.SetIterationTime(t);
    total += t;
  }
  g_tools_seconds = total / static_cast<double>(state.iterations());
  state.counters["archive_MiB"] = static_cast<double>(w.size) / 1048576.0;
}

void BM_InstallPipeline(benchmark::State& state) {
  World& w = world();
  double total = 0;
  long peak = 0;
  // run appends these to this process's environment, so the app works entirely inside the world's
  // home, root and catalog.
  const std::vector<std::string> env = {"HOME=" + w.home.string(), "ZARN_MAC_ROOT=" + w.root.string(),
                                        "ZARN_LIBRARY_CATALOG=" + w.catalog.string(), "ZARN_LIBRARY_NO_LIVE=",
                                        "ZARN_LIBRARY_SCAN_ROOTS=" + (w.root / "Applications").string()};
  for (auto _ : state) {
    w.clean();
    // The whole process counts, start and exit included, as it does for each tool.
    Child c = run({ZARN_APP_EXE, "--install", "benchapp"}, env);
    must(c, "the install");
    state.SetIterationTime(c.seconds);
    total += c.seconds;
    // Largest peak over the iterations, in KiB as wait4 reports it.
    peak = std::max(peak, c.max_rss_kib);
  }
  const double mean = total / static_cast<double>(state.iterations());
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
  // g_tools_seconds is 0 when BM_ShellTools has not run, for example under a filter, and the ratio
  // is then left out.
  if (g_tools_seconds > 0) state.counters["ratio_to_tools"] = mean / g_tools_seconds;
}

void BM_OpensslDgst(benchmark::State& state) {
  World& w = world();
  double total = 0;
  for (auto _ : state) {
    // This time includes starting openssl, while BM_Sha256File times only the call itself.
    Child c = run({"openssl", "dgst", "-sha256", w.archive.string()});
    must(c, "openssl");
    state.SetIterationTime(c.seconds);
    total += c.seconds;
  }
  g_openssl_seconds = total / static_cast<double>(state.iterations());
  // Counts the archive's bytes for each iteration, so the reported rate is hashing throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w.size));
}

void BM_Sha256File(benchmark::State& state) {
  World& w = world();
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto d = install::sha256_file(w.archive);
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(d);
    state.SetIterationTime(t);
    total += t;
  }
  const double mean = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w.size));
  // openssl's time divided by this mean, so a value above 1 means faster than openssl. Example:
  // openssl at 0.5 s and a mean of 0.55 s give 0.91.
  if (g_openssl_seconds > 0) state.counters["throughput_ratio_to_openssl"] = g_openssl_seconds / mean;
}

// Order matters: each ratio is taken against the benchmark registered before it.
BENCHMARK(BM_ShellTools)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InstallPipeline)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpensslDgst)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256File)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
