// Ordered key maps and double-ended lists.
//
// One red-black map design serves every lookup table of the framework: two
// sentinel nodes (head above the root, z standing for every empty link), a
// single top-down insert pass without parent links, a bottom-up remove that
// walks back up an explicit stack of ancestors, and a node pool that is filled
// one block of nodes at a time and never shrinks until the map is destroyed.
// After the first blocks exist, insert and remove never touch the heap (string
// keys aside).
//
// The design is written once (RbMap, the algorithms in rb_detail) and
// instantiated per member:
//
//   tBinList        uintptr_t      -> uintptr_t   nil 0 / 0      128 nodes per block
//   tObjList        uintptr_t      -> void*       nil 0 / null   128
//   tStrIntList     std::string    -> int32_t     nil "" / -1    16
//   tStringIntList  std::u16string -> int32_t     nil "" / -1    16
//   tStrObjList     std::string    -> void*       nil "" / null  128
//   tStringObjList  std::u16string -> void*       nil "" / null  32
//   tStringPtrList  std::u16string -> void*       nil "" / null  128
//   tBinTree        two uintptr_t keys (key, info), searchable by either; 256
//   tXList, tXObjList  double-ended lists of pointers over the same node pool
//
// The ...Of<T> templates are the same members holding T* instead of void*.
//
// Maps hold equal keys side by side (insert never looks for an existing
// entry); remove takes out one of them. String keys are owned by their node and
// released with it; object values are never owned or freed by a map.
//
// None of these classes has a lock of its own, and a map keeps working state
// (its path stack) inside the object: a map or list must never be used by two
// threads at once, not even a search during another thread's insert or remove.
// Its owner serialises every call.
//
// Errors: remove of a missing key throws zor::Exception "Key not found !" and
// leaves the map unchanged; tBinTree's remove throws "BinTree -> structure
// corrupt !" when its two trees disagree. Search and First never throw.
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "zor/platform/exception.h"

namespace zor {

inline constexpr const char* kKeyNotFound = "Key not found !";
inline constexpr const char* kBinTreeCorrupt = "BinTree -> structure corrupt !";

// Stack of free node addresses. Starts with capacity 0; the owning map raises
// the capacity by one block's worth of nodes whenever it makes a block, so a
// push of a node the map owns never fails. No lock of its own.
class tPtrPool {
 public:
  tPtrPool() = default;
  tPtrPool(const tPtrPool&) = delete;
  tPtrPool& operator=(const tPtrPool&) = delete;

  // The most recently pushed free node, or nullptr when the stack is empty.
  void* Pop() { return top_ == 0 ? nullptr : stack_[--top_]; }
  // False when the stack is full (top = capacity); else stores the node.
  bool Push(void* node) {
    if (top_ >= capacity_) return false;
    stack_[top_++] = node;
    return true;
  }
  // Resizes the stack when n differs from the capacity; nodes beyond a smaller
  // capacity are dropped from the stack.
  void SetCapacity(int n);

  int Top() const { return top_; }
  int Capacity() const { return capacity_; }

 private:
  // The storage grows geometrically under the logical capacity: maps raise the
  // capacity block by block, and reallocating the whole stack on every block
  // would make filling a large map quadratic.
  std::vector<void*> stack_;
  int top_ = 0;
  int capacity_ = 0;
};

namespace rb_detail {

// Number of ancestors the remove path stack holds; a red-black tree of fewer
// than 2^50 entries is never deeper.
inline constexpr int kPathStackSize = 101;

template <class Node>
struct Link {
  Node* left = nullptr;
  Node* right = nullptr;
  bool red = false;
};

template <class Node>
struct PathStack {
  std::array<Node*, kPathStackSize> items{};
  uint8_t count = 0;

