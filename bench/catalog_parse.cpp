// Parsing and writing back a 200-entry catalog, against a plain nlohmann parse and dump of
// the same text. Goal: the strict reader costs at most 3x the plain one.
// A wide catalog: one entry with many distinct unknown keys (1.9 MB, and one near the bound on
// values, 6 MB). Goal: parsed in well under a second per megabyte.
// The same with keys that all share one std::hash value (about 10 MB). Goal: as fast per
// megabyte as distinct keys; the duplicate check does not depend on the hash.
// A page command call whose arguments hold 80,000 keys (about 1 MB), against a call of the same
// size whose arguments hold one string. Goal: linear, within a few times the plain one.
#include <benchmark/benchmark.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "catalog/load.hpp"
#include "catalog/records.hpp"
#include "platform/shell/shell.hpp"
#include "tests/support/colliding_keys.hpp"

namespace {

std::string big_catalog() {
  auto base = nlohmann::ordered_json::parse(catalog::embedded_catalog_text());
  nlohmann::ordered_json doc = base;
  doc["entries"] = nlohmann::ordered_json::array();
  for (int i = 0; i < 200; ++i) {
    auto e = base["entries"][i % base["entries"].size()];
    e["id"] = e["id"].get<std::string>() + "-" + std::to_string(i);
    e["order"] = i;
    e["art"] = {{"kind", "cover"}, {"src", "/art/" + std::to_string(i) + ".png"}, {"palette", {1, 2, 3}}};
    doc["entries"].push_back(e);
  }
  return doc.dump(2);
}

const std::string& text() {
  static const std::string t = big_catalog();
  return t;
}

void BM_StrictParseAndWrite(benchmark::State& state) {
  for (auto _ : state) {
    auto c = catalog::parse(text());
    std::string out = catalog::to_json(*c).dump(2);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}

void BM_PlainNlohmannParseAndDump(benchmark::State& state) {
  for (auto _ : state) {
    auto j = nlohmann::ordered_json::parse(text());
    std::string out = j.dump(2);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}

// {"schema":1,"entries":[{"id":"wide","name":"Wide","x000001":0,…}]} with `keys` unknown keys.
std::string wide_catalog(std::size_t keys) {
  std::string s = R"({"schema":1,"entries":[{"id":"wide","name":"Wide")";
  s.reserve(keys * 12 + 64);
  char key[32];
  for (std::size_t i = 0; i < keys; ++i) {
    std::snprintf(key, sizeof key, ",\"x%07zu\":0", i);
    s += key;
  }
  return s + "}]}";
}

// The wide catalog's entry with `keys` keys of one std::hash value, 104 bytes each.
std::string colliding_catalog(std::size_t keys) {
  std::string s = R"({"schema":1,"entries":[{"id":"wide","name":"Wide")";
  for (const auto& k : zt::std_hash_colliding_keys(keys, 88)) s += "," + nlohmann::json(k).dump() + ":0";
  return s + "}]}";
}

void report_per_megabyte(benchmark::State& state, const std::string& doc) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
  state.counters["MB"] = static_cast<double>(doc.size()) / 1e6;
  state.counters["s_per_MB"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(doc.size()) / 1e6,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_CollidingKeysParse(benchmark::State& state) {
  const std::string doc = colliding_catalog(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto c = catalog::parse(doc);
    if (!c) state.SkipWithError(c.error().c_str());
    benchmark::DoNotOptimize(c);
  }
  report_per_megabyte(state, doc);
}

void BM_WideEntryParse(benchmark::State& state) {
  const std::string doc = wide_catalog(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto c = catalog::parse(doc);
    if (!c) state.SkipWithError(c.error().c_str());
    benchmark::DoNotOptimize(c);
  }
  report_per_megabyte(state, doc);
}

std::string many_keys_call() {
  std::string s = R"({"command":"x","args":{)";
  for (int i = 0; i < 80'000; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  return s + "}}";
}

void read_call(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    platform::shell::Invoke call;
    if (!platform::shell::read_command_call(text, call)) state.SkipWithError("not read");
    benchmark::DoNotOptimize(call);
  }
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}

void BM_PageCallManyKeys(benchmark::State& state) {
  static const std::string text = many_keys_call();
  read_call(state, text);
}

void BM_PageCallOneString(benchmark::State& state) {
  static const std::string text =
      R"({"command":"x","args":{"s":")" + std::string(many_keys_call().size() - 32, 'x') + "\"}}";
  read_call(state, text);
}

BENCHMARK(BM_StrictParseAndWrite);
BENCHMARK(BM_PageCallManyKeys)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageCallOneString)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainNlohmannParseAndDump);
BENCHMARK(BM_WideEntryParse)->Arg(160'000)->Arg(499'000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CollidingKeysParse)->Arg(80'000)->Unit(benchmark::kMillisecond)->Iterations(3);

// Prints the ratio of the two means after the usual report.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.benchmark_name() == "BM_StrictParseAndWrite") strict_ = r.GetAdjustedRealTime();
      if (r.benchmark_name() == "BM_PlainNlohmannParseAndDump") plain_ = r.GetAdjustedRealTime();
      if (r.benchmark_name() == "BM_PageCallManyKeys") keys_ = r.GetAdjustedRealTime();
      if (r.benchmark_name() == "BM_PageCallOneString") string_ = r.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (strict_ > 0 && plain_ > 0) {
      std::printf("catalog parse+write ratio to plain parse+dump: %.2fx (goal <= 3x)\n", strict_ / plain_);
    }
    std::printf("wide catalog: see s_per_MB above (goal well under 1 s per MB)\n");
    if (keys_ > 0 && string_ > 0) {
      std::printf("page call with 80,000 keys vs one string of the same size: %.2fx\n", keys_ / string_);
    }
  }

 private:
  double strict_ = 0, plain_ = 0, keys_ = 0, string_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
