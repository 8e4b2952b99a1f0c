#include "zor/containers/ptr_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

namespace zor {
namespace {

// Checks the set against a model after every step of a random walk of
// inserts and removes of address-like keys (aligned, so the low bits are
// zeros and only the hash spreads them), in which the size swings around
// `around`: small walks exercise the wrap-around of runs at the end of the
// minimal table, large ones growth and shrinking.
void RandomWalk(size_t around, size_t align, uint32_t seed) {
  std::mt19937_64 rng(seed);
  tPtrSet set;
  std::set<uintptr_t> model;
  std::vector<uintptr_t> pool;
  for (size_t i = 1; i <= around * 3; ++i) pool.push_back(0x7f0000000000u + i * align);
  for (int step = 0; step < 12000; ++step) {
    const uintptr_t key = pool[rng() % pool.size()];
    const bool in = model.count(key) != 0;
    const bool grow = model.size() < around ? rng() % 4 != 0 : rng() % 4 == 0;
    if (grow) {
      ASSERT_EQ(set.Insert(key), !in) << "step " << step;
      model.insert(key);
    } else {
      ASSERT_EQ(set.Remove(key), in) << "step " << step;
      model.erase(key);
    }
    ASSERT_EQ(set.Count(), model.size());
    // Every key of the pool answers as the model does, removed ones included.
    if (step % 97 == 0 || around <= 16) {
      for (uintptr_t k : pool) ASSERT_EQ(set.Contains(k), model.count(k) != 0) << "step " << step;
    }
  }
  std::vector<uintptr_t> keys = set.Keys();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, std::vector<uintptr_t>(model.begin(), model.end()));
}

TEST(PtrSet, AnswersLikeAnOrderedSetThroughRandomInsertsAndRemoves) {
  struct Case {
    size_t around, align;
  } cases[] = {{6, 16}, {12, 64}, {300, 8}, {3000, 96}, {3000, 4096}};
  uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "around " << c.around << " align " << c.align);
    RandomWalk(c.around, c.align, seed++);
  }
}

TEST(PtrSet, TableGrowsWithTheEntriesAndGivesTheMemoryBackAfterABurst) {
  tPtrSet set;
  EXPECT_EQ(set.Capacity(), 0u);
  std::vector<int> objects(10000);
  for (int& o : objects) ASSERT_TRUE(set.Insert(&o));
  // At most 3/4 full, and no more than twice what that needs.
  EXPECT_GE(set.Capacity() * 3, objects.size() * 4);
  EXPECT_LE(set.Capacity(), 16384u);
  for (size_t i = 10; i < objects.size(); ++i) ASSERT_TRUE(set.Remove(&objects[i]));
  EXPECT_LE(set.Capacity(), 64u);
  for (size_t i = 0; i < objects.size(); ++i) ASSERT_EQ(set.Contains(&objects[i]), i < 10);
  set.Clear();
  EXPECT_TRUE(set.Empty());
  EXPECT_EQ(set.Capacity(), 0u);
  EXPECT_FALSE(set.Contains(&objects[0]));
}

TEST(PtrSet, ZeroIsNeverAnEntryAndDuplicatesAreRefused) {
  tPtrSet set;
  EXPECT_FALSE(set.Insert(uintptr_t{0}));
  EXPECT_FALSE(set.Remove(uintptr_t{0}));
  EXPECT_FALSE(set.Contains(uintptr_t{0}));
  int x = 0;
  EXPECT_TRUE(set.Insert(&x));
  EXPECT_FALSE(set.Insert(&x));
  EXPECT_EQ(set.Count(), 1u);
  EXPECT_TRUE(set.Remove(&x));
  EXPECT_FALSE(set.Remove(&x));
  EXPECT_TRUE(set.Empty());
}

}  // namespace
}  // namespace zor