  void Push(Node* n) {
    assert(count < kPathStackSize);
    items[count++] = n;
  }
  Node* Pop(Node* z) { return count == 0 ? z : items[--count]; }
  // Puts `by` in place of the lowest stack entry that holds `n`.
  void Replace(Node* n, Node* by) {
    for (uint8_t i = 0; i < count; ++i) {
      if (items[i] == n) {
        items[i] = by;
        return;
      }
    }
  }
};

// Pool of nodes handed out from blocks of `nodes_per_block` nodes (or one heap
// allocation per node when nodes_per_block <= 0). Memory is given back only by
// the destructor. Released nodes are reset to a default-constructed state.
template <class Node>
class NodeStore {
 public:
  explicit NodeStore(int nodes_per_block) : nodes_per_block_(nodes_per_block) {}
  NodeStore(const NodeStore&) = delete;
  NodeStore& operator=(const NodeStore&) = delete;
  ~NodeStore() = default;  // blocks free their nodes; single nodes are released by the owner

  Node* Get() {
    if (nodes_per_block_ <= 0) return new Node();
    void* n = pool_.Pop();
    if (n == nullptr) {
      auto block = std::make_unique<Node[]>(static_cast<size_t>(nodes_per_block_));
      pool_.SetCapacity(pool_.Capacity() + nodes_per_block_);
      // Pushed first to last, so the block's last node is handed out first.
      for (int i = 0; i < nodes_per_block_; ++i) pool_.Push(&block[static_cast<size_t>(i)]);
      blocks_.push_back(std::move(block));
      n = pool_.Pop();
    }
    return static_cast<Node*>(n);
  }

  // `n` must already be reset by the caller.
  void Put(Node* n) {
    if (nodes_per_block_ <= 0) {
      delete n;
      return;
    }
    [[maybe_unused]] bool pushed = pool_.Push(n);
    assert(pushed);
  }

  int NodesPerBlock() const { return nodes_per_block_; }
  size_t BlockCount() const { return blocks_.size(); }
  int FreeNodes() const { return pool_.Top(); }
  // Gives every block back. Only once no node of this store is in use.
  void ReleaseAll() {
    pool_.SetCapacity(0);
    std::vector<std::unique_ptr<Node[]>>().swap(blocks_);
  }

 private:
  int nodes_per_block_;
  std::vector<std::unique_ptr<Node[]>> blocks_;
  tPtrPool pool_;
};

// The tree algorithms over one set of links (Node::*M) of a node, so that
// tBinTree can thread each node into two trees. `Less(n)` answers whether the
// key being inserted or removed orders before node n; `Cmp(n)` is its
// three-way form (0: n is the node looked for). Insert asks Less about head
// too and relies on it answering false (every key orders at least equal to the
// nil key); an order that could put a key before head's must say false for
// head itself.
template <class Node, Link<Node> Node::*M>
struct Tree {
  static Node*& L(Node* n) { return (n->*M).left; }
  static Node*& R(Node* n) { return (n->*M).right; }
  static bool& Red(Node* n) { return (n->*M).red; }

  static void InitSentinels(Node* head, Node* z) {
    L(z) = R(z) = z;
    Red(z) = false;
    L(head) = R(head) = z;
    Red(head) = false;
  }

  // q.left := m when q.left is n, else q.right := m.
  static void ReplaceUnder(Node* q, Node* n, Node* m) {
    if (L(q) == n)
      L(q) = m;
    else
      R(q) = m;
  }

  template <class Less>
  static Node* Rotate(Node* y, Less& less) {
    Node* c = less(y) ? L(y) : R(y);
    Node* gc;
    if (less(c)) {
      gc = L(c);
      L(c) = R(gc);
      R(gc) = c;
    } else {
      gc = R(c);
      R(c) = L(gc);
      L(gc) = c;
    }
    if (less(y))
      L(y) = gc;
    else
      R(y) = gc;
    return gc;
  }

  // One top-down pass: 4-nodes met on the way down are split, so the new red
  // leaf never needs a second pass back up. `nn` has both links z and is red.
  template <class Less>
  static void Insert(Node* head, Node* z, Node* nn, Less less) {
    Node* x = head;
    Node* p = head;
    Node* g = head;
    Node* gg = head;
    auto split = [&] {
      Red(x) = true;
      Red(L(x)) = false;
      Red(R(x)) = false;
      if (Red(p)) {
        Red(g) = true;
        if (less(g) != less(p)) p = Rotate(g, less);
        x = Rotate(gg, less);
        Red(x) = false;
      }
      Red(R(head)) = false;
    };
    while (x != z) {
      gg = g;
      g = p;
      p = x;
      x = less(x) ? L(x) : R(x);
      if (Red(L(x)) && Red(R(x))) split();
    }
    x = nn;
    if (less(p))
      L(p) = x;
    else
      R(p) = x;
    split();
    Red(z) = false;
  }

