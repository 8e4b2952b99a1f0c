// Rendering a page with a repeated block: the lesson's greeting page (9 rows)
// and larger tables, to show how the cost grows with the number of rows.
// Prints the cost per row of each size relative to the 9-row page.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "app/template_engine.h"

namespace {

const char kPage[] =
    "<html><body>{hello}, page <br><table border=1><th>c1</th><th>c2</th>"
    "<!--BEGIN list --><tr><td>{a1}</td><td>{a2}</td></tr><!--END list --></table></html>";

void BM_RenderRows(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  for (auto _ : state) {
    zor::TTemplate t;
    t.LoadTemplate(kPage);
    t.SetValue("hello", "hello");
    for (int n = 1; n <= rows; ++n) {
      t.SetBlockValue("a1", "cell 1," + std::to_string(n));
      t.SetBlockValue("a2", "cell 2," + std::to_string(n));
      t.AppendBlock("list");
    }
    benchmark::DoNotOptimize(t.Render());
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_RenderRows)->Arg(9)->Arg(100)->Arg(1000);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Ratios() const {
    auto base = times_.find("BM_RenderRows/9");
    if (base == times_.end()) return;
    for (const char* name : {"BM_RenderRows/100", "BM_RenderRows/1000"}) {
      auto it = times_.find(name);
      if (it == times_.end()) continue;
      const double rows = std::stod(std::string(name).substr(14));
      std::printf("ratio per-row cost %s / BM_RenderRows/9 = %.2f\n", name,
                  (it->second / rows) / (base->second / 9));
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Ratios();
  benchmark::Shutdown();
  return 0;
}
