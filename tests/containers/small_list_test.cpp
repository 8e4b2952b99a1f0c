#include "zor/containers/small_list.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace zor {
namespace {

// Sizes on both sides of the inline part: the elements read back in order,
// the inline ones stay where they were, and Clear leaves an empty list that
// fills again from the start.
TEST(SmallList, KeepsOrderAcrossTheInlinePart) {
  for (size_t count : {0u, 1u, 2u, 3u, 17u}) {
    SmallList<std::string, 2> list;
    const std::string* first = nullptr;
    for (size_t i = 0; i < count; ++i) {
      std::string& added = list.PushBack(std::string(20, static_cast<char>('a' + i)));
      if (i == 0) first = &added;
    }
    ASSERT_EQ(list.Size(), count);
    EXPECT_EQ(list.Empty(), count == 0);
    for (size_t i = 0; i < count; ++i)
      EXPECT_EQ(list[i], std::string(20, static_cast<char>('a' + i))) << count << " " << i;
    if (first != nullptr) {
      EXPECT_EQ(first, &list[0]) << "an inline element never moves";
    }
    list.Clear();
    EXPECT_TRUE(list.Empty());
    EXPECT_EQ(list.PushBack("x"), "x");
    EXPECT_EQ(list.Size(), 1u);
    EXPECT_EQ(list[0], "x");
  }
}

// Random pushes and clears against std::vector.
TEST(SmallList, MatchesAVector) {
  std::mt19937 random(21);
  SmallList<std::string, 3> list;
  std::vector<std::string> expected;
  for (int step = 0; step < 5000; ++step) {
    if (random() % 16 == 0) {
      list.Clear();
      expected.clear();
    } else {
      std::string value(random() % 40, static_cast<char>('a' + random() % 26));
      list.PushBack(value);
      expected.push_back(value);
    }
    ASSERT_EQ(list.Size(), expected.size());
    const size_t probe = expected.empty() ? 0 : random() % expected.size();
    if (!expected.empty()) {
      ASSERT_EQ(list[probe], expected[probe]) << step;
    }
  }
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(list[i], expected[i]);
}

}  // namespace
}  // namespace zor
