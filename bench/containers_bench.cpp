// Ordered maps and fast lists against the standard containers, side by side in
// one run. After the runs a table gives each container's time as a ratio of
// std::map's for the same work (below 1: faster than std::map).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zor/containers/fast_lists.h"
#include "zor/containers/ordered_maps.h"

namespace {

constexpr size_t kEntries = 100000;

// Keys shaped like object addresses (16-byte aligned, scattered) or rising ids,
// each with an insertion order and a different, shuffled order for lookups and
// removals.
struct KeySet {
  std::vector<uintptr_t> insert_order;
  std::vector<uintptr_t> other_order;
};
// Fixed seeds give every container the same keys in the same two orders, in each run of the
// program.
KeySet MakeKeys(bool rising) {
  KeySet s;
  std::mt19937_64 rng(42);
  std::unordered_map<uintptr_t, bool> seen;
  while (s.insert_order.size() < kEntries) {
    // Scattered keys are 40 random bits times 16, plus 16: random bits of 5 give 0x50 + 0x10 =
    // 0x60. The added 16 keeps 0 out, which the Find methods below return for a missing key.
    // Rising keys are 1, 2, 3 and so on.
    uintptr_t k = rising ? s.insert_order.size() + 1 : ((rng() & 0xffffffffffull) << 4) + 16;
    // A repeated random key is dropped and the loop draws again, so the set ends with exactly
    // kEntries distinct keys.
    if (seen.emplace(k, true).second) s.insert_order.push_back(k);
  }
  s.other_order = s.insert_order;
  std::shuffle(s.other_order.begin(), s.other_order.end(), std::mt19937_64(7));
  return s;
}
// Both sets are built on the first call, whichever one is asked for. The benchmarks call this
// before their timed loops, so that cost is not measured.
const KeySet& Keys(bool rising) {
  static const KeySet random_keys = MakeKeys(false);
  static const KeySet rising_keys = MakeKeys(true);
  return rising ? rising_keys : random_keys;
}

// Gives the container the Insert, Find and Erase that the benchmark templates call. The three
// structs after it do the same for the standard maps, so all four run identical loops.
struct ZorBinList {
  zor::tBinList m;
  void Insert(uintptr_t k, uintptr_t v) { m.Insert(k, v); }
  uintptr_t Find(uintptr_t k) const { return m.Search(k); }
  void Erase(uintptr_t k) { m.Remove(k); }
};
struct StdMap {
  std::map<uintptr_t, uintptr_t> m;
  void Insert(uintptr_t k, uintptr_t v) { m.emplace(k, v); }
  // 0 means missing. It cannot be mistaken for an entry, because the benchmarks store each key as
  // its own value and no key is 0.
  uintptr_t Find(uintptr_t k) const {
    auto it = m.find(k);
    return it == m.end() ? 0 : it->second;
  }
  // The key must be present, since erasing end() is undefined. BM_Remove keeps to this:
  // other_order holds each inserted key exactly once.
  void Erase(uintptr_t k) { m.erase(m.find(k)); }
};
struct StdMultimap {
  std::multimap<uintptr_t, uintptr_t> m;
  void Insert(uintptr_t k, uintptr_t v) { m.emplace(k, v); }
  uintptr_t Find(uintptr_t k) const {
    auto it = m.find(k);
    return it == m.end() ? 0 : it->second;
  }
  // Erasing by iterator removes one entry, where erasing by key would remove all equal ones.
  void Erase(uintptr_t k) { m.erase(m.find(k)); }
};
// Nothing is reserved beforehand, so BM_Insert also times the rehashing as the table grows.
struct StdUnorderedMap {
  std::unordered_map<uintptr_t, uintptr_t> m;
  void Insert(uintptr_t k, uintptr_t v) { m.emplace(k, v); }
  uintptr_t Find(uintptr_t k) const {
    auto it = m.find(k);
    return it == m.end() ? 0 : it->second;
  }
  void Erase(uintptr_t k) { m.erase(m.find(k)); }
};

// Insert of kEntries keys into a fresh map (its first node blocks included);
// making and freeing the map is outside the timing.
template <class Ops>
void BM_Insert(benchmark::State& state) {
  // Argument 0 picks the scattered keys, any other value the rising ones.
  const KeySet& keys = Keys(state.range(0) != 0);
  for (auto _ : state) {
    state.PauseTiming();
    // Held by pointer so that the map can be freed by reset while the clock is paused, not at the
    // end of the scope with the clock running.
    auto ops = std::make_unique<Ops>();
    state.ResumeTiming();
    for (uintptr_t k : keys.insert_order) ops->Insert(k, k);
    benchmark::DoNotOptimize(ops.get());
    state.PauseTiming();
    ops.reset();
    state.ResumeTiming();
  }
  // Counts single keys, not passes, so the reported rate is per insertion.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEntries));
}

// The map is filled once, before the timed loop, and lookups leave it unchanged, so each pass does
// the same work. Every lookup is a hit.
template <class Ops>
void BM_Search(benchmark::State& state) {
  const KeySet& keys = Keys(state.range(0) != 0);
  Ops ops;
  for (uintptr_t k : keys.insert_order) ops.Insert(k, k);
  for (auto _ : state) {
    uintptr_t sum = 0;
    // Adding up the results, and handing the sum to DoNotOptimize, keeps the compiler from
    // dropping the lookups.
    for (uintptr_t k : keys.other_order) sum += ops.Find(k);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEntries));
}

