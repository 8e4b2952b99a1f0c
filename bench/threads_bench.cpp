// Job throughput of virtual threads on the worker pool, side by side with a
// plain queue (one mutex, one condition variable) served by as many
// std::threads as the pool can use for that many virtual threads. Both run the
// same jobs, posted by the same number of posting threads; the pool also keeps
// each virtual thread's jobs in order and one at a time, which the plain queue
// does not. Prints jobs per second and jobs per CPU-second (the whole
// process: posters, workers and the waiting thread) of both, and the ratios.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zor/platform/clock.h"
#include "zor/platform/sync.h"
#include "zor/threads/thread_pool.h"

namespace zor {
namespace {

constexpr int kJobs = 1000000;
constexpr int kPosters = 4;

// Completion: the job that finishes the last of kJobs sets the event.
struct Tally {
  std::atomic<int> left{kJobs};
  std::atomic<bool> order_broken{false};
  TZorEvent done{true, false};
  void One() {
    if (left.fetch_sub(1, std::memory_order_acq_rel) == 1) done.SetEvent();
  }
};

// Per virtual thread and poster: the last sequence number run. Written only
// by the jobs of that virtual thread, which the pool serialises.
struct Lane {
  std::vector<int> last = std::vector<int>(kPosters, -1);
};

class SmallJob : public TZorJob {
 public:
  SmallJob(Tally* tally, Lane* lane, int poster, int seq)
      : tally_(tally), lane_(lane), poster_(poster), seq_(seq) {}
  bool Run(TZorThread*) override {
    Work();
    return true;
  }
  void Kill() override { delete this; }
  // The job itself: check and advance its lane's order, count.
  void Work() {
    if (lane_ != nullptr) {
      if (lane_->last[poster_] >= seq_) tally_->order_broken.store(true, std::memory_order_relaxed);
      lane_->last[poster_] = seq_;
    }
    tally_->One();
  }

 private:
  Tally* tally_;
  Lane* lane_;
  int poster_;
  int seq_;
};

class BenchThread : public TZorThread {
 public:
  explicit BenchThread(TZorEvent* gone) : gone_(gone) {}

 protected:
  ~BenchThread() override { gone_->SetEvent(); }

 private:
  TZorEvent* gone_;
};

std::map<int, std::vector<double>> g_pool_rate, g_plain_rate, g_pool_cpu_rate, g_plain_cpu_rate;

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int WorkersFor(int vthreads) { return std::min<int>(vthreads, PoolMaxWorkers); }

void BM_VirtualThreads(benchmark::State& state, int vthreads) {
  uint64_t total_ms = 0;
  double total_cpu = 0;
  int runs = 0;
  for (auto _ : state) {
    ThreadPoolStart();
    std::vector<TZorEvent> gone(vthreads);
    std::vector<BenchThread*> threads;
    std::vector<Lane> lanes(vthreads);
    for (int i = 0; i < vthreads; ++i) threads.push_back(new BenchThread(&gone[i]));
    Tally tally;
    uint64_t start = GetTickCount64();
    double cpu_start = ProcessCpuSeconds();
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p)
      posters.emplace_back([&, p] {
        int seq = 0;
        for (int i = p; i < kJobs; i += kPosters, ++seq) {
          int v = (i / kPosters + p) % vthreads;
          TZorThread::PostJob(threads[v], new SmallJob(&tally, &lanes[v], p, seq));
        }
      });
    for (auto& t : posters) t.join();
    tally.done.WaitFor();
    uint64_t ms = std::max<uint64_t>(1, GetTickCount64() - start);
    total_cpu += ProcessCpuSeconds() - cpu_start;
    total_ms += ms;
    ++runs;
    state.SetIterationTime(static_cast<double>(ms) / 1000.0);
    if (tally.order_broken) state.SkipWithError("virtual thread order broken");
    for (int i = 0; i < vthreads; ++i) {
      threads[i]->Stop();
      gone[i].WaitFor();
    }
    ThreadPoolStop();
  }
  double rate = runs * static_cast<double>(kJobs) * 1000.0 / static_cast<double>(total_ms);
  state.counters["jobs_per_s"] = rate;
  state.counters["jobs_per_cpu_s"] = runs * static_cast<double>(kJobs) / total_cpu;
  g_pool_rate[vthreads].push_back(rate);
  g_pool_cpu_rate[vthreads].push_back(runs * static_cast<double>(kJobs) / total_cpu);
}

// The plain queue: one lock and one condition variable, no order per lane.
class PlainQueue {
 public:
  explicit PlainQueue(int workers) {
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { Serve(); });
  }
  ~PlainQueue() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cond_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void Post(SmallJob* job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(job);
    }
    cond_.notify_one();
  }

 private:
  void Serve() {
    for (;;) {
      SmallJob* job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;
        job = queue_.front();
        queue_.pop_front();
      }
      job->Work();
      delete job;
    }
  }
  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<SmallJob*> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

