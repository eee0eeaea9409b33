// Parsing and writing back a 200-entry catalog, against a plain nlohmann parse and dump of
// the same text. Goal: the strict reader costs at most 3x the plain one.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "catalog/load.hpp"
#include "catalog/records.hpp"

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

BENCHMARK(BM_StrictParseAndWrite);
BENCHMARK(BM_PlainNlohmannParseAndDump);

// Prints the ratio of the two means after the usual report.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.benchmark_name() == "BM_StrictParseAndWrite") strict_ = r.GetAdjustedRealTime();
      if (r.benchmark_name() == "BM_PlainNlohmannParseAndDump") plain_ = r.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (strict_ > 0 && plain_ > 0) {
      std::printf("catalog parse+write ratio to plain parse+dump: %.2fx (goal <= 3x)\n", strict_ / plain_);
    }
  }

 private:
  double strict_ = 0, plain_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