// Removal of every entry, in an order unrelated to the insertion order.
template <class Ops>
void BM_Remove(benchmark::State& state) {
  const KeySet& keys = Keys(state.range(0) != 0);
  for (auto _ : state) {
    state.PauseTiming();
    auto ops = std::make_unique<Ops>();
    // A pass empties the map, so it is filled again each time with the clock paused.
    for (uintptr_t k : keys.insert_order) ops->Insert(k, k);
    state.ResumeTiming();
    for (uintptr_t k : keys.other_order) ops->Erase(k);
    benchmark::DoNotOptimize(ops.get());
    state.PauseTiming();
    ops.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEntries));
}

// Header-like names looked up ignoring ASCII case, as the header record does.
const std::vector<std::string>& FieldNames() {
  static const std::vector<std::string> names = {"Host",
                                                 "User-Agent",
                                                 "Accept",
                                                 "Accept-Language",
                                                 "Accept-Encoding",
                                                 "Connection",
                                                 "Content-Type",
                                                 "Content-Length",
                                                 "Cookie",
                                                 "Referer",
                                                 "Cache-Control",
                                                 "Upgrade-Insecure-Requests",
                                                 "If-None-Match",
                                                 "If-Modified-Since",
                                                 "Authorization",
                                                 "Transfer-Encoding",
                                                 "Origin",
                                                 "Pragma",
                                                 "X-Forwarded-For",
                                                 "Sec-Fetch-Mode"};
  return names;
}
// Each field appears as written, in lower case and in upper case, followed by two names that are
// not fields: 20 * 3 + 2 = 62 lookups. BM_NameFillAndLookup steps through this list by threes, so
// the grouping and its order matter.
const std::vector<std::string>& LookupNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& n : FieldNames()) {
      std::string lower = n, upper = n;
      // The cast to unsigned char is needed because std::tolower is undefined for negative values
      // other than EOF.
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      out.push_back(n);
      out.push_back(lower);
      out.push_back(upper);
    }
    out.push_back("X-Missing-Field");
    out.push_back("keep-alive");
    return out;
  }();
  return names;
}

// Orders names by their upper-case bytes, compared as unsigned. "Host" and "HOST" are then each
// not less than the other, which std::map takes as the same key.
struct CaseLess {
  bool operator()(std::string_view a, std::string_view b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return static_cast<unsigned char>(zor::AsciiUpper(x)) <
             static_cast<unsigned char>(zor::AsciiUpper(y));
    });
  }
  using is_transparent = void;
};
// Folds case before mixing each byte, because names that CaseEq calls equal must hash alike or the
// table would miss them. The multiplication wraps around, which is well defined for unsigned
// values.
struct CaseHash {
  size_t operator()(std::string_view s) const {
    size_t h = 1469598103934665603ull;
    for (char c : s) h = (h ^ static_cast<unsigned char>(zor::AsciiUpper(c))) * 1099511628211ull;
    return h;
  }
};
struct CaseEq {
  bool operator()(std::string_view a, std::string_view b) const {
    // Sizes are compared first, since this form of std::equal reads as many characters from b as a
    // has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return zor::AsciiUpper(x) == zor::AsciiUpper(y);
           });
  }
};

