/*
 * Drives TZorHugeByteArray and TZorHugeString through appends and checks both the joined result
 * and the way the data is cut into pieces. Small appends share a 254-byte piece while they fit, a
 * larger one gets its own piece, and sixteen pieces make a full block. Get and GetEx join without
 * emptying the buffer, so the tests call them repeatedly. Whether storage was shared or copied is
 * told by comparing data pointers while both results are still held.
 */
#include "zor/containers/huge_buffers.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace zor {
namespace {

// Steps by 7, which is odd, so the bytes repeat only after 256 positions, and the seed shifts the
// start by 13. Seed 1 gives 13, 20, 27 and so on, so a lost or swapped piece changes the text.
std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 7 + static_cast<size_t>(seed) * 13) & 0xff);
  return s;
}

TEST(HugeByteArray, NewBufferIsEmpty) {
  TZorHugeByteArray b;
  EXPECT_EQ(b.Size(), 0);
  EXPECT_TRUE(b.GetEx().empty());
  EXPECT_EQ(b.Get(), "");
  TZorHugeString s;
  EXPECT_EQ(s.Size(), 0);
  EXPECT_TRUE(s.Get().empty());
}

TEST(HugeByteArray, SmallAppendsSharePieces) {
  TZorHugeByteArray b;
  b.Add(std::string(100, 'a'));
  b.Add(std::string(100, 'b'));
  // 100 + 100 + 54 = 254 fills the first piece to its last byte, which is why the single byte
  // added next has to open another.
  b.Add(std::string(54, 'c'));
  EXPECT_EQ(b.PieceCount(), 1);
  EXPECT_EQ(b.SpareRoom(), 0u);
  EXPECT_EQ(b.Size(), 254);
  b.Add("d");
  EXPECT_EQ(b.PieceCount(), 2);
  EXPECT_EQ(b.SpareRoom(), 253u);
  EXPECT_EQ(b.Get(), std::string(100, 'a') + std::string(100, 'b') + std::string(54, 'c') + "d");
  // An append that does not fit the spare room starts a new piece; the room
  // left behind stays unused.
  b.Add(std::string(254, 'e'));
  // 254 bytes against 253 spare is one too many, and an append is not split over two pieces. The
  // new piece is filled exactly.
  EXPECT_EQ(b.PieceCount(), 3);
  EXPECT_EQ(b.SpareRoom(), 0u);
  b.Add(std::string(255, 'f'));  // large: a piece of exactly its size
  EXPECT_EQ(b.PieceCount(), 4);
  EXPECT_EQ(b.SpareRoom(), 0u);
  EXPECT_EQ(b.Size(), 254 + 1 + 254 + 255);
}

