#include "zor/containers/fast_lists.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace zor {
namespace {

// Counts live instances so tests see which objects a list freed.
struct Tracked : FastListObject {
  explicit Tracked(int* live) : live_(live) { ++*live_; }
  ~Tracked() override { --*live_; }
  int* live_;
};

TEST(FastStrObjList, FindIgnoresAsciiCase) {
  tZorFastStrObjList l;
  FastListObject x, y;
  EXPECT_EQ(l.Add("Content-Type", &x), 0);
  EXPECT_EQ(l.Add("Host", &y), 1);
  struct Row {
    const char* name;
    int32_t want;
  };
  for (Row r : {Row{"CONTENT-TYPE", 0}, Row{"content-type", 0}, Row{"Content-Type", 0},
                Row{"hOST", 1}, Row{"Content-Typ", -1}, Row{"", -1}, Row{"Content-Type ", -1}}) {
    EXPECT_EQ(l.Find(r.name), r.want) << r.name;
  }
  EXPECT_EQ(l.GetName(0), "Content-Type");  // stored as given
  EXPECT_EQ(l.GetObject(0), &x);
  EXPECT_EQ(l.FindUpper("HOST"), 1);
  EXPECT_EQ(l.FindUpper("Host"), -1);
  EXPECT_EQ(l.Count(), 2);
}

TEST(FastStrObjList, AddUpperIndexesTheNameUnchanged) {
  tZorFastStrObjList l;
  FastListObject x;
  l.AddUpper("HOST", &x);
  EXPECT_EQ(l.Find("Host"), 0);
  tZorFastStrObjList m;
  m.AddUpper("Host", &x);
  EXPECT_EQ(m.Find("Host"), -1);
  EXPECT_EQ(m.FindUpper("Host"), 0);
  // Renaming needs the upper-cased old name in the index.
  try {
    m.SetName(0, "Other");
    ADD_FAILURE() << "SetName did not throw";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Key not found !");
  }
  EXPECT_EQ(m.GetName(0), "Host");
  EXPECT_EQ(m.FindUpper("Host"), 0);
}

// Lookups answer the same before the index is built (the first few entries
// are compared one by one) and after: every entry is found by either form of
// its name, in any case for Add and unchanged for AddUpper, at every size
// across the change, and renames move the name either way.
TEST(FastStrObjList, LookupsAnswerTheSameBelowAndBeyondTheIndex) {
  using List = tZorFastStrObjList;
  const int32_t sizes[] = {1, List::kLinearEntries - 1, List::kLinearEntries,
                           List::kLinearEntries + 1, List::kLinearEntries + 9};
  for (int32_t size : sizes) {
    SCOPED_TRACE(size);
    List l;
    for (int32_t i = 0; i < size; ++i) {
      const std::string n = std::to_string(i);
      // Even entries by Add ("Field-n"), odd ones by AddUpper ("FIELD-n").
      EXPECT_EQ(i % 2 == 0 ? l.Add("Field-" + n, nullptr) : l.AddUpper("FIELD-" + n, nullptr), i);
    }
    for (int32_t i = 0; i < size; ++i) {
      const std::string n = std::to_string(i);
      EXPECT_EQ(l.Find("field-" + n), i) << n;
      EXPECT_EQ(l.FindUpper("FIELD-" + n), i) << n;
      EXPECT_EQ(l.FindUpper("Field-" + n), -1) << n;
    }
    EXPECT_EQ(l.Find("field-" + std::to_string(size)), -1);
    EXPECT_EQ(l.Find("field-"), -1);
    l.SetName(0, "Renamed");
    EXPECT_EQ(l.Find("field-0"), -1);
    EXPECT_EQ(l.FindUpper("RENAMED"), 0);
    l.Add("Late", nullptr);  // past the change for the largest sizes
    EXPECT_EQ(l.Find("late"), size);
    EXPECT_EQ(l.Find("renamed"), 0);
    l.Clear();
    EXPECT_EQ(l.Find("late"), -1);
    EXPECT_EQ(l.Add("again", nullptr), 0);
    EXPECT_EQ(l.Find("AGAIN"), 0);
  }
}

TEST(FastStrObjList, NonAsciiLettersKeepTheirCase) {
  tZorFastStrObjList l;
  l.Add("caf\xc3\xa9", nullptr);  // UTF-8 small e acute
  EXPECT_EQ(l.Find("CAF\xc3\xa9"), 0);
  EXPECT_EQ(l.Find("caf\xc3\x89"), -1);  // capital E acute differs
  tZorFastStringObjList w;
  w.Add(u"stra\u00dfe", nullptr);
  EXPECT_EQ(w.Find(u"STRA\u00dfE"), 0);
  EXPECT_EQ(w.Find(u"strasse"), -1);
  w.Add(u"\u00e9t\u00e9", nullptr);
  EXPECT_EQ(w.Find(u"\u00c9T\u00c9"), -1);
}

TEST(FastStrObjList, EntriesStayInPlaceAcrossBlocks) {
  tZorFastStrObjListOf<int> l;
  std::vector<int> objs(40);
  std::vector<const std::string*> name_addr;
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(l.Add("n" + std::to_string(i), &objs[static_cast<size_t>(i)]), i);
    name_addr.push_back(&l.GetName(i));
  }
  EXPECT_EQ(l.GetObject(15), &objs[15]);
  EXPECT_EQ(l.GetObject(16), &objs[16]);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(l.GetObject(i), &objs[static_cast<size_t>(i)]) << i;
    EXPECT_EQ(&l.GetName(i), name_addr[static_cast<size_t>(i)]) << "entry " << i << " moved";
    EXPECT_EQ(l.Find("N" + std::to_string(i)), i);
  }
}

