/*
 * Checks the object that keeps a connection's four texts, peer address and port and local address
 * and port, in a single block. The tests write through SetAll or Set and then compare all four
 * texts, because a write to one may move the others within the block. Around that they follow the
 * capacity: zero at first, unchanged while new texts fit, larger for long ones, and cut at a fixed
 * limit.
 */
#include "zor/conn/address_texts.h"

#include <gtest/gtest.h>

#include <string>

namespace zor {
namespace {

using W = TZorAddressTexts;

void ExpectTexts(const TZorAddressTexts& t, const std::string& pa, const std::string& pp,
                 const std::string& la, const std::string& lp) {
  EXPECT_EQ(t.View(W::kPeerAddr), pa);
  EXPECT_EQ(t.View(W::kPeerPort), pp);
  EXPECT_EQ(t.View(W::kLocalAddr), la);
  // Reads the last text through Get and the others through View, so both ways of reading are
  // covered.
  EXPECT_EQ(t.Get(W::kLocalPort), lp);
}

TEST(AddressTextsTest, StartsAsNoAddressAndNoPorts) {
  TZorAddressTexts t;
  ExpectTexts(t, "0.0.0.0", "", "0.0.0.0", "");
  EXPECT_EQ(t.Capacity(), 0u) << "nothing is allocated before a text is noted";
}

TEST(AddressTextsTest, SetAllAndSetOneKeepTheOthers) {
  TZorAddressTexts t;
  t.SetAll("127.0.0.1", "54321", "127.0.0.1", "8000");
  ExpectTexts(t, "127.0.0.1", "54321", "127.0.0.1", "8000");
  // An IPv4 peer's texts take one small block.
  EXPECT_LE(t.Capacity(), 30u);

  struct Case {
    W::Which which;
    const char* text;
    const char* expected[4];
  };
  // The rows run in order on one object, so each expects the changes of the rows before it. The
  // last row shows that an address set to empty reads as empty, not as the initial 0.0.0.0.
  const Case cases[] = {
      {W::kPeerAddr, "::1", {"::1", "54321", "127.0.0.1", "8000"}},
      {W::kPeerPort, "", {"::1", "", "127.0.0.1", "8000"}},
      {W::kLocalAddr, "fe80::1:2:3:4%eth0", {"::1", "", "fe80::1:2:3:4%eth0", "8000"}},
      {W::kLocalPort, "error", {"::1", "", "fe80::1:2:3:4%eth0", "error"}},
      {W::kPeerAddr, "", {"", "", "fe80::1:2:3:4%eth0", "error"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    t.Set(c.which, c.text);
    ExpectTexts(t, c.expected[0], c.expected[1], c.expected[2], c.expected[3]);
  }
}

// Set keeps three texts that lie in the block it writes into; a text taken
// from the block itself must come through as well.
TEST(AddressTextsTest, TextsFromTheBlockItselfSurviveTheRewrite) {
  TZorAddressTexts t;
  t.SetAll("10.1.2.3", "40000", "192.168.100.200", "8080");
  const size_t capacity = t.Capacity();
  // The new text is 15 characters against the old 8, so the texts behind it must shift while one
  // of them is also the source.
  t.Set(W::kPeerAddr, t.View(W::kLocalAddr));
  ExpectTexts(t, "192.168.100.200", "40000", "192.168.100.200", "8080");
  // The sources trade places here: writing them one after another without saving them first would
  // overwrite a text still to be read.
  t.SetAll(t.View(W::kLocalPort), t.View(W::kPeerAddr), t.View(W::kPeerPort), "1");
  ExpectTexts(t, "8080", "192.168.100.200", "40000", "1");
  EXPECT_EQ(t.Capacity(), capacity) << "texts that fit reuse the block";
}

TEST(AddressTextsTest, GrowsForLongTextsAndCutsAtTheLimit) {
  TZorAddressTexts t;
  t.SetAll("1.2.3.4", "1", "5.6.7.8", "2");
  const std::string long_addr(300, 'a');  // more than fits the first block
  t.Set(W::kPeerAddr, long_addr);
  ExpectTexts(t, long_addr, "1", "5.6.7.8", "2");
  t.Set(W::kPeerPort, "40000");  // bigger than the stage: a new block
  ExpectTexts(t, long_addr, "40000", "5.6.7.8", "2");

  const std::string huge(70000, 'h');
  t.SetAll(huge, "p", "l", "q");
  // The first text is cut from 70000 to 65535 characters and uses up the room, so the ports after
  // it come back empty.
  EXPECT_EQ(t.View(W::kPeerAddr).size(), 0xFFFFu);
  EXPECT_EQ(t.View(W::kPeerPort), "");
  EXPECT_EQ(t.View(W::kLocalPort), "");
}

TEST(AddressTextsTest, CopiesAreIndependent) {
  TZorAddressTexts a;
  a.SetAll("127.0.0.1", "1", "127.0.0.1", "2");
  TZorAddressTexts b(a);
  b.Set(W::kPeerPort, "3");
  ExpectTexts(a, "127.0.0.1", "1", "127.0.0.1", "2");
  ExpectTexts(b, "127.0.0.1", "3", "127.0.0.1", "2");
  a = TZorAddressTexts();
  ExpectTexts(a, "0.0.0.0", "", "0.0.0.0", "");
  a = b;
  ExpectTexts(a, "127.0.0.1", "3", "127.0.0.1", "2");
  TZorAddressTexts& same = a;
  a = same;
  ExpectTexts(a, "127.0.0.1", "3", "127.0.0.1", "2");
}

}  // namespace
}  // namespace zor
