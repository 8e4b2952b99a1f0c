#include "zor/conn/shared_text.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zor {
namespace {

// Reads the text the way callers of the former std::string fields do.
std::string Through(const std::string& s) { return s; }
std::string ThroughView(std::string_view s) { return std::string(s); }
std::string ThroughCopy(std::string s) { return s; }

TEST(SharedTextTest, CopiesShareUntilOneIsAssigned) {
  TZorSharedText listener;
  listener = "127.0.0.1";
  TZorSharedText copy = listener;
  TZorSharedText provider;
  provider = copy;
  EXPECT_TRUE(copy.Shares(listener));
  EXPECT_TRUE(provider.Shares(listener));

  copy = "10.0.0.1";  // one copy changes: the others keep theirs
  EXPECT_EQ(copy, "10.0.0.1");
  EXPECT_EQ(listener, "127.0.0.1");
  EXPECT_EQ(provider, "127.0.0.1");
  EXPECT_FALSE(copy.Shares(listener));

  listener = std::string("::1");  // nor does the source's change reach its copies
  EXPECT_EQ(provider, "127.0.0.1");
  EXPECT_EQ(listener, "::1");

  TZorSharedText moved = std::move(provider);
  EXPECT_EQ(moved, "127.0.0.1");
  EXPECT_TRUE(provider.empty());  // NOLINT: a moved-from text is empty
}

TEST(SharedTextTest, ReadsAsTheString) {
  TZorSharedText t;
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(t.size(), 0u);
  EXPECT_STREQ(t.c_str(), "");
  EXPECT_EQ(Through(t), "");
  t = "8000";
  EXPECT_EQ(Through(t), "8000");
  EXPECT_EQ(ThroughView(t), "8000");
  EXPECT_EQ(ThroughCopy(t), "8000");
  EXPECT_EQ(t.str(), std::string("8000"));
  EXPECT_EQ(t.size(), 4u);
  EXPECT_STREQ(t.c_str(), "8000");
  EXPECT_TRUE(t == std::string("8000"));
  EXPECT_TRUE(std::string("8000") == t);
  EXPECT_TRUE(t != "8001");
  EXPECT_TRUE(t == TZorSharedText("8000")) << "equal texts in different blocks";
  std::ostringstream out;
  out << t;
  EXPECT_EQ(out.str(), "8000");
  TZorSharedText other = t;
  t = "";  // clearing gives the block up
  EXPECT_TRUE(t.empty());
  EXPECT_TRUE(t == TZorSharedText());
  other.clear();
  EXPECT_EQ(Through(other), "");
}

TEST(SharedTextTest, TakesItsOwnTextAgain) {
  TZorSharedText t("a text longer than the short-string buffer");
  t = std::string_view(t.str()).substr(2, 4);
  EXPECT_EQ(t, "text");
  TZorSharedText& same = t;
  t = same;
  EXPECT_EQ(t, "text");
}

// A copy made on the listener's thread is dropped on its connection's.
TEST(SharedTextTest, CopiesMayGoAwayOnOtherThreads) {
  TZorSharedText listener("0.0.0.0");
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    std::vector<TZorSharedText> copies(200, listener);
    threads.emplace_back([copies = std::move(copies)]() mutable {
      for (auto& c : copies) {
        EXPECT_EQ(c, "0.0.0.0");
        c = TZorSharedText();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(listener, "0.0.0.0");
}

}  // namespace
}  // namespace zor
