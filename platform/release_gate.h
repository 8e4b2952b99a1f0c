// "Close now, free when the last call in flight has returned": the one rule
// by which a socket, a provider and a connection let themselves go while one
// of their own calls may still be running further up the stack.
//
// The owner holds a ReleaseGate. Each of its calls that may end up asking for
// the owner's release opens a Call (or pairs Enter with Leave); a release
// asked for meanwhile is put off, and the Leave that closes the outermost
// call answers kFree: the owner is to be freed there, exactly once.
//
// Threads: Enter and Leave run on the thread that runs the owner's calls.
// Release may come from any thread, provided no new call of the owner can
// start once it has (the owner's events are stopped or its thread is the
// caller's): exactly one of Release and the last Leave answers that the
// object is to be freed, whichever comes last.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace zor {

class ReleaseGate {
 public:
  // What the closing of a call means for its owner.
  enum class Exit : uint8_t {
    kInner,      // an outer call of the owner is still running
    kOutermost,  // the last call returned; no release was asked for
    kFree,       // the last call returned and a release was asked for: free now
  };

  ReleaseGate() = default;
  ReleaseGate(const ReleaseGate&) = delete;
  ReleaseGate& operator=(const ReleaseGate&) = delete;

  void Enter() { word_.fetch_add(kOneCall, std::memory_order_acq_rel); }
  [[nodiscard]] Exit Leave() {
    const uint32_t before = word_.fetch_sub(kOneCall, std::memory_order_acq_rel);
    if (before >= 2 * kOneCall) return Exit::kInner;
    return (before & kReleaseAsked) != 0 ? Exit::kFree : Exit::kOutermost;
  }
  // Asks for the owner's release. Answers true when no call is in flight:
  // the caller frees the owner now. Otherwise the last Leave answers kFree.
  // Only the first request counts; a later one answers false.
  [[nodiscard]] bool Release() {
    const uint32_t before = word_.fetch_or(kReleaseAsked, std::memory_order_acq_rel);
    return before == 0;
  }

  bool InCall() const { return word_.load(std::memory_order_acquire) >= kOneCall; }
  bool ReleaseAsked() const { return (word_.load(std::memory_order_acquire) & kReleaseAsked) != 0; }

  // One call of the owner, as a scope. The owner reads the answer of the
  // closing with Close() where it has more to do at the end of its outermost
  // call; otherwise the destructor closes the call and frees the owner with
  // free(owner) when that is due.
  template <class Owner, void (*Free)(Owner*)>
  class Call {
   public:
    Call(ReleaseGate& gate, Owner* owner) : gate_(&gate), owner_(owner) { gate.Enter(); }
    ~Call() {
      if (gate_ != nullptr && gate_->Leave() == Exit::kFree) Free(owner_);
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    // Closes the call now; the caller acts on the answer (kFree: frees the
    // owner itself).
    [[nodiscard]] Exit Close() { return std::exchange(gate_, nullptr)->Leave(); }

   private:
    ReleaseGate* gate_;
    Owner* owner_;
  };

 private:
  static constexpr uint32_t kReleaseAsked = 1;
  static constexpr uint32_t kOneCall = 2;
  // Calls in flight times two, plus kReleaseAsked: one word, so that
  // Release and the last Leave cannot both see themselves as the last.
  std::atomic<uint32_t> word_{0};
};

}  // namespace zor