  // Unlinks the node `cmp` finds and answers it, or nullptr (tree unchanged)
  // when there is none.
  template <class Cmp>
  static Node* Remove(Node* head, Node* z, PathStack<Node>& st, Cmp cmp) {
    st.count = 0;
    Node* p = head;
    Node* t = R(head);
    st.Push(head);
    for (;;) {
      if (t == z) return nullptr;
      int c = cmp(t);
      if (c == 0) break;
      p = t;
      st.Push(t);
      t = c < 0 ? L(t) : R(t);
    }
    Unlink(head, z, st, t, p);
    return t;
  }

  // Like Remove, for the node among those `cmp` calls equal that `match`
  // accepts. Equal keys may lie on both sides of each other after rotations,
  // so every equal node is visited until one matches.
  template <class Cmp, class Match>
  static Node* RemoveMatching(Node* head, Node* z, PathStack<Node>& st, Cmp cmp, Match match) {
    st.count = 0;
    st.Push(head);
    Node* t = nullptr;
    Node* p = nullptr;
    if (!Locate(z, st, head, R(head), cmp, match, t, p)) return nullptr;
    Unlink(head, z, st, t, p);
    return t;
  }

  template <class Cmp, class Match>
  static bool Locate(Node* z, PathStack<Node>& st, Node* parent, Node* n, Cmp& cmp, Match& match,
                     Node*& t, Node*& p) {
    if (n == z) return false;
    int c = cmp(n);
    if (c == 0 && match(n)) {
      t = n;
      p = parent;
      return true;
    }
    st.Push(n);
    if (c <= 0 && Locate(z, st, n, L(n), cmp, match, t, p)) return true;
    if (c >= 0 && Locate(z, st, n, R(n), cmp, match, t, p)) return true;
    --st.count;
    return false;
  }

  // Takes t out of the tree; the stack holds head .. p, p being t's parent.
  static void Unlink(Node* head, Node* z, PathStack<Node>& st, Node* t, Node* p) {
    bool removed_red;
    Node* x;
    if (R(t) == z) {
      removed_red = Red(t);
      x = L(t);
      ReplaceUnder(p, t, x);
    } else if (L(t) == z) {
      removed_red = Red(t);
      x = R(t);
      ReplaceUnder(p, t, x);
    } else {
      Node* q = p;
      Node* y = R(t);
      if (L(y) == z) {
        st.Push(y);
        x = R(y);
        removed_red = Red(y);
        Red(y) = Red(t);
        L(y) = L(t);
        ReplaceUnder(q, t, y);
      } else {
        st.Push(t);
        do {
          st.Push(y);
          p = y;
          y = L(y);
        } while (L(y) != z);
        st.Replace(t, y);
        x = R(y);
        L(p) = x;
        removed_red = Red(y);
        Red(y) = Red(t);
        L(y) = L(t);
        R(y) = R(t);
        ReplaceUnder(q, t, y);
      }
    }

    if (!removed_red) Rebalance(head, z, st, x);
    Red(z) = false;
  }

