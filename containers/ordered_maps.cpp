/*
 * Implements the free-node stack and a map that threads each node into two red-black trees, one
 * ordered by key, one by info. Both trees share the two sentinels, the node pool and the path
 * stack. Insert links a node into both; Remove finds it by key, then unlinks that same node from
 * the info tree before pooling it.
 */
#include "zor/containers/ordered_maps.h"

#include <functional>

namespace zor {

void tPtrPool::SetCapacity(int n) {
  if (n < 0) n = 0;
  if (n == capacity_) return;
  if (static_cast<size_t>(n) > stack_.size()) {
    // With 256-node blocks, capacities 256, 512, 768 and 1024 give storage of 256, 512, 1024 and
    // 1024 slots, so the last step reallocates nothing.
    size_t grown = stack_.size() * 2;
    stack_.resize(grown > static_cast<size_t>(n) ? grown : static_cast<size_t>(n));
  }
  capacity_ = n;
  if (top_ > capacity_) top_ = capacity_;
  if (n == 0) std::vector<void*>().swap(stack_);
}

tBinTree::tBinTree(int nodes_per_block) : store_(nodes_per_block) {
  // The sentinels come from the first block, leaving 254 of 256 nodes for entries.
  z_ = store_.Get();
  head_ = store_.Get();
  *z_ = Node{};
  *head_ = Node{};
  KeyTree::InitSentinels(head_, z_);
  InfoTree::InitSentinels(head_, z_);
}

tBinTree::~tBinTree() {
  Clear();
  if (store_.NodesPerBlock() <= 0) {
    delete head_;
    delete z_;
  }
}

void tBinTree::Insert(uintptr_t key, uintptr_t info) {
  Node* nn = store_.Get();
  nn->key = key;
  nn->info = info;
  nn->by_key = {z_, z_, true};
  nn->by_info = {z_, z_, true};
  KeyTree::Insert(head_, z_, nn, [key](Node* n) { return key < n->key; });
  Node* head = head_;
  InfoTree::Insert(head_, z_, nn, [nn, head](Node* n) {
    // An entry (0, 0) ties with head on info and key, so addresses would decide and could send the
    // root to head's left; it must hang on the right.
    if (n == head) return false;
    if (nn->info != n->info) return nn->info < n->info;
    if (nn->key != n->key) return nn->key < n->key;
    return std::less<Node*>()(nn, n);
  });
  ++count_;
}

void tBinTree::Remove(uintptr_t key) {
  Node* t = KeyTree::Remove(head_, z_, path_,
                            [key](Node* n) { return key < n->key ? -1 : (key == n->key ? 0 : 1); });
  if (t == nullptr) throw Exception(kKeyNotFound);
  // The walk looks for this very node: its full order (info, key, identity)
  // leads to it and to no other.
  Node* found = InfoTree::Remove(head_, z_, path_, [t](Node* n) {
    if (n == t) return 0;
    if (t->info != n->info) return t->info < n->info ? -1 : 1;
    if (t->key != n->key) return t->key < n->key ? -1 : 1;
    return std::less<Node*>()(t, n) ? -1 : 1;
  });
  // Not found, the node is out of the key tree but still linked into the info
  // tree, so it must not go back to the pool.
  if (found == nullptr) throw Exception(kBinTreeCorrupt);
  *t = Node{};
  store_.Put(t);
  --count_;
}

uintptr_t tBinTree::SearchByKey(uintptr_t key) const {
  Node* x = head_->by_key.right;
  while (x != z_) {
    if (key == x->key) return x->info;
    x = key < x->key ? x->by_key.left : x->by_key.right;
  }
  // An entry whose info is 0 gives the same answer as a missing key.
  return 0;
}

uintptr_t tBinTree::SearchByInfo(uintptr_t info) const {
  Node* x = head_->by_info.right;
  while (x != z_) {
    // Among entries sharing an info, the one met first from the root wins, not necessarily the
    // smallest key.
    if (info == x->info) return x->key;
    x = info < x->info ? x->by_info.left : x->by_info.right;
  }
  return 0;
}

void tBinTree::ReleaseSubtree(Node* n) {
  // Walking the key links alone reaches each node once; children go first because the reset wipes
  // the links.
  if (n == z_) return;
  ReleaseSubtree(n->by_key.left);
  ReleaseSubtree(n->by_key.right);
  *n = Node{};
  store_.Put(n);
}

void tBinTree::Clear() {
  ReleaseSubtree(head_->by_key.right);
  head_->by_key.right = z_;
  head_->by_info.right = z_;
  head_->key = 0;
  head_->info = 0;
  count_ = 0;
}

std::string tBinTree::CheckStructure() const {
  // Equal keys may be neighbours here, hence <=; the info order is strict because node identity
  // breaks ties.
  std::string err = KeyTree::Check(head_, z_, count_,
                                   [](const Node* a, const Node* b) { return a->key <= b->key; });
  if (!err.empty()) return "key tree: " + err;
  err = InfoTree::Check(head_, z_, count_, [](const Node* a, const Node* b) {
    if (a->info != b->info) return a->info < b->info;
    if (a->key != b->key) return a->key < b->key;
    return std::less<const Node*>()(a, b);
  });
  if (!err.empty()) return "info tree: " + err;
  return "";
}

}  // namespace zor