void BM_PlainQueue(benchmark::State& state, int vthreads) {
  uint64_t total_ms = 0;
  double total_cpu = 0;
  int runs = 0;
  for (auto _ : state) {
    PlainQueue queue(WorkersFor(vthreads));
    Tally tally;
    uint64_t start = GetTickCount64();
    double cpu_start = ProcessCpuSeconds();
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p)
      posters.emplace_back([&, p] {
        int seq = 0;
        for (int i = p; i < kJobs; i += kPosters, ++seq)
          queue.Post(new SmallJob(&tally, nullptr, p, seq));
      });
    for (auto& t : posters) t.join();
    tally.done.WaitFor();
    uint64_t ms = std::max<uint64_t>(1, GetTickCount64() - start);
    total_cpu += ProcessCpuSeconds() - cpu_start;
    total_ms += ms;
    ++runs;
    state.SetIterationTime(static_cast<double>(ms) / 1000.0);
  }
  double rate = runs * static_cast<double>(kJobs) * 1000.0 / static_cast<double>(total_ms);
  state.counters["jobs_per_s"] = rate;
  state.counters["jobs_per_cpu_s"] = runs * static_cast<double>(kJobs) / total_cpu;
  g_plain_rate[vthreads].push_back(rate);
  g_plain_cpu_rate[vthreads].push_back(runs * static_cast<double>(kJobs) / total_cpu);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace
}  // namespace zor

int main(int argc, char** argv) {
  constexpr int kRounds = 5;
  // Pool and plain queue alternate, so that a change in the machine's load
  // hits both sides alike; the table takes the medians.
  for (int round = 0; round < kRounds; ++round)
    for (int v : {1, 64, 1000}) {
      benchmark::RegisterBenchmark(("pool/virtual_threads:" + std::to_string(v)).c_str(),
                                   zor::BM_VirtualThreads, v)
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("plain/threads:" + std::to_string(zor::WorkersFor(v))).c_str(),
                                   zor::BM_PlainQueue, v)
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\n%d jobs from %d posting threads, median of %d alternating rounds\n", zor::kJobs,
              zor::kPosters, kRounds);
  std::printf("%-16s %-8s %13s %13s %6s %15s %15s %6s\n", "virtual threads", "workers",
              "pool jobs/s", "plain jobs/s", "ratio", "pool jobs/CPU-s", "plain jobs/CPU-s",
              "ratio");
  for (auto& [v, rates] : zor::g_pool_rate) {
    auto it = zor::g_plain_rate.find(v);
    if (it == zor::g_plain_rate.end()) continue;
    double pool = zor::Median(rates), plain = zor::Median(it->second);
    double pool_cpu = zor::Median(zor::g_pool_cpu_rate[v]);
    double plain_cpu = zor::Median(zor::g_plain_cpu_rate[v]);
    std::printf("%-16d %-8d %13.0f %13.0f %6.2f %15.0f %15.0f %6.2f\n", v, zor::WorkersFor(v), pool,
                plain, pool / plain, pool_cpu, plain_cpu, pool_cpu / plain_cpu);
  }
  return 0;
}