  // Restores equal black heights after a black node left the tree above x.
  static void Rebalance(Node* head, Node* z, PathStack<Node>& st, Node* x) {
    Node* p = st.Pop(z);
    Node* g = st.Pop(z);
    while (x != R(head) && !Red(x)) {
      if (x == L(p)) {
        Node* w = R(p);
        if (Red(w)) {
          Red(w) = false;
          Red(p) = true;
          st.Push(g);
          R(p) = L(w);
          ReplaceUnder(g, p, w);
          L(w) = p;
          g = w;
          w = R(p);
        }
        if (Red(L(w)) || Red(R(w))) {
          if (!Red(R(w))) {
            Red(L(w)) = false;
            Red(w) = true;
            Node* y = L(w);
            L(w) = R(y);
            ReplaceUnder(p, w, y);
            R(y) = w;
            w = R(p);
          }
          Red(w) = Red(p);
          Red(p) = false;
          Red(R(w)) = false;
          st.Push(g);
          R(p) = L(w);
          ReplaceUnder(g, p, w);
          L(w) = p;
          x = R(head);
          break;
        }
        Red(w) = true;
        x = p;
        p = g;
        g = st.Pop(z);
      } else {
        Node* w = L(p);
        if (Red(w)) {
          Red(w) = false;
          Red(p) = true;
          st.Push(g);
          L(p) = R(w);
          ReplaceUnder(g, p, w);
          R(w) = p;
          g = w;
          w = L(p);
        }
        if (Red(L(w)) || Red(R(w))) {
          if (!Red(L(w))) {
            Red(R(w)) = false;
            Red(w) = true;
            Node* y = R(w);
            R(w) = L(y);
            ReplaceUnder(p, w, y);
            L(y) = w;
            w = L(p);
          }
          Red(w) = Red(p);
          Red(p) = false;
          Red(L(w)) = false;
          st.Push(g);
          L(p) = R(w);
          ReplaceUnder(g, p, w);
          R(w) = p;
          x = R(head);
          break;
        }
        Red(w) = true;
        x = p;
        p = g;
        g = st.Pop(z);
      }
    }
    if (x != z) Red(x) = false;
  }

  // Red-black and search-order invariants; answers "" when they hold, else a
  // description of the first violation. `ordered(a, b)` answers whether a may
  // precede b in order. Used by tests and debug checks.
  template <class Ordered>
  static std::string Check(const Node* head, const Node* z, size_t expected_count,
                           Ordered ordered) {
    Node* hz = const_cast<Node*>(z);
    Node* hh = const_cast<Node*>(head);
    if (L(hz) != hz || R(hz) != hz || Red(hz)) return "z sentinel changed";
    if (L(hh) != hz) return "head.left is not z";
    if (Red(hh)) return "head is red";
    Node* root = R(hh);
    if (Red(root)) return "root is red";
    size_t count = 0;
    const Node* prev = nullptr;
    std::string err;
    int bh = Walk(root, hz, prev, count, ordered, err);
    (void)bh;
    if (!err.empty()) return err;
    if (count != expected_count)
      return "count " + std::to_string(expected_count) + " but " + std::to_string(count) + " nodes";
    return "";
  }

  template <class Ordered>
  static int Walk(Node* n, Node* z, const Node*& prev, size_t& count, Ordered& ordered,
                  std::string& err) {
    if (n == z || !err.empty()) return 1;
    if (Red(n) && (Red(L(n)) || Red(R(n)))) {
      err = "red node with a red child";
      return 0;
    }
    int lh = Walk(L(n), z, prev, count, ordered, err);
    if (!err.empty()) return 0;
    if (prev != nullptr && !ordered(prev, n)) {
      err = "keys out of order";
      return 0;
    }
    prev = n;
    ++count;
    int rh = Walk(R(n), z, prev, count, ordered, err);
    if (!err.empty()) return 0;
    if (lh != rh) {
      err = "black heights differ";
      return 0;
    }
    return lh + (Red(n) ? 0 : 1);
  }
};

template <class K>
struct KeyTraits;

template <>
struct KeyTraits<uintptr_t> {
  using View = uintptr_t;
  static View ViewOf(uintptr_t k) { return k; }
  static int Compare(View a, uintptr_t b) { return a < b ? -1 : (a == b ? 0 : 1); }
  static void Reset(uintptr_t& k) { k = 0; }
};

// Ordinal order: unsigned bytes (or 16-bit code units), a proper prefix first.
template <class C>
struct KeyTraits<std::basic_string<C>> {
  using View = std::basic_string_view<C>;
  using UnsignedUnit = std::make_unsigned_t<C>;
  static View ViewOf(const std::basic_string<C>& k) { return k; }
  // An inline loop: most key pairs differ in their first units, and a library
  // memcmp call cost a third of a header-name lookup.
  static int Compare(View a, const std::basic_string<C>& b) {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    const C* pa = a.data();
    const C* pb = b.data();
    for (size_t i = 0; i < n; ++i) {
      if (pa[i] != pb[i])
        return static_cast<UnsignedUnit>(pa[i]) < static_cast<UnsignedUnit>(pb[i]) ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : (a.size() == b.size() ? 0 : 1);
  }
  // Gives the string's storage back, as releasing a node releases its key.
  static void Reset(std::basic_string<C>& k) { std::basic_string<C>().swap(k); }
};

template <class V>
struct NilValue {
  static constexpr V kValue{};
};
template <>
struct NilValue<int32_t> {
  static constexpr int32_t kValue = -1;
};

}  // namespace rb_detail

// The ordered map design over one key type and one value type. Members below
// fix the types and the default nodes per block. No lock of its own.
template <class K, class V>
class RbMap {
  using Traits = rb_detail::KeyTraits<K>;

