// The hub's two costs: the connections view asks both providers side by side (goal: at most
// 1.2x the slower provider alone), and a 1 MiB learning answer with 300 enrolments is parsed
// and written to the cache in under 20 ms with a heap peak under 32 MiB.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <thread>

#include "hub/connections.hpp"
#include "hub/hub.hpp"
#include "hub/learning.hpp"
#include "hub/live.hpp"

namespace {

// Heap bytes in use and their peak, over every allocation of the process.
std::atomic<std::size_t> g_live{0}, g_peak{0};

// Adds n to the live count, then raises the peak to the new total; when another thread changed the
// peak, the compare-exchange reloads it and retries until the stored peak is at least now.
// Example: live 10, peak 12 and n 5 give now 15, so the peak becomes 15.
void note_alloc(std::size_t n) {
  const std::size_t now = g_live.fetch_add(n) + n;
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

// Each block gets a 16-byte header in front of the returned pointer that holds the requested size,
// so delete can subtract exactly what was added without being told the size; the 16-byte offset
// keeps the pointer at malloc's 16-byte alignment.
void* operator new(std::size_t n) {
  void* p = std::malloc(n + 16);
  if (!p) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = n;
  note_alloc(n);
  return static_cast<char*>(p) + 16;
}
// Steps back 16 bytes to find the header, so every pointer passed here must come from the operator
// new above.
void operator delete(void* p) noexcept {
  if (!p) return;
  char* base = static_cast<char*>(p) - 16;
  g_live.fetch_sub(*reinterpret_cast<std::size_t*>(base));
  std::free(base);
}
// The sized and array forms all route through the two operators above, so each allocation is
// counted once and freed through its header.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

constexpr int kDelayMs = 300;

// A provider that answers its status request after 300 ms.
class SlowProvider {
 public:
  // Binds a free loopback port, serves on its own thread, and waits until the server is running so
  // that the first request is not refused.
  SlowProvider() {
    srv_.Get("/api/connect/status", [](const httplib::Request&, httplib::Response& res) {
      // The sleep runs on the server's handler thread, so each status answer takes at least
      // kDelayMs.
      std::this_thread::sleep_for(std::chrono::milliseconds(kDelayMs));
      res.set_content(R"({"connections":[{"client":"mirano","status":"active"}]})", "application/json");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop makes listen_after_bind return, which lets join finish.
  ~SlowProvider() {
    srv_.stop();
    thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
};

// Two separate servers with the same delay, so the connections view can ask both at once; cache is
// the path the view is given for its cache.
struct Providers {
  SlowProvider goals, learning;
  std::filesystem::path cache = std::filesystem::temp_directory_path() / "zarn-bench-hub" / "hub-cache.json";
  // The origins are passed in the order learning, goals, then a meeting origin that no server in
  // this file answers.
  hub::Services services() const { return {learning.origin(), goals.origin(), "https://meet.zarn.test"}; }
};

// Built on first use and kept until exit, so the servers start once for every benchmark.
Providers& providers() {
  static Providers p;
  return p;
}

// One request to one provider; both providers sleep the same 300 ms, so this is also the slower
// provider alone.
void BM_OneProviderAlone(benchmark::State& state) {
  auto& p = providers();
  for (auto _ : state) benchmark::DoNotOptimize(hub::call(p.goals.origin() + "/api/connect/status", "t"));
}

void BM_ConnectionsLive(benchmark::State& state) {
  auto& p = providers();
  // Built once outside the loop, so each iteration times only the view.
  const hub::GateOutcome open = hub::OpenGate{"t", "ann@example.test", auth::SESSION_GENERATION.load(), std::nullopt, nullptr};
  for (auto _ : state) {
    auto v = hub::connections_with(open, base::remote_text::now_secs(), p.cache, p.services());
    // A view that is not ok stops the run with an error.
    if (v["state"] != "ok") state.SkipWithError("connections view not ok");
  }
}

// Every description holds pad bytes of 'd', which need no escaping, so the dumped answer grows by
// exactly 300 × pad bytes.
std::string learning_answer(std::size_t pad) {
  hub::Json answer = {{"orgs", {{{"id", "o1"}, {"name", "Acme"}}}}, {"suggestions", hub::Json::array()}};
  hub::Json enrolments = hub::Json::array();
  for (int i = 0; i < 300; ++i) {
    enrolments.push_back({{"resourceId", "course-" + std::to_string(i)},
                          {"orgId", "o1"},
                          {"title", "Course number " + std::to_string(i) + " on the quarter's goals"},
                          {"status", i % 3 == 0 ? "completed" : "in_progress"},
                          {"progressPct", i % 100 + 0.5},
                          {"linkedObjectiveId", "rock-" + std::to_string(i)},
                          {"description", std::string(pad, 'd')}});
  }
  answer["enrolments"] = std::move(enrolments);
  return answer.dump();
}

// 300 enrolments padded to just under the 1 MiB read limit.
std::string learning_answer() {
  // First measures the answer with no padding, then shares what is left below hub::kMaxBody
  // equally over the 300 descriptions; the division rounds down, so the answer never exceeds
  // kMaxBody. Example: a kMaxBody of 1048576 and bare at 90000 give pad 3195, for 90000 + 958500 =
  // 1048500 bytes.
  const std::size_t bare = learning_answer(0).size();
  return learning_answer((hub::kMaxBody - bare) / 300);
}

// Largest heap rise above the baseline in any iteration, printed by the reporter.
std::size_t g_learning_peak = 0;

void BM_LearningParseAndWrite(benchmark::State& state) {
  static const std::string body = learning_answer();
  const auto cache = std::filesystem::temp_directory_path() / "zarn-bench-hub" / "learning-cache.json";
  for (auto _ : state) {
    // Resetting the peak to the current live count makes the peak cover only this iteration's
    // growth.
    g_peak.store(g_live.load());
    const std::size_t base = g_live.load();
    const auto answer = hub::Json::parse(body);
    const auto data = hub::to_json(hub::parse_learning(answer, "https://learn.zarn.test"));
    hub::cache_write(cache, "ann@example.test", "learning", base::remote_text::now_secs(), data);
    // Subtracting base leaves the extra heap needed for parsing, converting and writing the cache,
    // temporaries included.
    g_learning_peak = std::max(g_learning_peak, g_peak.load() - base);
  }
  state.counters["answer_bytes"] = static_cast<double>(body.size());
}

// An answer of about 1 MiB that is almost all organisations, every item naming one that is
// not there: each lookup must not walk the whole list.
std::string many_orgs_answer() {
  // The 68,000 organisations make up most of the 1 MiB, and all 600 items (300 enrolments and 300
  // suggestions) name the missing org "absent", so scanning the list for each lookup would cost
  // 600 × 68,000 comparisons.
  hub::Json orgs = hub::Json::array();
  for (int i = 0; i < 68000; ++i) orgs.push_back({{"id", "o" + std::to_string(i)}, {"name", "N"}});
  hub::Json items = hub::Json::array();
  for (int i = 0; i < 300; ++i) items.push_back({{"resourceId", "c" + std::to_string(i)}, {"orgId", "absent"}});
  return hub::Json{{"orgs", std::move(orgs)}, {"enrolments", items}, {"suggestions", items}}.dump();
}

void BM_LearningManyOrgs(benchmark::State& state) {
  // Parsed once, so each iteration times only parse_learning.
  static const hub::Json answer = hub::Json::parse(many_orgs_answer());
  for (auto _ : state) benchmark::DoNotOptimize(hub::parse_learning(answer, "https://learn.zarn.test"));
  state.counters["orgs"] = 68000;
}

// Five iterations each, since every iteration waits at least 300 ms.
BENCHMARK(BM_OneProviderAlone)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ConnectionsLive)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LearningParseAndWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LearningManyOrgs)->Unit(benchmark::kMillisecond);

// Names are matched by prefix because a benchmark with a fixed iteration count reports a name with
// a suffix such as /iterations:5.
class GoalReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.benchmark_name().starts_with("BM_OneProviderAlone")) alone_ = r.GetAdjustedRealTime();
      if (r.benchmark_name().starts_with("BM_ConnectionsLive")) both_ = r.GetAdjustedRealTime();
      if (r.benchmark_name().starts_with("BM_LearningParseAndWrite")) learning_ = r.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // A line is printed only when all of its runs reported, so filtering out a benchmark drops its
    // line.
    if (alone_ > 0 && both_ > 0)
      std::printf("connections view / slower provider alone: %.2fx (goal <= 1.2x)\n", both_ / alone_);
    // learning_ is in milliseconds, because GetAdjustedRealTime returns the run's own time unit
    // and this benchmark is registered with kMillisecond.
    if (learning_ > 0)
      std::printf("1 MiB learning answer parsed and cached: %.2f ms (goal < 20 ms), heap peak %.1f MiB (goal < 32 MiB)\n",
                  learning_, static_cast<double>(g_learning_peak) / (1 << 20));
  }

 private:
  double alone_ = 0, both_ = 0, learning_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  GoalReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ec;
  // Removes the directory that the cache paths of Providers and of the learning benchmark share.
  std::filesystem::remove_all(std::filesystem::temp_directory_path() / "zarn-bench-hub", ec);
}
