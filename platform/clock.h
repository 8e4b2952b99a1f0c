// Monotonic time and thread identity. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

namespace zor {

// Milliseconds since an arbitrary start, from the monotonic clock, so that a
// change of the wall clock neither stalls nor floods the timers. Wraps after
// 2^32 ms like the tick count the framework was written for; compare ticks by
// difference, never by order.
inline uint32_t GetTickCount() {
  using namespace std::chrono;
  return static_cast<uint32_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// 64-bit milliseconds of the same clock, for waits that must not wrap.
inline uint64_t GetTickCount64() {
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

using ThreadId = std::thread::id;
inline ThreadId CurrentThreadId() { return std::this_thread::get_id(); }

inline void Sleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace zor
