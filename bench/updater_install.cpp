// Installing a 50 MiB signed update from a loopback server through the update plug-in (in a
// process of its own), against curl -o + minisign -Vm + tar -xzf + mv of the same files run one
// after another. Goals: wall time <= 1.2x the tools; the plug-in's peak resident memory under
// 64 MiB whatever the size. ZARN_BENCH_UPDATE_MIB changes the payload size.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <sodium.h>

#include "support.hpp"
#include "updater/updater.hpp"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string b64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

// The shared world: a key pair, the signed archive, and a server streaming it.
struct World {
  fs::path base, archive, sig, pub, apps;
  std::uint64_t size = 0;
  std::unique_ptr<FileServer> server;

  World() {
    base = fs::temp_directory_path() / ("zarn-bench-update-" + std::to_string(::getpid()));
    fs::remove_all(base);
    const fs::path src = base / "src/Zarn Suite.app/Contents/MacOS";
    fs::create_directories(src);
    apps = base / "Applications";
    std::size_t mib = 50;
    if (const char* v = std::getenv("ZARN_BENCH_UPDATE_MIB")) mib = std::stoul(v);
    write_random(src / "payload", mib, 7);
    std::ofstream(src / "zarn-library-app") << "new";
    // The installed build says the version it is offered as.
    std::ofstream(src.parent_path() / "Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleShortVersionString</key><string>0.3.2</string></dict></plist>\n";
    archive = base / "update.tar.gz";
    make_tar_gz(base / "src", "Zarn Suite.app", archive);
    fs::remove_all(base / "src");
    size = fs::file_size(archive);
    pub = base / "key.pub";
    must(run({"minisign", "-G", "-W", "-p", pub.string(), "-s", (base / "key.sec").string()}), "minisign -G");
    sig = base / "update.minisig";
    must(run({"minisign", "-S", "-s", (base / "key.sec").string(), "-m", archive.string(), "-x", sig.string()}),
         "minisign -S");

    server = std::make_unique<FileServer>("/update.tar.gz", archive);
  }
  ~World() {
    server.reset();
    fs::remove_all(base);
  }
  std::string url() const { return server->origin() + "/update.tar.gz"; }
  fs::path bundle() const { return apps / "Zarn Suite.app"; }
  // A small installed bundle to be replaced.
  void reset() {
    fs::remove_all(apps);
    fs::remove_all(base / "tools");
    fs::create_directories(bundle() / "Contents/MacOS");
    std::ofstream(bundle() / "Contents/MacOS/zarn-library-app") << "old";
  }
};

World& world() {
  static World w;
  return w;
}

double g_tools_seconds = 0;

void BM_ShellTools(benchmark::State& state) {
  World& w = world();
  double total = 0;
  for (auto _ : state) {
    w.reset();
    fs::remove_all(w.bundle());
    const fs::path dir = w.base / "tools";
    fs::create_directories(dir / "unpack");
    const std::string file = (dir / "update.tar.gz").string();
    double t = 0;
    Child c = run({"curl", "-s", "-o", file, w.url()});
    must(c, "curl");
    t += c.seconds;
    c = run({"minisign", "-V", "-q", "-p", w.pub.string(), "-x", w.sig.string(), "-m", file});
    must(c, "minisign -V");
    t += c.seconds;
    c = run({"tar", "-xzf", file, "-C", (dir / "unpack").string()});
    must(c, "tar");
    t += c.seconds;
    c = run({"mv", (dir / "unpack/Zarn Suite.app").string(), w.bundle().string()});
    must(c, "mv");
    t += c.seconds;
    state.SetIterationTime(t);
    total += t;
  }
  g_tools_seconds = total / static_cast<double>(state.iterations());
  state.counters["archive_MiB"] = static_cast<double>(w.size) / 1048576.0;
}

void BM_UpdatePlugin(benchmark::State& state) {
  World& w = world();
  double total = 0;
  long peak = 0;
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  for (auto _ : state) {
    w.reset();
    Child c = run({exe, "--install-child", (w.bundle() / "Contents/MacOS/zarn-library-app").string(), w.url(),
                   b64(slurp(w.pub)), b64(slurp(w.sig))});
    must(c, "the update");
    if (slurp(w.bundle() / "Contents/MacOS/zarn-library-app") != "new") throw std::runtime_error("not installed");
    state.SetIterationTime(c.seconds);
    total += c.seconds;
    peak = std::max(peak, c.max_rss_kib);
  }
  const double mean = total / static_cast<double>(state.iterations());
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
  if (g_tools_seconds > 0) state.counters["ratio_to_tools"] = mean / g_tools_seconds;
}

// Order matters: the ratio is taken against the benchmark registered before it.
BENCHMARK(BM_ShellTools)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdatePlugin)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// The measured process: one download and install, as the kit asks for it.
int install_child(char** argv) {
  namespace up = updater;
  const up::Settings settings{{}, argv[4], "0.3.1"};
  const up::Update update{"0.3.2", "", "", argv[3], argv[5]};
  auto r = up::detail::download_and_install(
      settings, update, argv[2], [](std::uint64_t, std::optional<std::uint64_t>) {}, [] {},
      platform::fs::system_moves());
  return r ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--install-child") return install_child(argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