struct FastList {
  zor::tZorFastStrObjList l;
  void Add(const std::string& n) { l.Add(n, nullptr); }
  int32_t Find(const std::string& n) const { return l.Find(n); }
  void Clear() { l.Clear(); }
};
struct CaseMap {
  std::map<std::string, int32_t, CaseLess> m;
  // The value is the number of entries before the insertion, so "Host" gets 0 and "User-Agent" 1.
  // A name already present, in whatever case, keeps its first number.
  void Add(const std::string& n) { m.emplace(n, static_cast<int32_t>(m.size())); }
  void Clear() { m.clear(); }
  int32_t Find(const std::string& n) const {
    auto it = m.find(n);
    // -1 marks a missing name, as 0 is the position of the first one.
    return it == m.end() ? -1 : it->second;
  }
};
struct CaseUnorderedMap {
  std::unordered_map<std::string, int32_t, CaseHash, CaseEq> m;
  void Add(const std::string& n) { m.emplace(n, static_cast<int32_t>(m.size())); }
  void Clear() { m.clear(); }
  int32_t Find(const std::string& n) const {
    auto it = m.find(n);
    return it == m.end() ? -1 : it->second;
  }
};

// The record is filled once outside the timing; a pass then makes 60 lookups that hit and 2 that
// miss. With CaseMap the sum is 3 * (0 + ... + 19) - 2 = 568.
template <class Ops>
void BM_NameLookup(benchmark::State& state) {
  Ops ops;
  for (const auto& n : FieldNames()) ops.Add(n);
  const auto& lookups = LookupNames();
  for (auto _ : state) {
    int32_t sum = 0;
    for (const auto& n : lookups) sum += ops.Find(n);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lookups.size()));
}

// Fill a record of 20 fields and look each up once, as one request does:
// range(0) 0 makes a new list each time, 1 clears and refills the same list,
// as a connection's header record is reused from request to request.
template <class Ops>
void BM_NameFillAndLookup(benchmark::State& state) {
  const auto& lookups = LookupNames();
  const bool reuse = state.range(0) != 0;
  // Made before the timed loop, and left empty when each pass makes its own list.
  auto kept = std::make_unique<Ops>();
  for (auto _ : state) {
    std::unique_ptr<Ops> fresh;
    Ops* ops = kept.get();
    if (reuse) {
      ops->Clear();
    } else {
      // fresh goes out of scope at the end of the pass, so both making and freeing the list are
      // part of the measured time.
      fresh = std::make_unique<Ops>();
      ops = fresh.get();
    }
    for (const auto& n : FieldNames()) ops->Add(n);
    int32_t sum = 0;
    // Every third name is the spelling as first written. Indexes 0 to 57 find the 20 fields, and
    // index 60 is "X-Missing-Field", so each pass makes 21 lookups, the last a miss.
    for (size_t i = 0; i < lookups.size(); i += 3) sum += ops->Find(lookups[i]);
    benchmark::DoNotOptimize(sum);
  }
}

// Registers one benchmark for four containers with both key sets, eight runs in all. The library
// names them from the template text, as in "BM_Insert<StdMap>/0", and PrintRatios rebuilds those
// names, so renaming a function or struct here means changing its tables too.
#define ZOR_MAP_BENCH(fn)                                                             \
  BENCHMARK_TEMPLATE(fn, ZorBinList)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);  \
  BENCHMARK_TEMPLATE(fn, StdMap)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);      \
  BENCHMARK_TEMPLATE(fn, StdMultimap)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond); \
  BENCHMARK_TEMPLATE(fn, StdUnorderedMap)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