 public:
  using Key = K;
  using KeyView = typename Traits::View;
  using Value = V;
  static constexpr V kNilValue = rb_detail::NilValue<V>::kValue;

  // nodes_per_block <= 0: every node is a separate heap allocation.
  // The two sentinels are taken from the pool with the first entry, so a map
  // that never holds one (most per-connection maps) costs no block at all.
  explicit RbMap(int nodes_per_block) : store_(nodes_per_block) {}
  RbMap(const RbMap&) = delete;
  RbMap& operator=(const RbMap&) = delete;
  ~RbMap() {
    if (head_ == nullptr) return;
    Clear();
    if (store_.NodesPerBlock() <= 0) {
      delete head_;
      delete z_;
    }
  }

  // The value of an entry with this key, or the nil value when there is none.
  V Search(KeyView key) const {
    if (head_ == nullptr) return kNilValue;
    Node* x = R(head_);
    while (x != z_) {
      int c = Traits::Compare(key, x->key);
      if (c == 0) return x->value;
      x = c < 0 ? L(x) : R(x);
    }
    return kNilValue;
  }

  // Search with the caller's order: cmp(node key) answers <0, 0 or >0 as the
  // key looked for orders before, equal to or after the node's key; it must
  // agree with the map's order.
  template <class Cmp>
  V SearchBy(Cmp&& cmp) const {
    if (head_ == nullptr) return kNilValue;
    Node* x = R(head_);
    while (x != z_) {
      int c = cmp(static_cast<const K&>(x->key));
      if (c == 0) return x->value;
      x = c < 0 ? L(x) : R(x);
    }
    return kNilValue;
  }

  // Like Search, telling an entry whose value is the nil value from no entry.
  bool Lookup(KeyView key, V* value) const {
    if (head_ == nullptr) return false;
    Node* x = R(head_);
    while (x != z_) {
      int c = Traits::Compare(key, x->key);
      if (c == 0) {
        if (value != nullptr) *value = x->value;
        return true;
      }
      x = c < 0 ? L(x) : R(x);
    }
    return false;
  }
  bool Contains(KeyView key) const { return Lookup(key, nullptr); }

  // Adds an entry; an existing entry with the same key stays (equal keys are
  // kept side by side, the newer one after the older in order).
  void Insert(K key, V value) {
    if (head_ == nullptr) MakeSentinels();
    Node* nn = store_.Get();
    nn->key = std::move(key);
    nn->value = value;
    L(nn) = R(nn) = z_;
    Red(nn) = true;
    KeyView kv = Traits::ViewOf(nn->key);
    Algo::Insert(head_, z_, nn, [kv](Node* n) { return Traits::Compare(kv, n->key) < 0; });
    ++count_;
  }

  // Removes one entry with this key. Throws "Key not found !" (map unchanged)
  // when there is none.
  void Remove(KeyView key) {
    if (head_ == nullptr) throw Exception(kKeyNotFound);
    rb_detail::PathStack<Node> path;
    Node* t =
        Algo::Remove(head_, z_, path, [key](Node* n) { return Traits::Compare(key, n->key); });
    if (t == nullptr) throw Exception(kKeyNotFound);
    Release(t);
    --count_;
  }

