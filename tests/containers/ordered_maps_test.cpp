/*
 * Tests the ordered maps, the doubly keyed tBinTree, the tXList and the node pool that feeds them.
 * Fixed cases pin down nil answers, exception messages, key order and block counts, while random
 * and exhaustive runs drive a container next to a standard one and compare the two. CheckStructure
 * answers an empty string for a sound tree and is called after nearly every change, so a failure
 * points at the step that caused it. Equal keys are kept and Remove may take any of them, so the
 * comparisons work out which entry went instead of predicting it.
 */
#include "zor/containers/ordered_maps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

namespace zor {

// Reaches into tBinTree to break its structure on purpose.
struct BinTreeAccess {
  // Overwrites the info of the node with this key without moving the node in the info tree, so the
  // two trees stop agreeing. The key must be present.
  static void SetInfo(tBinTree& t, uintptr_t key, uintptr_t info) {
    // The tree hangs to the right of head_, and z_ is the sentinel that ends each path, so
    // reaching z_ means the key is absent.
    tBinTree::Node* x = t.head_->by_key.right;
    while (x != t.z_ && x->key != key) x = key < x->key ? x->by_key.left : x->by_key.right;
    // Stops before the write below could land in the shared sentinel.
    ASSERT_NE(x, t.z_);
    x->info = info;
  }
};

namespace {

// Returns the exception text, or a marker that matches no expected message, so a removal that
// wrongly succeeds fails the caller's comparison. On success the entry really is gone.
template <class Map, class K>
std::string ThrowMessageOfRemove(Map& m, const K& key) {
  try {
    m.Remove(key);
  } catch (const Exception& e) {
    return e.Message();
  }
  return "(no exception)";
}

// As with Remove, a pair that does exist is taken out, so the tests pass pairs that should be
// missing.
template <class Map, class K, class V>
std::string ThrowMessageOfRemoveEntry(Map& m, const K& key, V value) {
  try {
    m.RemoveEntry(key, value);
  } catch (const Exception& e) {
    return e.Message();
  }
  return "(no exception)";
}

// Collects the pairs in ForEach order. Keys come out rising, but the order of values under one key
// is not something callers may count on.
template <class Map>
std::vector<std::pair<typename Map::Key, typename Map::Value>> Entries(const Map& m) {
  std::vector<std::pair<typename Map::Key, typename Map::Value>> out;
  m.ForEach([&](const auto& k, const auto& v) { out.emplace_back(k, v); });
  return out;
}

// Compares a map with a std::multimap oracle: same count, same keys in the
// same order, same (key, value) pairs, and Search answers one of the values
// held for a key.
template <class Map, class Oracle>
void ExpectSame(const Map& m, const Oracle& oracle, const std::string& where) {
  // The structure is checked before the map is walked, so damage is reported as such and not as a
  // puzzling difference in contents.
  ASSERT_EQ(m.CheckStructure(), "") << where;
  ASSERT_EQ(m.Count(), oracle.size()) << where;
  ASSERT_EQ(m.Empty(), oracle.empty()) << where;
  auto got = Entries(m);
  std::vector<std::pair<typename Map::Key, typename Map::Value>> want(oracle.begin(), oracle.end());
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(got[i].first, want[i].first) << where << " at " << i;
  // Keys were compared in walk order above. Values under equal keys may come in another order than
  // the multimap's, so both sides are sorted by whole pair first: (k,2),(k,1) then matches
  // (k,1),(k,2).
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  ASSERT_EQ(got, want) << where;
  auto [fk, fv] = m.First();
  if (oracle.empty()) {
    EXPECT_EQ(fk, typename Map::Key{}) << where;
    EXPECT_EQ(fv, Map::kNilValue) << where;
  } else {
    EXPECT_EQ(fk, oracle.begin()->first) << where;
    // First must give the lowest key, but with equal keys it may answer with any value held under
    // it.
    auto range = oracle.equal_range(fk);
    const auto first_value = fv;  // a structured binding cannot be captured before clang 16
    EXPECT_TRUE(std::any_of(range.first, range.second, [&](const auto& e) {
      return e.second == first_value;
    })) << where;
  }
}

template <class Map, class Oracle>
void ExpectSearchAgrees(const Map& m, const Oracle& oracle, const typename Map::Key& key,
                        const std::string& where) {
  auto range = oracle.equal_range(key);
  auto v = m.Search(key);
  // The oracle decides whether the key is present, not the answer: a tBinList can hold the value
  // 0, which is also its nil value.
  if (range.first == range.second) {
    EXPECT_EQ(v, Map::kNilValue) << where;
  } else {
    EXPECT_TRUE(std::any_of(range.first, range.second, [&](const auto& e) {
      return e.second == v;
    })) << where;
  }
}

TEST(OrderedMaps, EmptyMapsAnswerTheirNilValues) {
  tBinList bin;
  EXPECT_EQ(bin.Search(5), 0u);
  EXPECT_EQ(bin.First(), std::make_pair(uintptr_t{0}, uintptr_t{0}));
  tObjList obj;
  EXPECT_EQ(obj.Search(5), nullptr);
  tStrIntList si;
  // The integer maps answer -1 for a missing key, so a stored 0 stays distinguishable; the pointer
  // maps answer null.
  EXPECT_EQ(si.Search("a"), -1);
  EXPECT_EQ(si.Search(""), -1);
  EXPECT_EQ(si.First(), std::make_pair(std::string(), -1));
  tStringIntList wi;
  EXPECT_EQ(wi.Search(u"a"), -1);
  EXPECT_EQ(wi.First().second, -1);
  tStrObjList so;
  EXPECT_EQ(so.First().second, nullptr);
  tStringObjList wo;
  EXPECT_TRUE(wo.Empty());
  EXPECT_EQ(wo.Count(), 0u);
  EXPECT_EQ(wo.Search(u"x"), nullptr);
  tStringPtrList wp;
  EXPECT_EQ(wp.Search(u""), nullptr);
  tBinTree tree;
  EXPECT_EQ(tree.SearchByKey(1), 0u);
  EXPECT_EQ(tree.SearchByInfo(1), 0u);
  EXPECT_EQ(ThrowMessageOfRemove(si, "a"), "Key not found !");
}

TEST(OrderedMaps, EqualKeysAreKeptAndRemovedOneAtATime) {
  tStrIntList m;
  m.Insert("k", 1);
  m.Insert("k", 2);
  m.Insert("a", 0);
  EXPECT_EQ(m.Count(), 3u);
  int v = m.Search("k");
  // Which of the two equal entries Search meets depends on the tree's shape, so either value is
  // accepted, before and after the first removal.
  EXPECT_TRUE(v == 1 || v == 2);
  m.Remove("k");
  EXPECT_EQ(m.Count(), 2u);
  v = m.Search("k");
  EXPECT_TRUE(v == 1 || v == 2);
  m.Remove("k");
  EXPECT_EQ(m.Search("k"), -1);
  EXPECT_EQ(ThrowMessageOfRemove(m, "k"), "Key not found !");
  // The failed remove left the map as it was.
  EXPECT_EQ(m.Count(), 1u);
  EXPECT_EQ(m.Search("a"), 0);
  EXPECT_EQ(m.CheckStructure(), "");
}

// Of many equal keys, RemoveEntry takes out exactly the one holding the value.
TEST(OrderedMaps, RemoveEntryPicksTheValueAmongEqualKeys) {
  std::mt19937 rng(3);
  tStrIntList m;
  std::vector<int32_t> values;
  // Every third v goes under "other": 0, 3 up to 198 make 67 entries, leaving 133 under "same".
  for (int32_t v = 0; v < 200; ++v) {
    m.Insert(v % 3 == 0 ? "other" : "same", v);
    if (v % 3 != 0) values.push_back(v);
  }
  // Shuffled so that the removal order has nothing to do with the insertion order and hits entries
  // anywhere among the equal keys.
  std::shuffle(values.begin(), values.end(), rng);
  for (size_t i = 0; i < values.size(); ++i) {
    m.RemoveEntry("same", values[i]);
    ASSERT_EQ(m.CheckStructure(), "") << i;
    std::vector<int32_t> rest;
    m.ForEach([&](const std::string& k, int32_t v) {
      if (k == "same") rest.push_back(v);
    });
    std::sort(rest.begin(), rest.end());
    // The values after position i are exactly those not yet removed, so taking out the wrong equal
    // entry shows at once.
    std::vector<int32_t> want(values.begin() + static_cast<long>(i) + 1, values.end());
    std::sort(want.begin(), want.end());
    ASSERT_EQ(rest, want) << i;
  }
  EXPECT_EQ(m.Count(), 67u);
  // The key exists and so does the value 1, but 1 was stored under "same". The pair has to match,
  // and the failed call must leave all 67 entries.
  EXPECT_EQ(ThrowMessageOfRemoveEntry(m, "other", 1), "Key not found !");
  EXPECT_EQ(ThrowMessageOfRemoveEntry(m, "none", 0), "Key not found !");
  EXPECT_EQ(m.Count(), 67u);
}

TEST(OrderedMaps, RisingInsertsStayBalanced) {
  tBinList m;
  // Rising keys would turn a tree without rebalancing into one long chain, so the structure is
  // checked after each insert.
  for (uintptr_t k = 1; k <= 1000; ++k) {
    m.Insert(k, k * 10);
    ASSERT_EQ(m.CheckStructure(), "") << "after key " << k;
  }
  EXPECT_EQ(m.First(), std::make_pair(uintptr_t{1}, uintptr_t{10}));
  for (uintptr_t k = 1; k <= 1000; ++k) ASSERT_EQ(m.Search(k), k * 10);
  EXPECT_EQ(m.Search(1001), 0u);
  // Falling removals from the top, the other lopsided pattern.
  for (uintptr_t k = 1000; k > 500; --k) {
    m.Remove(k);
    ASSERT_EQ(m.CheckStructure(), "") << "after removing " << k;
  }
  EXPECT_EQ(m.Count(), 500u);
}

TEST(OrderedMaps, StringKeysUseOrdinalUnsignedOrder) {
  tStrIntList m;
  // "\x80" and "\xff" would sort before the letters if bytes were compared as signed char; as
  // unsigned they come last. "a", "a\x01" and "ab" check that a prefix sorts before the longer
  // key.
  const std::vector<std::string> keys = {"b", "\x80", "ab", "", "a", "B", "\xff", "a\x01"};
  for (size_t i = 0; i < keys.size(); ++i) m.Insert(keys[i], static_cast<int32_t>(i));
  std::vector<std::string> order;
  m.ForEach([&](const std::string& k, int32_t) { order.push_back(k); });
  EXPECT_EQ(order, (std::vector<std::string>{"", "B", "a", "a\x01", "ab", "b", "\x80", "\xff"}));
  EXPECT_EQ(m.Search("\x80"), 1);
  EXPECT_EQ(m.Search("A"), -1);

  tStringIntList w;
  // The same order by 16-bit unit: 0x00e9 follows the ASCII letters and 0xffff comes last.
  const std::vector<std::u16string> wkeys = {u"b", u"\xffff", u"\x00e9", u"ab", u"a"};
  for (size_t i = 0; i < wkeys.size(); ++i) w.Insert(wkeys[i], static_cast<int32_t>(i));
  std::vector<std::u16string> worder;
  w.ForEach([&](const std::u16string& k, int32_t) { worder.push_back(k); });
  EXPECT_EQ(worder, (std::vector<std::u16string>{u"a", u"ab", u"b", u"\x00e9", u"\xffff"}));
  // "a" is the lowest key and was inserted at index 4, so its value is 4.
  EXPECT_EQ(w.First(), std::make_pair(std::u16string(u"a"), 4));
}

// Turns a number into a value of the map's type. Pointer maps get the address of a static cell,
// which stays valid and distinct for each n, so n must be below 1000.
template <class V>
V MakeValue(unsigned n) {
  if constexpr (std::is_pointer_v<V>) {
    static char cells[1000];
    return &cells[n];
  } else {
    return static_cast<V>(n);
  }
}

// Seeded random inserts and removes against std::multimap, checking the tree's
// invariants after every step. A small key range makes equal keys common.
template <class Map, class MakeKey>
void RandomAgainstOracle(Map& m, MakeKey make_key, unsigned seed, int steps, int key_range) {
  std::multimap<typename Map::Key, typename Map::Value> oracle;
  std::mt19937 rng(seed);
  for (int step = 0; step < steps; ++step) {
    std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
    auto key = make_key(static_cast<int>(rng() % static_cast<unsigned>(key_range)));
    unsigned op = rng() % 100;
    // Out of 100 draws, 0 to 49 insert, 50 to 96 remove and 97 to 99 clear. Rare clears let the
    // tree grow to a useful size and still test starting over with used nodes.
    if (op < 50) {
      typename Map::Value v = MakeValue<typename Map::Value>(rng() % 1000);
      m.Insert(key, v);
      oracle.emplace(key, v);
    } else if (op < 97) {
      auto it = oracle.find(key);
      if (it == oracle.end()) {
        // Removing a missing key must throw, and the comparison at the end of the step proves that
        // the map was left unchanged.
        ASSERT_EQ(ThrowMessageOfRemove(m, key), "Key not found !") << where;
      } else {
        // The map may take out any entry with the key: remove the oracle's
        // entry holding the value the map answered before.
        auto before = Entries(m);
        m.Remove(key);
        auto after = Entries(m);
        // Holds the values under the key before the removal, less those still there after it. With
        // {3, 5} before and {5} after, 3 remains; anything but one leftover means the removal took
        // too much or nothing.
        std::multiset<typename Map::Value> gone;
        for (const auto& e : before) {
          if (e.first == key) gone.insert(e.second);
        }
        for (const auto& e : after) {
          // Erases through an iterator because erasing by value would drop all equal values at
          // once, and one value can be stored twice under a key.
          if (e.first == key) gone.erase(gone.find(e.second));
        }
        ASSERT_EQ(gone.size(), 1u) << where;
        auto range = oracle.equal_range(key);
        auto hit = std::find_if(range.first, range.second,
                                [&](const auto& e) { return e.second == *gone.begin(); });
        ASSERT_NE(hit, range.second) << where;
        oracle.erase(hit);
      }
    } else {
      m.Clear();
      oracle.clear();
    }
    ExpectSame(m, oracle, where);
    ExpectSearchAgrees(m, oracle, key, where);
    // A fatal assertion in a helper returns only from that helper, so without this test the loop
    // would go on with a map already known to be wrong.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(OrderedMaps, RandomOperationsMatchMultimap) {
  for (unsigned seed = 1; seed <= 6; ++seed) {
    tBinList m;
    // Odd seeds draw from 40 keys, which makes equal keys frequent; even seeds draw from 400,
    // which makes larger trees of mostly distinct keys.
    RandomAgainstOracle(
        m, [](int k) { return static_cast<uintptr_t>(k); }, seed, 1500, seed % 2 ? 40 : 400);
    if (HasFatalFailure()) return;
  }
  for (unsigned seed = 11; seed <= 13; ++seed) {
    tStrIntList m(seed == 12 ? 0 : 16);  // 0: every node its own heap allocation
    RandomAgainstOracle(
        m,
        [](int k) {
          // k % 4 is the length and k / 4 picks the letter: 7 gives "bbb" and 8 gives the empty
          // string. The 60 numbers thus mix the empty key, repeated fifteen times over, with keys
          // that are prefixes of each other.
          return std::string(static_cast<size_t>(k % 4), static_cast<char>('a' + k / 4));
        },
        seed, 1500, 60);
    if (HasFatalFailure()) return;
  }
  tStringObjList w;
  // Keys of one code unit from 0xff00 to 0xff31, with pointer values from MakeValue.
  RandomAgainstOracle(
      w, [](int k) { return std::u16string(1, static_cast<char16_t>(0xff00 + k)); }, 21, 1000, 50);
}

// Every insertion order of n distinct keys followed by every removal order
// (n <= 5), and every insertion order followed by rising and falling removal
// for n = 6 and 7.
TEST(OrderedMaps, ExhaustiveSmallSizes) {
  for (int n = 0; n <= 7; ++n) {
    std::vector<uintptr_t> ins(static_cast<size_t>(n));
    // next_permutation visits all orders only when started from the rising one. For n = 0 the loop
    // body still runs once, with an empty map.
    std::iota(ins.begin(), ins.end(), 1);
    do {
      std::vector<std::vector<uintptr_t>> removal_orders;
      std::vector<uintptr_t> rem = ins;
      // ins may be at any permutation by now; without sorting the copy, the removal orders before
      // it would be skipped.
      std::sort(rem.begin(), rem.end());
      // All pairs of orders for n = 5 come to 120 * 120 = 14400 runs, but for n = 7 they would be
      // over 25 million, so there two removal orders stand for the rest.
      if (n <= 5) {
        do {
          removal_orders.push_back(rem);
        } while (std::next_permutation(rem.begin(), rem.end()));
      } else {
        removal_orders.push_back(rem);
        removal_orders.emplace_back(rem.rbegin(), rem.rend());
      }
      for (const auto& order : removal_orders) {
        // With four nodes per block, two of them sentinels in the first, maps of three or more
        // entries span several blocks.
        tBinList m(4);
        for (uintptr_t k : ins) m.Insert(k, k + 100);
        ASSERT_EQ(m.CheckStructure(), "") << "n " << n;
        for (size_t i = 0; i < order.size(); ++i) {
          m.Remove(order[i]);
          ASSERT_EQ(m.CheckStructure(), "") << "n " << n << " removal " << i;
          ASSERT_EQ(m.Search(order[i]), 0u);
          // The key due to go next must still be found with its own value, which catches a removal
          // that damages or mixes up its neighbours.
          if (i + 1 < order.size()) {
            ASSERT_EQ(m.Search(order[i + 1]), order[i + 1] + 100);
          }
        }
        ASSERT_TRUE(m.Empty());
      }
    } while (std::next_permutation(ins.begin(), ins.end()));
  }
}

// Every sequence of up to 6 keys drawn from {1, 2, 3}: equal keys in every
// arrangement, removed in insertion order.
TEST(OrderedMaps, ExhaustiveEqualKeySequences) {
  for (int len = 1; len <= 6; ++len) {
    int total = 1;
    for (int i = 0; i < len; ++i) total *= 3;
    // Each code from 0 to 3^len - 1 stands for one sequence; six keys make 729.
    for (int code = 0; code < total; ++code) {
      std::vector<uintptr_t> keys;
      // Reads code as base-3 digits, lowest first, and adds 1 to each: code 5 with len 3 gives {3,
      // 2, 1}.
      for (int i = 0, c = code; i < len; ++i, c /= 3)
        keys.push_back(static_cast<uintptr_t>(c % 3 + 1));
      // Two sentinels and at most six entries fit one block of eight exactly.
      tBinList m(8);
      for (uintptr_t k : keys) m.Insert(k, k);
      ASSERT_EQ(m.CheckStructure(), "") << "code " << code;
      for (uintptr_t k : keys) {
        m.Remove(k);
        ASSERT_EQ(m.CheckStructure(), "") << "len " << len << " code " << code;
      }
      ASSERT_EQ(m.Count(), 0u);
    }
  }
}

TEST(NodePool, StackBehaviour) {
  tPtrPool pool;
  EXPECT_EQ(pool.Capacity(), 0);
  // A pool starts with no capacity: Pop answers null and Push refuses with false, leaving the
  // pointer with the caller.
  EXPECT_EQ(pool.Pop(), nullptr);
  int a, b, c;
  EXPECT_FALSE(pool.Push(&a));
  pool.SetCapacity(2);
  EXPECT_TRUE(pool.Push(&a));
  EXPECT_TRUE(pool.Push(&b));
  EXPECT_FALSE(pool.Push(&c));
  pool.SetCapacity(300);  // keeps what it holds
  EXPECT_TRUE(pool.Push(&c));
  // Last in, first out, also across the capacity change: c was pushed after the growth, b and a
  // before it.
  EXPECT_EQ(pool.Pop(), &c);
  EXPECT_EQ(pool.Pop(), &b);
  EXPECT_EQ(pool.Pop(), &a);
  EXPECT_EQ(pool.Pop(), nullptr);
}

// The two sentinels take the first two nodes of the first block, made with
// the first entry (a map that never holds one costs no block), so a map makes
// its second block exactly when entry (nodes per block - 1) arrives.
TEST(NodePool, BlocksAreMadeOnlyWhenThePoolRunsDry) {
  struct Row {
    int nodes_per_block;
  };
  for (Row row : {Row{128}, Row{16}, Row{3}}) {
    tBinList m(row.nodes_per_block);
    EXPECT_EQ(m.BlockCount(), 0u);
    EXPECT_EQ(m.Search(1), tBinList::kNilValue);
    EXPECT_TRUE(m.Empty());
    // Searching, checking and even a failing Remove must cope with a map that has no sentinels
    // yet, and must not make the first block.
    EXPECT_THROW(m.Remove(1), Exception);
    EXPECT_EQ(m.CheckStructure(), "");
    EXPECT_EQ(m.BlockCount(), 0u);
    // One insert and removal makes the first block with its sentinels and leaves the map empty for
    // the count that follows.
    m.Insert(uintptr_t{99}, 0);
    m.Remove(uintptr_t{99});
    EXPECT_EQ(m.BlockCount(), 1u);
    uintptr_t k = 0;
    // Inserts nodes_per_block - 2 entries. For 16 that is 14, which with the two sentinels uses up
    // the block, so the 15th needs a second; for 3 it is one entry, and the second needs a new
    // block.
    for (; k + 1 < static_cast<uintptr_t>(row.nodes_per_block - 1); ++k) m.Insert(k, k);
    EXPECT_EQ(m.BlockCount(), 1u) << row.nodes_per_block;
    m.Insert(k++, 0);
    EXPECT_EQ(m.BlockCount(), 2u) << row.nodes_per_block;
    // Removed and cleared nodes are reused, never given back.
    size_t filled = m.Count();
    m.Clear();
    EXPECT_EQ(m.BlockCount(), 2u);
    // Refills to the same count after Clear, then again after single removals. A node lost on
    // either path would force a third block.
    for (uintptr_t i = 0; i < filled; ++i) m.Insert(i * 7, i);
    for (uintptr_t i = 0; i < filled; ++i) m.Remove(i * 7);
    for (uintptr_t i = 0; i < filled; ++i) m.Insert(i, i);
    EXPECT_EQ(m.BlockCount(), 2u);
    EXPECT_EQ(m.CheckStructure(), "");
  }
  // Default block sizes of the members.
  EXPECT_EQ(tBinList().NodesPerBlock(), 128);
  EXPECT_EQ(tObjList().NodesPerBlock(), 128);
  EXPECT_EQ(tStrIntList().NodesPerBlock(), 16);
  EXPECT_EQ(tStringIntList().NodesPerBlock(), 16);
  EXPECT_EQ(tStrObjList().NodesPerBlock(), 128);
  EXPECT_EQ(tStringObjList().NodesPerBlock(), 32);
  EXPECT_EQ(tStringPtrList().NodesPerBlock(), 128);
  EXPECT_EQ(tBinTree().NodesPerBlock(), 256);

  tBinTree tree;
  // 256 nodes less the two sentinels leave room for 254 entries, so entry 255 makes the second
  // block.
  for (uintptr_t i = 1; i <= 254; ++i) tree.Insert(i, i);
  EXPECT_EQ(tree.BlockCount(), 1u);
  tree.Insert(255, 255);
  EXPECT_EQ(tree.BlockCount(), 2u);

  // Lists have no sentinels: the whole first block holds entries.
  tXList list(4);
  EXPECT_EQ(list.BlockCount(), 0u);
  // Any non-null pointer will do as a value here; the list's own address is at hand. Four entries
  // fill the block and the fifth opens another, whichever end it is added to.
  for (int i = 1; i <= 4; ++i) list.AddLast(&list);
  EXPECT_EQ(list.BlockCount(), 1u);
  list.AddFirst(&list);
  EXPECT_EQ(list.BlockCount(), 2u);
}

TEST(NodePool, HeapNodesWhenNoBlocks) {
  // Zero and a negative number both mean one heap allocation per node, so BlockCount stays 0.
  for (int npb : {0, -1}) {
    tStrObjList m(npb);
    int obj = 0;
    for (int i = 0; i < 100; ++i)
      m.Insert("key" + std::to_string(i % 10) + std::string(40, 'x'), &obj);
    // Ten keys were inserted ten times each, and this takes five of each, leaving 50. The 40 extra
    // characters make the keys too long for the usual in-place string storage, so they own heap
    // memory too.
    for (int i = 0; i < 50; ++i) m.Remove("key" + std::to_string(i % 10) + std::string(40, 'x'));
    EXPECT_EQ(m.BlockCount(), 0u);
    EXPECT_EQ(m.Count(), 50u);
    EXPECT_EQ(m.CheckStructure(), "");
  }  // the sanitizer build reports any node or key left behind
}

TEST(BinTree, SearchableByBothKeys) {
  tBinTree t;
  const uintptr_t a = 100, b = 200;
  t.Insert(a, 7);
  t.Insert(b, 7);
  t.Insert(300, 9);
  EXPECT_EQ(t.Count(), 3u);
  // Both entries carry info 7, so either key is a right answer until a is removed; after that only
  // b is left.
  uintptr_t k = t.SearchByInfo(7);
  EXPECT_TRUE(k == a || k == b);
  EXPECT_EQ(t.SearchByKey(a), 7u);
  EXPECT_EQ(t.SearchByKey(b), 7u);
  EXPECT_EQ(t.SearchByInfo(9), 300u);
  t.Remove(a);
  EXPECT_EQ(t.SearchByKey(a), 0u);
  EXPECT_EQ(t.SearchByKey(b), 7u);
  EXPECT_EQ(t.SearchByInfo(7), b);
  EXPECT_EQ(t.Count(), 2u);
  EXPECT_EQ(t.CheckStructure(), "");
  EXPECT_EQ(ThrowMessageOfRemove(t, a), "Key not found !");
  t.Clear();
  EXPECT_TRUE(t.Empty());
  EXPECT_EQ(t.SearchByInfo(9), 0u);
}

// Entries equal in both key and info are distinct nodes; removing one must
// take that very node out of both trees.
TEST(BinTree, EntriesEqualInBothKeysRemoveCleanly) {
  tBinTree t;
  for (int i = 0; i < 5; ++i) t.Insert(42, 7);
  // Twenty more entries with info 7 leave 25 equal infos in the info tree, so a search by info
  // alone cannot single out the node that Remove found by key.
  for (int i = 0; i < 20; ++i) t.Insert(static_cast<uintptr_t>(i), 7);
  for (int i = 0; i < 5; ++i) {
    t.Remove(42);
    ASSERT_EQ(t.CheckStructure(), "") << i;
  }
  EXPECT_EQ(t.SearchByKey(42), 0u);
  EXPECT_EQ(t.Count(), 20u);
}

TEST(BinTree, DisagreeingTreesRaiseCorrupt) {
  tBinTree t;
  // Infos run from 2 to 100. Key 25 holds 50, and changing it to 1000 sends a search by info past
  // the largest entry while the node still sits in the middle.
  for (uintptr_t i = 1; i <= 50; ++i) t.Insert(i, i * 2);
  BinTreeAccess::SetInfo(t, 25, 1000);  // the info tree can no longer find it
  EXPECT_EQ(ThrowMessageOfRemove(t, 25), "BinTree -> structure corrupt !");
}

TEST(BinTree, RandomOperationsMatchMultimap) {
  for (unsigned seed = 1; seed <= 4; ++seed) {
    // Seed 4 repeats the run with each node on the heap instead of in blocks.
    tBinTree t(seed == 4 ? 0 : 256);
    std::multiset<std::pair<uintptr_t, uintptr_t>> oracle;  // (key, info)
    std::mt19937 rng(seed);
    auto entries = [&] {
      std::multiset<std::pair<uintptr_t, uintptr_t>> out;
      t.ForEach([&](uintptr_t k, uintptr_t i) { out.emplace(k, i); });
      return out;
    };
    for (int step = 0; step < 1500; ++step) {
      std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
      // Keys and infos start at 1 because 0 is what the searches answer for a miss.
      uintptr_t key = rng() % 60 + 1;
      if (rng() % 2) {
        uintptr_t info = rng() % 20 + 1;
        t.Insert(key, info);
        oracle.emplace(key, info);
      } else {
        // Infos are at least 1, so {key, 0} sorts just before the first pair with this key, and
        // lower_bound lands on that pair or beyond the key.
        auto it = oracle.lower_bound({key, 0});
        if (it == oracle.end() || it->first != key) {
          ASSERT_EQ(ThrowMessageOfRemove(t, key), "Key not found !") << where;
        } else {
          // Which of the equal keys goes is the tree's choice: take out of
          // the oracle the entry that disappeared.
          auto before = entries();
          t.Remove(key);
          auto after = entries();
          // Takes the surviving pairs out of the old snapshot one by one, leaving the pair that
          // Remove chose.
          for (const auto& e : after) before.erase(before.find(e));
          ASSERT_EQ(before.size(), 1u) << where;
          ASSERT_EQ(before.begin()->first, key) << where;
          oracle.erase(oracle.find(*before.begin()));
        }
      }
      ASSERT_EQ(t.CheckStructure(), "") << where;
      ASSERT_EQ(t.Count(), oracle.size()) << where;
      ASSERT_EQ(entries(), oracle) << where;
      // Searches the whole key range, and below it the whole info range, after each step, so an
      // entry lost from just one of the two trees is noticed even if that step did not touch it.
      for (uintptr_t k = 1; k <= 60; ++k) {
        uintptr_t info = t.SearchByKey(k);
        auto it = oracle.lower_bound({k, 0});
        bool present = it != oracle.end() && it->first == k;
        ASSERT_EQ(info != 0, present) << where << " key " << k;
        if (present) {
          ASSERT_NE(oracle.find({k, info}), oracle.end()) << where;
        }
      }
      for (uintptr_t i = 1; i <= 20; ++i) {
        uintptr_t k = t.SearchByInfo(i);
        bool any =
            std::any_of(oracle.begin(), oracle.end(), [&](const auto& e) { return e.second == i; });
        ASSERT_EQ(k != 0, any) << where << " info " << i;
        if (any) {
          ASSERT_NE(oracle.find({k, i}), oracle.end()) << where;
        }
      }
    }
  }
}

TEST(XList, BothEnds) {
  tXList l;
  int five = 5, six = 6, seven = 7;
  l.AddLast(&six);
  l.AddLast(&seven);
  l.AddFirst(&five);
  EXPECT_EQ(l.FirstValue(), &five);
  EXPECT_EQ(l.LastValue(), &seven);
  EXPECT_EQ(l.Count(), 3u);
  EXPECT_EQ(l.RemoveLast(), &seven);
  EXPECT_EQ(l.RemoveLast(), &six);
  EXPECT_EQ(l.FirstValue(), &five);
  // With one entry left, both ends must name it.
  EXPECT_EQ(l.LastValue(), &five);
  EXPECT_EQ(l.RemoveFirst(), &five);
  EXPECT_TRUE(l.Empty());
  EXPECT_EQ(l.Count(), 0u);
  EXPECT_EQ(l.FirstValue(), nullptr);
  EXPECT_EQ(l.LastValue(), nullptr);
  // Removing from an empty list leaves it empty.
  EXPECT_EQ(l.RemoveFirst(), nullptr);
  EXPECT_EQ(l.RemoveLast(), nullptr);
  // Adding at the front of an emptied list has to set the last end as well.
  l.AddFirst(&six);
  EXPECT_EQ(l.LastValue(), &six);
  EXPECT_EQ(l.Count(), 1u);
}

TEST(XList, RandomOperationsMatchDeque) {
  tXListOf<int> l(5);
  std::deque<int*> oracle;
  static int cells[100];
  std::mt19937 rng(7);
  for (int step = 0; step < 3000; ++step) {
    int* v = &cells[rng() % 100];
    // Four of seven draws add and two remove, so the list tends to grow; the seventh clears it one
    // time in ten. Equal pointers may be stored more than once.
    switch (rng() % 7) {
      case 0:
      case 1:
        l.AddFirst(v);
        oracle.push_front(v);
        break;
      case 2:
      case 3:
        l.AddLast(v);
        oracle.push_back(v);
        break;
      case 4:
        // The oracle is read before it is popped. On an empty list the removal must answer null
        // and change nothing.
        EXPECT_EQ(l.RemoveFirst(), oracle.empty() ? nullptr : oracle.front());
        if (!oracle.empty()) oracle.pop_front();
        break;
      case 5:
        EXPECT_EQ(l.RemoveLast(), oracle.empty() ? nullptr : oracle.back());
        if (!oracle.empty()) oracle.pop_back();
        break;
      default:
        if (rng() % 10 == 0) {
          l.Clear();
          oracle.clear();
        }
    }
    ASSERT_EQ(l.Count(), oracle.size());
    std::vector<int*> got;
    l.ForEach([&](int* p) { got.push_back(p); });
    ASSERT_EQ(got, std::vector<int*>(oracle.begin(), oracle.end())) << "step " << step;
    ASSERT_EQ(l.FirstValue(), oracle.empty() ? nullptr : oracle.front());
    ASSERT_EQ(l.LastValue(), oracle.empty() ? nullptr : oracle.back());
  }
}

TEST(XList, ObjListQueue) {
  tXObjList q;
  int a = 1, b = 2;
  EXPECT_TRUE(q.Empty());
  q.AddLast(&a);
  q.AddLast(&b);
  EXPECT_EQ(q.FirstValue(), &a);
  q.RemoveFirst();
  EXPECT_EQ(q.FirstValue(), &b);
  q.Clear();
  EXPECT_TRUE(q.Empty());
  EXPECT_EQ(q.FirstValue(), nullptr);
}

}  // namespace
}  // namespace zor

namespace zor {
namespace {

// An emptied map or list can give its blocks back and be used again.
TEST(NodePool, ReleasedBlocksAreMadeAgainOnTheNextEntry) {
  tStrIntList m;
  for (int i = 0; i < 40; ++i) m.Insert("k" + std::to_string(i), i);
  EXPECT_GT(m.BlockCount(), 1u);
  // Called while the map still holds 40 entries: with 16 nodes per block and two sentinels these
  // take three blocks. Releasing also empties the map, sentinels included, so the next insert has
  // to make them again.
  m.ReleaseBlocks();
  EXPECT_EQ(m.BlockCount(), 0u);
  EXPECT_EQ(m.Count(), 0u);
  EXPECT_EQ(m.Search("k1"), tStrIntList::kNilValue);
  m.Insert("again", 7);
  EXPECT_EQ(m.Search("again"), 7);
  EXPECT_EQ(m.BlockCount(), 1u);
  EXPECT_EQ(m.CheckStructure(), "");

  // A map without blocks must also stay usable after ReleaseBlocks, though there is no block to
  // give back.
  tStrObjList heap(0);
  int obj = 0;
  heap.Insert("x", &obj);
  heap.ReleaseBlocks();
  heap.Insert("y", &obj);
  EXPECT_EQ(heap.Search("y"), &obj);
}

}  // namespace
}  // namespace zor