ZOR_MAP_BENCH(BM_Insert)
ZOR_MAP_BENCH(BM_Search)
ZOR_MAP_BENCH(BM_Remove)
BENCHMARK_TEMPLATE(BM_NameLookup, FastList);
BENCHMARK_TEMPLATE(BM_NameLookup, CaseMap);
BENCHMARK_TEMPLATE(BM_NameLookup, CaseUnorderedMap);
BENCHMARK_TEMPLATE(BM_NameFillAndLookup, FastList)->Arg(0)->Arg(1);
BENCHMARK_TEMPLATE(BM_NameFillAndLookup, CaseMap)->Arg(0)->Arg(1);
BENCHMARK_TEMPLATE(BM_NameFillAndLookup, CaseUnorderedMap)->Arg(0)->Arg(1);

// Keeps each run's time per iteration so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With --benchmark_repetitions the median of the repetitions is used.
    for (const Run& r : runs) {
      // A single run counts only until a median for the same name has been stored. Runs without
      // iterations are left out.
      if (r.run_type == Run::RT_Iteration && r.iterations > 0 &&
          medians_.count(r.run_name.str()) == 0) {
        // Without a median, a later repetition overwrites an earlier one. The time is in the
        // benchmark's own unit, which is harmless because ratios are only taken between runs
        // registered with the same unit.
        times_[r.run_name.str()] = r.GetAdjustedRealTime();
      } else if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        times_[r.run_name.str()] = r.GetAdjustedRealTime();
        medians_.insert(r.run_name.str());
      }
    }
    // The base class still prints the usual console table.
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() const {
    std::printf("\nTime relative to std::map for the same work (below 1.00: faster)\n");
    struct Group {
      const char* label;
      const char* fn;
      const char* arg;
      const char* mapname;
      std::vector<std::pair<const char*, const char*>> others;
    };
    const std::vector<std::pair<const char*, const char*>> int_maps = {
        {"tBinList", "ZorBinList"},
        {"std::multimap", "StdMultimap"},
        {"std::unordered_map", "StdUnorderedMap"}};
    const std::vector<std::pair<const char*, const char*>> name_maps = {
        {"tZorFastStrObjList", "FastList"}, {"std::unordered_map", "CaseUnorderedMap"}};
    const std::vector<Group> groups = {
        {"insert 1e5, scattered keys", "BM_Insert", "/0", "StdMap", int_maps},
        {"insert 1e5, rising keys   ", "BM_Insert", "/1", "StdMap", int_maps},
        {"search 1e5, scattered keys", "BM_Search", "/0", "StdMap", int_maps},
        {"search 1e5, rising keys   ", "BM_Search", "/1", "StdMap", int_maps},
        {"remove 1e5, scattered keys", "BM_Remove", "/0", "StdMap", int_maps},
        {"remove 1e5, rising keys   ", "BM_Remove", "/1", "StdMap", int_maps},
        {"name lookup, 20 fields    ", "BM_NameLookup", "", "CaseMap", name_maps},
        {"new list, 20 adds + finds ", "BM_NameFillAndLookup", "/0", "CaseMap", name_maps},
        {"cleared list, same work   ", "BM_NameFillAndLookup", "/1", "CaseMap", name_maps},
    };
    for (const Group& g : groups) {
      auto base = Find(std::string(g.fn) + "<" + g.mapname + ">" + g.arg);
      // Find gives -1 when the std::map run is absent, for instance filtered out on the command
      // line. The whole row is then skipped, which also avoids dividing by zero.
      if (base <= 0) continue;
      std::printf("  %s:", g.label);
      for (const auto& [label, type] : g.others) {
        auto t = Find(std::string(g.fn) + "<" + type + ">" + g.arg);
        // A container that did not run is left out of the row; the others still appear.
        if (t > 0) std::printf("  %s %.2f", label, t / base);
      }
      std::printf("\n");
    }
  }

 private:
  // Matches by prefix, because the library may append parts such as "/repeats:3" to a name. The
  // closing ">" keeps one type from matching a longer one. With only 0 and 1 registered as
  // arguments, "/1" is unambiguous; an argument of 10 would not be.
  double Find(const std::string& name) const {
    for (const auto& [n, t] : times_) {
      if (n.rfind(name, 0) == 0) return t;
    }
    return -1;
  }
  std::map<std::string, double> times_;
  // Names whose time in times_ is already a median, which single runs must not replace.
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the flags it knows from argv, so whatever is left is a mistake and
  // nothing is run.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Must follow the runs, as the reporter collects its times while they are reported.
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