  // Removes the entry with this key and this value (of several equal keys,
  // the one that holds it). Throws "Key not found !" (map unchanged) when
  // there is none.
  void RemoveEntry(KeyView key, V value) {
    if (head_ == nullptr) throw Exception(kKeyNotFound);
    rb_detail::PathStack<Node> path;
    Node* t = Algo::RemoveMatching(
        head_, z_, path, [key](Node* n) { return Traits::Compare(key, n->key); },
        [value](Node* n) { return n->value == value; });
    if (t == nullptr) throw Exception(kKeyNotFound);
    Release(t);
    --count_;
  }

  // (key, value) of the smallest key, or (nil key, nil value) when empty.
  std::pair<K, V> First() const {
    if (head_ == nullptr) return {K{}, kNilValue};
    Node* x = R(head_);
    if (x == z_) return {K{}, kNilValue};
    while (L(x) != z_) x = L(x);
    return {x->key, x->value};
  }

  size_t Count() const { return count_; }
  bool Empty() const { return head_ == nullptr || R(head_) == z_; }

  // Removes every entry; the nodes go back to the pool for reuse.
  void Clear() {
    if (head_ == nullptr) return;
    ReleaseSubtree(R(head_));
    R(head_) = z_;
    Traits::Reset(head_->key);
    head_->value = kNilValue;
    count_ = 0;
  }

  // Removes every entry and gives the pool's blocks back (the one way a map
  // shrinks): an emptied map then costs nothing until its next Insert.
  void ReleaseBlocks() {
    if (head_ == nullptr) return;
    Clear();
    if (store_.NodesPerBlock() <= 0) {
      delete head_;
      delete z_;
    }
    head_ = z_ = nullptr;
    store_.ReleaseAll();
  }

  // Calls f(key, value) for every entry in key order. f must not change the map.
  template <class F>
  void ForEach(F&& f) const {
    if (head_ == nullptr) return;
    Visit(R(head_), f);
  }

  // "" when the red-black and order invariants hold, else what is broken.
  std::string CheckStructure() const {
    if (head_ == nullptr) return count_ == 0 ? std::string() : std::string("no sentinels");
    return Algo::Check(head_, z_, count_, [](const Node* a, const Node* b) {
      return Traits::Compare(Traits::ViewOf(a->key), b->key) <= 0;
    });
  }
  int NodesPerBlock() const { return store_.NodesPerBlock(); }
  size_t BlockCount() const { return store_.BlockCount(); }
  int FreeNodes() const { return store_.FreeNodes(); }

 private:
  struct Node {
    K key{};
    V value{};
    rb_detail::Link<Node> link;
  };
  using Algo = rb_detail::Tree<Node, &Node::link>;
  static Node*& L(Node* n) { return n->link.left; }
  static Node*& R(Node* n) { return n->link.right; }
  static bool& Red(Node* n) { return n->link.red; }

  static void ResetNode(Node* n) {
    Traits::Reset(n->key);
    n->value = kNilValue;
    n->link = {};
  }
  void Release(Node* n) {
    ResetNode(n);
    store_.Put(n);
  }
  void MakeSentinels() {
    z_ = store_.Get();
    head_ = store_.Get();
    ResetNode(z_);
    ResetNode(head_);
    Algo::InitSentinels(head_, z_);
  }
  void ReleaseSubtree(Node* n) {
    if (n == z_) return;
    ReleaseSubtree(L(n));
    L(n) = z_;
    ReleaseSubtree(R(n));
    R(n) = z_;
    Release(n);
  }
  template <class F>
  void Visit(Node* n, F& f) const {
    if (n == z_) return;
    Visit(L(n), f);
    f(static_cast<const K&>(n->key), static_cast<const V&>(n->value));
    Visit(R(n), f);
  }

