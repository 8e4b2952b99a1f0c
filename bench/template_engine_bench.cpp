// Rendering a page with a repeated block: the lesson's greeting page, larger
// tables to show how the cost grows with the number of rows, and the same
// tables with a value that holds a brace, which the engine renders with one
// search-and-replace pass per name instead of one pass over the text.
// Prints the cost per row of each size relative to the 9-row page, and the
// cost of the passes by name relative to the single pass.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "zor/app/lesson_pages.h"
#include "zor/app/template_engine.h"

namespace {

const char kPage[] =
    "<html><body>{hello}, page <br><table border=1><th>c1</th><th>c2</th>"
    "<!--BEGIN list --><tr><td>{a1}</td><td>{a2}</td></tr><!--END list --></table></html>";

void RenderRows(benchmark::State& state, const char* greeting) {
  const int rows = static_cast<int>(state.range(0));
  for (auto _ : state) {
    zor::TTemplate t;
    t.LoadTemplate(kPage);
    t.SetValue("hello", greeting);
    for (int n = 1; n <= rows; ++n) {
      t.SetBlockValue("a1", "cell 1," + std::to_string(n));
      t.SetBlockValue("a2", "cell 2," + std::to_string(n));
      t.AppendBlock("list");
    }
    benchmark::DoNotOptimize(t.Render());
  }
  state.SetItemsProcessed(state.iterations() * rows);
}

void BM_RenderRows(benchmark::State& state) { RenderRows(state, "hello"); }
void BM_RenderRowsByName(benchmark::State& state) { RenderRows(state, "{hello}"); }
BENCHMARK(BM_RenderRows)->Arg(9)->Arg(100)->Arg(1000);
BENCHMARK(BM_RenderRowsByName)->Arg(9)->Arg(100)->Arg(1000);

void BM_HelloPage(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zor::HelloPage());
}
BENCHMARK(BM_HelloPage);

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
    for (const char* rows : {"9", "100", "1000"}) {
      auto one = times_.find(std::string("BM_RenderRows/") + rows);
      auto passes = times_.find(std::string("BM_RenderRowsByName/") + rows);
      if (one == times_.end() || passes == times_.end()) continue;
      std::printf("ratio passes by name / one pass, %s rows = %.2f\n", rows,
                  passes->second / one->second);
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