TEST(HugeByteArray, SinglePieceHandedOutWithoutCopy) {
  TZorHugeByteArray b;
  std::string data = Pattern(300, 1);
  b.AddEx(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  SharedBuffer first = b.GetEx();
  SharedBuffer second = b.GetEx();
  EXPECT_EQ(first, data);
  // Both results are alive here, so equal addresses mean shared storage and not memory that was
  // freed and reused.
  EXPECT_EQ(first.data(), second.data()) << "a single large piece must not be copied";
  EXPECT_NE(first.data(), data.data()) << "the byte array copies on append";
  b.Add("x");
  SharedBuffer joined = b.GetEx();
  EXPECT_EQ(joined, data + "x");
  EXPECT_NE(joined.data(), first.data());
  // What was handed out survives the buffer's Clear.
  b.Clear();
  EXPECT_EQ(first, data);

  // A single small piece is copied, so later appends cannot show through.
  TZorHugeByteArray small;
  small.Add("abc");
  SharedBuffer a = small.GetEx();
  // Holding a keeps its address taken, so a different pointer proves a second copy was made.
  EXPECT_NE(a.data(), small.GetEx().data());
  small.Add("def");
  EXPECT_EQ(a, "abc");
  // Exactly 254 bytes in one piece: shared.
  TZorHugeByteArray full;
  full.Add(std::string(254, 'q'));
  EXPECT_EQ(full.GetEx().data(), full.GetEx().data());
}

TEST(HugeByteArray, BlocksOfSixteenPiecesJoinInOrder) {
  TZorHugeByteArray b;
  std::string want;
  for (int i = 0; i < 17; ++i) {
    // 255 is one over the shared-piece limit, so each append becomes its own piece: 17 of them
    // fill one block and start the next, 17 * 255 = 4335 bytes.
    std::string piece = Pattern(255, i);
    b.Add(piece);
    want += piece;
  }
  EXPECT_EQ(b.PieceCount(), 17);
  EXPECT_EQ(b.FullBlockCount(), 1u);
  EXPECT_EQ(b.Size(), 4335);
  EXPECT_EQ(b.GetEx(), want);
  EXPECT_EQ(b.Get(), want);
  // Joining does not empty the buffer.
  EXPECT_EQ(b.Size(), 4335);
  EXPECT_EQ(b.GetEx(), want);
}

// -1 means the whole text and a length past the end is cut to it, 100 giving 11 bytes here. The
// two classes differ on other negatives: for -2 the byte array adds nothing while the string adds
// everything.
TEST(HugeByteArray, LengthArgument) {
  struct Row {
    int64_t length;
    std::string want;
  };
  const std::string text = "hello world";
  for (const Row& r :
       {Row{-1, text}, Row{0, ""}, Row{-2, ""}, Row{5, "hello"}, Row{11, text}, Row{100, text}}) {
    TZorHugeByteArray b;
    b.Add(text, r.length);
    EXPECT_EQ(b.Get(), r.want) << r.length;
    EXPECT_EQ(b.Size(), static_cast<int64_t>(r.want.size())) << r.length;
    TZorHugeByteArray e;
    e.AddEx(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
            r.length);
    EXPECT_EQ(e.Get(), r.want) << r.length;
  }
  struct StrRow {
    int64_t length;
    std::string want;
  };
  for (const StrRow& r :
       {StrRow{-1, text}, StrRow{-2, text}, StrRow{0, ""}, StrRow{4, "hell"}, StrRow{50, text}}) {
    TZorHugeString s;
    s.Add(text, r.length);
    EXPECT_EQ(s.Get(), r.want) << r.length;
  }
}

TEST(HugeByteArray, ClearStartsAfresh) {
  TZorHugeByteArray b;
  // Forty pieces are more than two blocks of sixteen, so Clear has to drop full blocks as well as
  // the one being filled.
  for (int i = 0; i < 40; ++i) b.Add(Pattern(300, i));
  b.Add("tail");
  b.Clear();
  EXPECT_EQ(b.Size(), 0);
  EXPECT_EQ(b.PieceCount(), 0);
  EXPECT_EQ(b.FullBlockCount(), 0u);
  EXPECT_TRUE(b.GetEx().empty());
  b.Add("new");
  EXPECT_EQ(b.PieceCount(), 1);
  EXPECT_EQ(b.Get(), "new");
}

// Random append sizes around the piece limits against a plain string.
TEST(HugeByteArray, RandomAppendsMatchString) {
  std::mt19937 rng(5);
  for (int round = 0; round < 20; ++round) {
    TZorHugeByteArray b;
    TZorHugeString s;
    std::string want;
    int appends = static_cast<int>(rng() % 80);
    for (int i = 0; i < appends; ++i) {
      static const size_t kSizes[] = {0, 1, 2, 53, 253, 254, 255, 256, 1000};
      // One append in three takes a size from the table, crowded around the 254/255 limit, and the
      // rest are anything below 600, so shared and own pieces mix in one buffer.
      size_t n = rng() % 3 == 0 ? kSizes[rng() % 9] : rng() % 600;
      std::string chunk = Pattern(n, i + round);
      b.Add(chunk);
      s.Add(chunk);
      want += chunk;
    }
    ASSERT_EQ(b.Size(), static_cast<int64_t>(want.size()));
    ASSERT_EQ(b.GetEx(), want) << round;
    ASSERT_EQ(b.Get(), want) << round;
    ASSERT_EQ(s.Get(), want) << round;
  }
}

TEST(HugeString, LargeTextsAreKeptNotCopied) {
  TZorHugeString s;
  std::string big = Pattern(1000, 3);
  // The expected text must be copied before the move below, after which big can no longer be
  // relied on.
  const std::string copy = big;
  const char* storage = big.data();
  s.Add(std::move(big));
  EXPECT_EQ(s.PieceCount(), 1);
  SharedBuffer got = s.Get();
  EXPECT_EQ(got.data(), storage) << "a moved-in large text keeps its storage";
  EXPECT_EQ(got, copy);
  s.Add("!");
  EXPECT_EQ(s.PieceCount(), 2);
  EXPECT_EQ(s.Get(), copy + "!");
  EXPECT_EQ(got, copy);
  s.Clear();
  EXPECT_EQ(s.Size(), 0);
  EXPECT_EQ(got, copy);  // still held by the caller
}

}  // namespace
}  // namespace zor