  rb_detail::NodeStore<Node> store_;
  size_t count_ = 0;
  Node* head_ = nullptr;
  Node* z_ = nullptr;
};

// Pointer-sized keys (object identities, handles, ids) to pointer-sized values.
// Thread pool, timer and socket server tables. No lock of its own.
class tBinList : public RbMap<uintptr_t, uintptr_t> {
 public:
  explicit tBinList(int nodes_per_block = 128) : RbMap(nodes_per_block) {}
};

// Pointer-sized keys to object references (not owned). No lock of its own.
template <class T>
class tObjListOf : public RbMap<uintptr_t, T*> {
 public:
  explicit tObjListOf(int nodes_per_block = 128) : RbMap<uintptr_t, T*>(nodes_per_block) {}
};
class tObjList : public tObjListOf<void> {
 public:
  explicit tObjList(int nodes_per_block = 128) : tObjListOf(nodes_per_block) {}
};

// 8-bit names to integers; nil value -1. No lock of its own.
class tStrIntList : public RbMap<std::string, int32_t> {
 public:
  explicit tStrIntList(int nodes_per_block = 16) : RbMap(nodes_per_block) {}
};

// 16-bit names to integers; nil value -1. No lock of its own.
class tStringIntList : public RbMap<std::u16string, int32_t> {
 public:
  explicit tStringIntList(int nodes_per_block = 16) : RbMap(nodes_per_block) {}
};

// 8-bit names to object references (not owned). No lock of its own.
template <class T>
class tStrObjListOf : public RbMap<std::string, T*> {
 public:
  explicit tStrObjListOf(int nodes_per_block = 128) : RbMap<std::string, T*>(nodes_per_block) {}
};
class tStrObjList : public tStrObjListOf<void> {
 public:
  explicit tStrObjList(int nodes_per_block = 128) : tStrObjListOf(nodes_per_block) {}
};

// 16-bit names to object references (not owned). No lock of its own.
template <class T>
class tStringObjListOf : public RbMap<std::u16string, T*> {
 public:
  explicit tStringObjListOf(int nodes_per_block = 32)
      : RbMap<std::u16string, T*>(nodes_per_block) {}
};
class tStringObjList : public tStringObjListOf<void> {
 public:
  explicit tStringObjList(int nodes_per_block = 32) : tStringObjListOf(nodes_per_block) {}
};

// 16-bit names to pointers (not owned). No lock of its own.
class tStringPtrList : public RbMap<std::u16string, void*> {
 public:
  explicit tStringPtrList(int nodes_per_block = 128) : RbMap(nodes_per_block) {}
};

// Entries of two pointer-sized keys, key and info, each node threaded into two
// red-black trees so it is found by either key. The key tree is ordered by key;
// the info tree by info, then key (then node identity, so that even entries
// equal in both keys are told apart when one of them is removed). The socket
// registry. No lock of its own.
class tBinTree {
 public:
  explicit tBinTree(int nodes_per_block = 256);
  tBinTree(const tBinTree&) = delete;
  tBinTree& operator=(const tBinTree&) = delete;
  ~tBinTree();

  void Insert(uintptr_t key, uintptr_t info);
  // Removes one entry with this key from both trees. Throws "Key not found !"
  // (unchanged) when there is none, "BinTree -> structure corrupt !" when the
  // info tree lacks the entry the key tree held.
  void Remove(uintptr_t key);
  // Info of an entry with this key, 0 when there is none.
  uintptr_t SearchByKey(uintptr_t key) const;
  // Key of an entry with this info, 0 when there is none.
  uintptr_t SearchByInfo(uintptr_t info) const;
  void Clear();
  size_t Count() const { return count_; }
  bool Empty() const { return head_->by_key.right == z_; }

  // Calls f(key, info) for every entry in key order. f must not change the tree.
  template <class F>
  void ForEach(F&& f) const {
    Visit(head_->by_key.right, f);
  }

  std::string CheckStructure() const;
  int NodesPerBlock() const { return store_.NodesPerBlock(); }
  size_t BlockCount() const { return store_.BlockCount(); }

 private:
  struct Node {
    uintptr_t key = 0;
    uintptr_t info = 0;
    rb_detail::Link<Node> by_key;
    rb_detail::Link<Node> by_info;
  };
  template <class F>
  void Visit(const Node* n, F& f) const {
    if (n == z_) return;
    Visit(n->by_key.left, f);
    f(n->key, n->info);
    Visit(n->by_key.right, f);
  }
  using KeyTree = rb_detail::Tree<Node, &Node::by_key>;
  using InfoTree = rb_detail::Tree<Node, &Node::by_info>;
  friend struct BinTreeAccess;

