// Stage latency: where a request of a multithreaded server waits, as one
// histogram per stage. A diagnostic for benchmarks, compiled in only by the
// build option ZOR_STAGE_LATENCY (cmake -DZOR_STAGE_LATENCY=ON); without it
// every call below is an empty inline function and the unit adds nothing to
// the hot paths.
//
// The stages of a request on a connection (marks keyed by the socket's
// descriptor, since the readiness layer knows no more of the socket):
//
//   kMessageQueue  readiness taken from epoll (or re-reported after a read)
//                  until the message thread delivers it to the socket
//   kHandOver      that delivery until the socket's job starts on a worker
//                  (the post, the ready queue, the worker's wake-up)
//   kReadyQueue    a virtual thread put in the pool's ready queue until a
//                  worker takes it (part of kHandOver, for every job)
//   kWakeUp        a worker handed a virtual thread until it runs (part of
//                  kHandOver when the worker was parked)
//   kRun           the read job on the worker: reading, the answer, the send
//   kTotal         readiness taken from epoll until the read job has ended
//   kTurnJobs      jobs one virtual thread runs on one worker in a row before
//                  it lets the worker go (a count, not a time)
//
// The report (Report(), and at process exit to the file named by the
// environment variable ZOR_STAGE_LATENCY_FILE, else to stderr) gives per
// stage the count, mean and the 50/90/99/99.9 % points and the maximum.
// Each thread counts into a histogram of its own; the report adds them up.
// Threads: any thread.
#pragma once

#include <cstdint>
#include <string>

namespace zor::stage_latency {

enum class Stage { kMessageQueue, kHandOver, kReadyQueue, kWakeUp, kRun, kTotal, kTurnJobs };
inline constexpr int kStageCount = 7;

#if defined(ZOR_STAGE_LATENCY) && ZOR_STAGE_LATENCY

inline constexpr bool kCompiledIn = true;
// Nanoseconds of the monotonic clock.
uint64_t Now();
// Counts a value (nanoseconds, or jobs for kTurnJobs) for a stage.
void Record(Stage stage, uint64_t value);
// Counts now - since for a stage (nothing when since is 0: not marked).
void RecordSince(Stage stage, uint64_t since);
// Per-descriptor marks of the request stages above.
void MarkReadiness(int fd);
void MarkDelivered(int fd);
// Called when the read job starts / ends on the worker.
void MarkRunStart(int fd);
void MarkRunEnd(int fd);
std::string Report();
void Reset();

#else

inline constexpr bool kCompiledIn = false;
inline uint64_t Now() { return 0; }
inline void Record(Stage, uint64_t) {}
inline void RecordSince(Stage, uint64_t) {}
inline void MarkReadiness(int) {}
inline void MarkDelivered(int) {}
inline void MarkRunStart(int) {}
inline void MarkRunEnd(int) {}
inline std::string Report() { return {}; }
inline void Reset() {}

#endif

}  // namespace zor::stage_latency
