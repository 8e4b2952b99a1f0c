#include "zor/platform/thread_spare.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

namespace zor {
namespace {

constexpr size_t kBudget = 1024;
using Spare = ThreadSpare<std::string, kBudget, struct SpareTestTag>;

std::string WithStorage(size_t capacity) {
  std::string s;
  s.reserve(capacity);
  s.assign("bytes");
  return s;
}

// The storage given back is what the next take gets, emptied; a taken spare
// is gone, so a nested take gets storage of its own.
TEST(ThreadSpare, TakeGetsWhatWasGivenOnceAndEmpty) {
  std::string given = WithStorage(512);
  const char* storage = given.data();
  Spare::Give(given);
  EXPECT_TRUE(given.empty());
  EXPECT_EQ(given.capacity(), std::string().capacity());

  std::string outer;
  Spare::Take(outer);
  EXPECT_EQ(outer.data(), storage);
  EXPECT_TRUE(outer.empty());
  std::string nested;
  Spare::Take(nested);
  EXPECT_EQ(nested.capacity(), std::string().capacity());
  Spare::Give(outer);
}

// Only storage within the budget is kept, and the larger of two.
TEST(ThreadSpare, KeepsTheLargerWithinTheBudget) {
  struct Case {
    const char* name;
    size_t kept_before;
    size_t given;
    bool given_kept;
  };
  const Case cases[] = {
      {"within budget, none kept", 0, 256, true},
      {"larger than the kept one", 128, 512, true},
      {"smaller than the kept one", 512, 128, false},
      {"past the budget", 0, kBudget * 4, false},
  };
  for (const Case& c : cases) {
    std::string drain;
    Spare::Take(drain);  // no spare left from the row before
    if (c.kept_before > 0) {
      std::string before = WithStorage(c.kept_before);
      Spare::Give(before);
    }
    std::string given = WithStorage(c.given);
    const char* storage = given.data();
    Spare::Give(given);
    std::string taken;
    Spare::Take(taken);
    EXPECT_EQ(taken.data() == storage, c.given_kept) << c.name;
  }
}

// Each thread has its own spare.
TEST(ThreadSpare, ThreadsDoNotShare) {
  std::string mine = WithStorage(512);
  Spare::Give(mine);
  size_t other_capacity = 0;
  std::thread([&] {
    std::string s;
    Spare::Take(s);
    other_capacity = s.capacity();
  }).join();
  EXPECT_EQ(other_capacity, std::string().capacity());
  std::string back;
  Spare::Take(back);
  EXPECT_GE(back.capacity(), 512u);
}

// A held buffer object is kept when none is, emptied by Clear.
TEST(ThreadSpare, HeldBufferIsKeptOnceAndCleared) {
  struct Buffer {
    std::string bytes;
    void Clear() { bytes.clear(); }
  };
  using BufferSpare = ThreadSpare<std::unique_ptr<Buffer>, 1, struct BufferTestTag>;
  auto first = std::make_unique<Buffer>();
  first->bytes = "left";
  Buffer* kept = first.get();
  BufferSpare::Give(first);
  EXPECT_EQ(first, nullptr);
  auto second = std::make_unique<Buffer>();
  BufferSpare::Give(second);  // one is kept already: this one is freed
  EXPECT_EQ(second, nullptr);
  std::unique_ptr<Buffer> taken;
  BufferSpare::Take(taken);
  ASSERT_EQ(taken.get(), kept);
  EXPECT_TRUE(taken->bytes.empty());
  std::unique_ptr<Buffer> none;
  BufferSpare::Take(none);
  EXPECT_EQ(none, nullptr);
}

}  // namespace
}  // namespace zor