  void ReleaseSubtree(Node* n);

  rb_detail::NodeStore<Node> store_;
  size_t count_ = 0;
  Node* head_ = nullptr;
  Node* z_ = nullptr;
  rb_detail::PathStack<Node> path_;
};

// Double-ended list of pointer-sized values over the block node pool; the nil
// value is null. No lock of its own.
template <class V>
class BasicXList {
 public:
  explicit BasicXList(int nodes_per_block) : store_(nodes_per_block) {}
  BasicXList(const BasicXList&) = delete;
  BasicXList& operator=(const BasicXList&) = delete;
  ~BasicXList() { Clear(); }

  bool Empty() const { return first_ == nullptr; }
  size_t Count() const { return count_; }

  void AddFirst(V value) {
    Node* n = store_.Get();
    n->value = value;
    n->prev = nullptr;
    n->next = first_;
    if (first_ != nullptr)
      first_->prev = n;
    else
      last_ = n;
    first_ = n;
    ++count_;
  }
  void AddLast(V value) {
    Node* n = store_.Get();
    n->value = value;
    n->prev = last_;
    n->next = nullptr;
    if (last_ != nullptr)
      last_->next = n;
    else
      first_ = n;
    last_ = n;
    ++count_;
  }
  // The first / last value, or null when the list is empty.
  V FirstValue() const { return first_ != nullptr ? first_->value : V{}; }
  V LastValue() const { return last_ != nullptr ? last_->value : V{}; }

  // Unlinks the first / last node and answers its value; an empty list stays
  // empty and answers null.
  V RemoveFirst() {
    Node* n = first_;
    if (n == nullptr) return V{};
    first_ = n->next;
    if (first_ != nullptr)
      first_->prev = nullptr;
    else
      last_ = nullptr;
    return Release(n);
  }
  V RemoveLast() {
    Node* n = last_;
    if (n == nullptr) return V{};
    last_ = n->prev;
    if (last_ != nullptr)
      last_->next = nullptr;
    else
      first_ = nullptr;
    return Release(n);
  }

  void Clear() {
    Node* n = first_;
    while (n != nullptr) {
      Node* next = n->next;
      Release(n);
      n = next;
    }
    first_ = last_ = nullptr;
    count_ = 0;
  }

  // Calls f(value) from the first to the last. f must not change the list.
  template <class F>
  void ForEach(F&& f) const {
    for (Node* n = first_; n != nullptr; n = n->next) f(n->value);
  }

  int NodesPerBlock() const { return store_.NodesPerBlock(); }
  size_t BlockCount() const { return store_.BlockCount(); }

 private:
  struct Node {
    V value{};
    Node* prev = nullptr;
    Node* next = nullptr;
  };
  V Release(Node* n) {
    V v = n->value;
    *n = Node{};
    store_.Put(n);
    --count_;
    return v;
  }

  rb_detail::NodeStore<Node> store_;
  size_t count_ = 0;
  Node* first_ = nullptr;
  Node* last_ = nullptr;
};

inline constexpr int kXListNodesPerBlock = 64;

// Double-ended list of pointers (the job queue of a virtual thread). No lock of
// its own.
template <class T>
class tXListOf : public BasicXList<T*> {
 public:
  explicit tXListOf(int nodes_per_block = kXListNodesPerBlock) : BasicXList<T*>(nodes_per_block) {}
};
class tXList : public tXListOf<void> {
 public:
  explicit tXList(int nodes_per_block = kXListNodesPerBlock) : tXListOf(nodes_per_block) {}
};

// Double-ended list of object references (not owned), used as a queue: add
// last, first value, remove first. No lock of its own.
template <class T>
class tXObjListOf : public BasicXList<T*> {
 public:
  explicit tXObjListOf(int nodes_per_block = kXListNodesPerBlock)
      : BasicXList<T*>(nodes_per_block) {}
};
class tXObjList : public tXObjListOf<void> {
 public:
  explicit tXObjList(int nodes_per_block = kXListNodesPerBlock) : tXObjListOf(nodes_per_block) {}
};

}  // namespace zor
