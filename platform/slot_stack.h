// SlotStack: a last-in first-out stack of small numbers (slots 0 to
// capacity - 1) without a lock, for handing out whichever of a set of
// objects was put back last (the worker pool's idle workers). Push and Pop
// are a few atomic operations each and never wait for another thread.
//
// A slot is on the stack at most once: whoever pops it owns it until it
// pushes it again. The links live in the stack's own array, never in the
// objects, so a popper that lost the race never reads an object that the
// winner may have freed meanwhile; the top word carries a count of changes
// beside the slot, so that a slot popped and pushed again between another
// popper's read and its exchange makes that exchange fail (the ABA case).
//
// Push and Pop are sequentially consistent: a thread that pushes and then
// reads a flag, against one that sets the flag and then pops, cannot both
// miss the other. Any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace zor {

class SlotStack {
 public:
  // The link array is allocated zeroed by the system, so the pages of slots
  // never used are never touched.
  explicit SlotStack(uint32_t capacity)
      : capacity_(capacity),
        next_(static_cast<std::atomic<uint32_t>*>(
            std::calloc(capacity == 0 ? 1 : capacity, sizeof(uint32_t)))) {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
    if (next_ == nullptr) throw std::bad_alloc();
  }
  ~SlotStack() { std::free(next_); }
  SlotStack(const SlotStack&) = delete;
  SlotStack& operator=(const SlotStack&) = delete;

  uint32_t Capacity() const { return capacity_; }

  // slot must be below Capacity() and not on the stack.
  void Push(uint32_t slot) {
    // Counted first, so that the count never reads less than the slots on
    // the stack (a Pop takes it off only after its own exchange).
    count_.fetch_add(1, std::memory_order_relaxed);
    uint64_t top = top_.load(std::memory_order_relaxed);
    for (;;) {
      next_[slot].store(static_cast<uint32_t>(top), std::memory_order_relaxed);
      if (top_.compare_exchange_weak(top, Next(top, slot + 1), std::memory_order_seq_cst,
                                     std::memory_order_relaxed))
        return;
    }
  }

  // The slot pushed last, or kNone when the stack is empty.
  static constexpr uint32_t kNone = 0xFFFFFFFFu;
  uint32_t Pop() {
    uint64_t top = top_.load(std::memory_order_seq_cst);
    for (;;) {
      const uint32_t first = static_cast<uint32_t>(top);
      if (first == 0) return kNone;
      // Possibly stale when another thread takes this slot first: then the
      // top's change count differs and the exchange fails.
      const uint32_t below = next_[first - 1].load(std::memory_order_relaxed);
      if (top_.compare_exchange_weak(top, Next(top, below), std::memory_order_seq_cst,
                                     std::memory_order_seq_cst)) {
        count_.fetch_sub(1, std::memory_order_relaxed);
        return first - 1;
      }
    }
  }

  bool Empty() const { return static_cast<uint32_t>(top_.load(std::memory_order_seq_cst)) == 0; }
  // Slots on the stack; may read one high for a moment while a Push is under
  // way.
  uint32_t Count() const { return count_.load(std::memory_order_relaxed); }

 private:
  // The low half of the top word is the first slot plus one (0: empty), the
  // high half counts the changes.
  static uint64_t Next(uint64_t top, uint32_t first) { return (((top >> 32) + 1) << 32) | first; }

  const uint32_t capacity_;
  std::atomic<uint32_t>* const next_;
  alignas(64) std::atomic<uint64_t> top_{0};
  std::atomic<uint32_t> count_{0};
};

}  // namespace zor