TEST(FastStrObjList, SetNameAndSetObject) {
  tZorFastStrObjListOf<int> l;
  int a = 1, b = 2, c = 3;
  l.Add("Accept", &a);
  l.Add("Cookie", &b);
  l.Add("Cookie", &c);  // equal names: both indexed
  l.SetName(2, "Set-Cookie");
  // The renamed entry's index entry moved; the other "Cookie" is still found.
  EXPECT_EQ(l.Find("COOKIE"), 1);
  EXPECT_EQ(l.Find("set-cookie"), 2);
  EXPECT_EQ(l.GetName(2), "Set-Cookie");
  l.SetName(1, "Cookie2");
  EXPECT_EQ(l.Find("cookie"), -1);
  EXPECT_EQ(l.Find("cookie2"), 1);
  l.SetObject(0, &c);
  EXPECT_EQ(l.GetObject(0), &c);
  EXPECT_EQ(l.Count(), 3);
}

TEST(FastStrObjList, ClearKeepsObjectsDestroyObjectsFreesThem) {
  int live = 0;
  tZorFastStrObjList l;
  std::vector<std::unique_ptr<Tracked>> owned;
  for (int i = 0; i < 20; ++i) {
    owned.push_back(std::make_unique<Tracked>(&live));
    l.Add("k" + std::to_string(i), owned.back().get());
  }
  l.Clear();
  EXPECT_EQ(l.Count(), 0);
  EXPECT_EQ(l.Find("k3"), -1);
  EXPECT_EQ(live, 20);
  // Reused after Clear: indexes start at 0 again.
  for (int i = 0; i < 33; ++i) {
    EXPECT_EQ(l.Add("k" + std::to_string(i), i % 5 == 0 ? nullptr : new Tracked(&live)), i);
  }
  EXPECT_EQ(l.Find("K32"), 32);
  l.DestroyObjects();  // skips the empty references
  EXPECT_EQ(live, 20);
  EXPECT_EQ(l.Count(), 0);
  EXPECT_EQ(l.Find("k1"), -1);
}

TEST(FastStringObjList, WideNames) {
  tZorFastStringObjList l;
  int live = 0;
  for (int i = 0; i < 17; ++i)
    l.Add(u"Name" + std::u16string(1, static_cast<char16_t>(u'a' + i)), new Tracked(&live));
  EXPECT_EQ(l.Find(u"NAMEQ"), 16);
  EXPECT_EQ(l.Find(u"namea"), 0);
  EXPECT_EQ(l.GetName(16), u"Nameq");
  EXPECT_EQ(l.Find(u"missing"), -1);
  l.DestroyObjects();
  EXPECT_EQ(live, 0);
}

}  // namespace
}  // namespace zor

namespace zor {
namespace {

TEST(FastStrObjList, ReleasedBlocksListIsUsableAgain) {
  tZorFastStrObjList l;
  for (int i = 0; i < 40; ++i) l.Add("name" + std::to_string(i), nullptr);
  l.ReleaseBlocks();
  EXPECT_EQ(l.Count(), 0);
  EXPECT_EQ(l.Find("name3"), -1);
  EXPECT_EQ(l.Add("Host", nullptr), 0);
  EXPECT_EQ(l.Find("HOST"), 0);
  EXPECT_EQ(l.GetName(0), "Host");
}

}  // namespace
}  // namespace zor
