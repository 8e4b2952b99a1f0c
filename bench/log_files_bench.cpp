// Logging costs: a call whose switch is off against no call at all, and
// buffered against unbuffered writing. Prints the ratios after the run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "zor/log/log_files.h"

namespace {

// Times a switched-off log call against a bare flag test, and unbuffered against buffered writing
// to a folder of this process. The flag stays false, so the baseline is one relaxed load and a
// branch. main sets the folder before the benchmarks run; the reporter gathers times by name for
// the ratios printed at the end.
std::atomic<bool> g_plain_flag{false};

void BM_NoCall(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) {
    if (g_plain_flag.load(std::memory_order_relaxed)) ++n;
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_NoCall);

void BM_LogWhileOff(benchmark::State& state) {
  zor::LogActive = false;
  int n = 0;
  for (auto _ : state) {
    zor::Log("a line that is never formatted", "ERROR");
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_LogWhileOff);

std::string g_folder;

void WriteLines(benchmark::State& state, bool buffered) {
  // Folder and mode are set before logging is switched on, so no line goes out under earlier
  // settings.
  zor::SetLogFolder(g_folder);
  zor::LogBuffered = buffered;
  zor::LogActive = true;
  for (auto _ : state) zor::Log("connection 127.0.0.1:50000 closed by time-out", "TIMEOUT");
  // Runs after the timed loop, so this last flush is not in the measured time; it must precede the
  // removal of the folder.
  zor::LogFlush();
  zor::LogActive = false;
  zor::LogBuffered = false;
  std::filesystem::remove_all(g_folder);
}
void BM_LogUnbuffered(benchmark::State& state) { WriteLines(state, false); }
void BM_LogBuffered(benchmark::State& state) { WriteLines(state, true); }
BENCHMARK(BM_LogUnbuffered);
BENCHMARK(BM_LogBuffered);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // A later run of the same name replaces the earlier time.
    for (const Run& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Ratios() const {
    auto ratio = [&](const char* a, const char* b) {
      auto ia = times_.find(a), ib = times_.find(b);
      // A benchmark left out by a filter has no entry, so its ratio is skipped. Times of 30 and 10
      // print 3.00: the first costs three times the second.
      if (ia != times_.end() && ib != times_.end() && ib->second > 0)
        std::printf("ratio %s / %s = %.2f\n", a, b, ia->second / ib->second);
    };
    ratio("BM_LogWhileOff", "BM_NoCall");
    ratio("BM_LogUnbuffered", "BM_LogBuffered");
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  g_folder = "/tmp/zor_log_bench_" + std::to_string(::getpid());
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Ratios();
  benchmark::Shutdown();
  return 0;
}
