/*
 * Times the stages of a request by stamping clock values per descriptor and counting the gaps
 * between them in histograms. The marks on a descriptor build on each other in the order
 * readiness, delivered, run start, run end: each later one reads a time that an earlier one stored
 * and passes the difference to Record. Record writes to a histogram owned by the calling thread,
 * so the registry lock is taken only to create, report or reset histograms. Report merges the
 * histograms into a text table, which a static object's destructor also writes at process exit.
 */
#include "zor/platform/stage_latency.h"

#if defined(ZOR_STAGE_LATENCY) && ZOR_STAGE_LATENCY

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace zor::stage_latency {
namespace {

// Log-linear buckets: values below 8 exactly, above that 8 buckets per power
// of two (an eighth of the value wide).
constexpr int kBuckets = 62 * 8;

// For 100, e is 6, so the bucket is (6 - 2) * 8 + (12 & 7) = 36, which holds 96 to 103. The
// largest 64-bit value lands in 61 * 8 + 7 = 495, the last bucket, so no range check is needed.
int BucketOf(uint64_t v) {
  if (v < 8) return static_cast<int>(v);
  const int e = 63 - __builtin_clzll(v);
  return (e - 2) * 8 + static_cast<int>((v >> (e - 3)) & 7);
}

// Inverse of BucketOf up to the bucket's width: bucket 36 gives e = 6, low = 12 << 3 = 96 and the
// middle 100. Values below 16 come back exactly, as their buckets are one wide.
uint64_t BucketMiddle(int b) {
  if (b < 8) return static_cast<uint64_t>(b);
  const int e = b / 8 + 2;
  const uint64_t low = static_cast<uint64_t>(8 + b % 8) << (e - 3);
  return low + ((uint64_t{1} << (e - 3)) >> 1);
}

// One thread's counts. Written by its thread only (relaxed), read by Report.
struct Histograms {
  std::atomic<uint64_t> counts[kStageCount][kBuckets];
  std::atomic<uint64_t> sums[kStageCount];
  Histograms() {
    for (auto& stage : counts)
      for (auto& c : stage) c.store(0, std::memory_order_relaxed);
    for (auto& s : sums) s.store(0, std::memory_order_relaxed);
  }
};

// Kept for the whole process: a thread may count while the report is made
// at exit.
struct Registry {
  std::mutex mutex;
  std::vector<std::unique_ptr<Histograms>> all;
};
Registry& TheRegistry() {
  static auto* r = new Registry;
  return *r;
}

// The lock is taken on a thread's first call only. The registry owns the histogram, so the counts
// of a thread that has ended stay in the report.
Histograms& Mine() {
  thread_local Histograms* mine = [] {
    auto h = std::make_unique<Histograms>();
    Histograms* p = h.get();
    std::lock_guard<std::mutex> lock(TheRegistry().mutex);
    TheRegistry().all.push_back(std::move(h));
    return p;
  }();
  return *mine;
}

// Marks per descriptor; descriptors past the table are not followed.
constexpr int kMarkedFds = 1 << 16;
struct Marks {
  // In all three marks 0 means not set.
  std::atomic<uint64_t> readiness{0};
  std::atomic<uint64_t> delivered{0};
  std::atomic<uint64_t> run_start{0};
};
Marks* MarksOf(int fd) {
  static auto* marks = new Marks[kMarkedFds];
  return fd >= 0 && fd < kMarkedFds ? &marks[fd] : nullptr;
}

// Indexed by Stage, so the order must follow the enum.
const char* const kNames[kStageCount] = {"message queue", "hand-over", "ready queue",  "wake-up",
                                         "read job",      "total",     "jobs per turn"};

std::string Format(uint64_t v, bool count) {
  char buf[32];
  if (count)
    std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(v));
  else if (v < 10'000)
    std::snprintf(buf, sizeof buf, "%llu ns", static_cast<unsigned long long>(v));
  else if (v < 10'000'000)
    std::snprintf(buf, sizeof buf, "%.1f us", static_cast<double>(v) / 1e3);
  else
    std::snprintf(buf, sizeof buf, "%.1f ms", static_cast<double>(v) / 1e6);
  return buf;
}

// Writes the report when the process ends.
struct AtExit {
  ~AtExit() {
    const std::string text = Report();
    const char* name = std::getenv("ZOR_STAGE_LATENCY_FILE");
    // An unset or empty name, or a file that cannot be opened, sends the report to stderr.
    FILE* f = name != nullptr && *name != '\0' ? std::fopen(name, "w") : nullptr;
    std::fputs(text.c_str(), f != nullptr ? f : stderr);
    if (f != nullptr) std::fclose(f);
  }
} g_at_exit;

}  // namespace

uint64_t Now() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void Record(Stage stage, uint64_t value) {
  Histograms& h = Mine();
  const int s = static_cast<int>(stage);
  auto& c = h.counts[s][BucketOf(value)];
  // A separate load and store is enough, without an atomic increment, because no other thread's
  // Record touches this histogram.
  c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  h.sums[s].store(h.sums[s].load(std::memory_order_relaxed) + value, std::memory_order_relaxed);
}

namespace {
// Counts now - since for a stage; since 0: not marked.
void RecordBetween(Stage stage, uint64_t since, uint64_t now) {
  if (since != 0) Record(stage, now > since ? now - since : 0);
}
}  // namespace

void RecordSince(Stage stage, uint64_t since) {
  if (since != 0) RecordBetween(stage, since, Now());
}

void MarkReadiness(int fd) {
  if (Marks* m = MarksOf(fd)) m->readiness.store(Now(), std::memory_order_relaxed);
}

void MarkDelivered(int fd) {
  Marks* m = MarksOf(fd);
  if (m == nullptr) return;
  const uint64_t now = Now();
  // The readiness mark is read but left in place, since MarkRunEnd still needs it for kTotal.
  RecordBetween(Stage::kMessageQueue, m->readiness.load(std::memory_order_relaxed), now);
  m->delivered.store(now, std::memory_order_relaxed);
}

void MarkRunStart(int fd) {
  Marks* m = MarksOf(fd);
  if (m == nullptr) return;
  const uint64_t now = Now();
  // Taking the mark out by exchange makes one delivery count once: a further run start without a
  // new delivery finds 0 and records nothing.
  RecordBetween(Stage::kHandOver, m->delivered.exchange(0, std::memory_order_relaxed), now);
  m->run_start.store(now, std::memory_order_relaxed);
}

void MarkRunEnd(int fd) {
  Marks* m = MarksOf(fd);
  if (m == nullptr) return;
  const uint64_t now = Now();
  RecordBetween(Stage::kRun, m->run_start.exchange(0, std::memory_order_relaxed), now);
  RecordBetween(Stage::kTotal, m->readiness.exchange(0, std::memory_order_relaxed), now);
}

std::string Report() {
  std::vector<uint64_t> counts(static_cast<size_t>(kStageCount) * kBuckets, 0);
  std::vector<uint64_t> sums(kStageCount, 0);
  {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const auto& h : r.all) {
      for (int s = 0; s < kStageCount; ++s) {
        sums[s] += h->sums[s].load(std::memory_order_relaxed);
        for (int b = 0; b < kBuckets; ++b)
          counts[static_cast<size_t>(s) * kBuckets + b] +=
              h->counts[s][b].load(std::memory_order_relaxed);
      }
    }
  }
  std::string out = "stage | count | mean | p50 | p90 | p99 | p99.9 | max\n";
  out += "---|---|---|---|---|---|---|---\n";
  for (int s = 0; s < kStageCount; ++s) {
    const uint64_t* c = &counts[static_cast<size_t>(s) * kBuckets];
    uint64_t n = 0;
    for (int b = 0; b < kBuckets; ++b) n += c[b];
    const bool is_count = static_cast<Stage>(s) == Stage::kTurnJobs;
    out += kNames[s];
    out += " | " + std::to_string(n);
    // Also keeps the mean below from dividing by zero.
    if (n == 0) {
      out += " | | | | | |\n";
      continue;
    }
    out += " | " + Format(sums[s] / n, is_count);
    const double points[] = {0.5, 0.9, 0.99, 0.999};
    int b = 0;
    uint64_t seen = 0;
    for (double p : points) {
      // With n = 10 and p = 0.5, want is 5 and the walk stops at the bucket holding the sixth
      // smallest value. The points ascend, so b and seen carry on from one to the next.
      const auto want = static_cast<uint64_t>(p * static_cast<double>(n));
      while (b < kBuckets - 1 && seen + c[b] <= want) seen += c[b++];
      out += " | " + Format(BucketMiddle(b), is_count);
    }
    // The maximum is the middle of the highest bucket in use, so it can differ slightly from the
    // largest value recorded.
    int last = kBuckets - 1;
    while (last > 0 && c[last] == 0) --last;
    out += " | " + Format(BucketMiddle(last), is_count) + "\n";
  }
  return out;
}

// Clears the histograms but not the descriptor marks, so a request under way is still counted from
// its earlier marks.
void Reset() {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (const auto& h : r.all) {
    for (auto& stage : h->counts)
      for (auto& c : stage) c.store(0, std::memory_order_relaxed);
    for (auto& s : h->sums) s.store(0, std::memory_order_relaxed);
  }
}

}  // namespace zor::stage_latency

#endif
