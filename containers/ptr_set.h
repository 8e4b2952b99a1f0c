// A compact unordered set of object addresses (any non-zero word).
//
// Open addressing with linear probing over a power-of-two table of plain
// words, 0 marking a free slot; removal shifts the following entries of the
// run back, so the table never fills with tombstones. An entry costs one word
// of table at most 3/4 full, 8 to 16 bytes, where a tree node costs some 48:
// it is meant for the sets that hold one entry per connection (the live
// virtual threads, a listener's client threads). Lookups hash the word only
// and never dereference it, so asking about the address of an object that was
// freed meanwhile is safe and answers false once it was removed.
//
// The table grows at 3/4 load and halves when it falls under 1/8 (never below
// kMinCapacity once made), so the memory of a burst goes back. Clear frees it.
//
// No lock of its own: the owner serialises every call, searches included.
// Errors: Insert raises std::bad_alloc when the table cannot grow (the set is
// unchanged); nothing else raises.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zor {

class tPtrSet {
 public:
  static constexpr size_t kMinCapacity = 16;

  tPtrSet() = default;
  tPtrSet(const tPtrSet&) = delete;
  tPtrSet& operator=(const tPtrSet&) = delete;

  // Answers false (and changes nothing) when key is 0 or already in.
  bool Insert(uintptr_t key);
  // Answers false when key was not in.
  bool Remove(uintptr_t key);
  bool Contains(uintptr_t key) const { return key != 0 && Find(key) != kNone; }
  size_t Count() const { return count_; }
  bool Empty() const { return count_ == 0; }
  // Table slots (0 before the first insert and after Clear).
  size_t Capacity() const { return table_ ? capacity_ : 0; }
  // Removes every entry and frees the table.
  void Clear();
  // The entries, in no particular order.
  std::vector<uintptr_t> Keys() const;

  template <class T>
  bool Insert(T* p) { return Insert(reinterpret_cast<uintptr_t>(p)); }
  template <class T>
  bool Remove(T* p) { return Remove(reinterpret_cast<uintptr_t>(p)); }
  template <class T>
  bool Contains(T* p) const { return Contains(reinterpret_cast<uintptr_t>(p)); }

 private:
  static constexpr size_t kNone = ~size_t{0};
  size_t Home(uintptr_t key) const {
    // Fibonacci hashing: the high bits of the product mix every bit of the
    // address, aligned low zeros included.
    return static_cast<size_t>((static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  size_t Find(uintptr_t key) const;
  void Rehash(size_t capacity);

  std::unique_ptr<uintptr_t[]> table_;
  size_t count_ = 0;
  uint32_t capacity_ = 0;
  uint8_t shift_ = 64;
};

}  // namespace zor
