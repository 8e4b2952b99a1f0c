// The runtime of a server program: everything a program starts before its
// servers and stops after them, in the framework's order.
//
// Making the runtime, first thing in main (before any thread exists):
//   - blocks SIGINT, SIGTERM and SIGHUP in every thread to come, and reads
//     them on the main loop instead (platform/signals.h);
//   - maps large blocks of the allocator on their own (platform/heap.h), so
//     the memory of connections that held large heads or bodies goes back;
//   - starts the log, the thread pool, the timers and connection counting;
//   - makes the main message loop (or takes the calling thread's, when it
//     has one) and the main thread's message window pool with the socket
//     registry (sockets/message_windows.h).
// Destroying it stops them again in reverse order: the message threads first,
// then new connections are refused and the worker pool closes, then the
// timers, the pool and the log, each waiting for its threads (up to 10 s)
// while the main thread's messages are dispatched.
//
// A program then makes its servers, gives them to Serve, listens and calls
// Run. Run delivers the main loop's messages until Stop or a signal ends it;
// then it stops every served server (its listener closes, then every
// connection) and returns once no connection, no socket and no virtual
// thread of the pool is left, or after StopWaitMs (a program that runs
// virtual threads of its own ends them in OnStopping). Listen again and Run again to restart in the
// same process; a second runtime may follow the first one (one at a time).
//
// Anything else on the main thread (a window, say) is just another client of
// Loop(): it watches its descriptor there and calls Stop when it is done.
//
// Signals: SIGINT and SIGTERM end Run. SIGHUP runs the handler given to
// OnHangup, on the main thread; without one it ends Run like SIGTERM (the
// terminal that started the program is gone).
//
// Threads: made, run and destroyed on one thread (the main thread); Stop and
// Stopping from any thread; everything else on the main thread.
// Errors: the constructor throws zor::Exception when the main loop cannot be
// made, std::system_error when the signals cannot be read. Exceptions that end the main loop (a
// handler's) leave Run after the servers have been stopped.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "zor/platform/message_loop.h"
#include "zor/platform/signals.h"

namespace zor {

class TZorServer;
class TZorHWNDPoolUnit;

class Runtime {
 public:
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The main loop: watch descriptors and post tasks to the main thread here.
  MessageLoop& Loop() { return *loop_; }
  // Readable while a signal waits for the loop: a modal wait of its own
  // (a message box) watches it to give way to the loop.
  int SignalFd() const { return signals_.Fd(); }

  // Run stops server before it returns. Not owned: the server must outlive
  // the runtime's last Run (or be given to Forget first).
  void Serve(TZorServer& server);
  void Forget(TZorServer& server);

  // The handler of SIGHUP (certificate reload, say); runs on the main thread
  // inside Run. An empty handler gives SIGHUP its stop meaning back.
  void OnHangup(std::function<void()> handler) { hangup_ = std::move(handler); }
  // Runs on the main thread when the main loop has ended, before the servers
  // stop: a window closes here, so that it does not wait for the last
  // connection.
  void OnStopping(std::function<void()> handler) { stopping_ = std::move(handler); }

  // Runs until Stop or a signal, then stops the served servers and waits for
  // their connections. 0 when a stop ended it.
  int Run();
  // Ends Run, or the next Run at once when none is running. Any thread.
  void Stop();
  // Stop was asked for, and Run has not returned since. Any thread.
  bool Stopping() const { return stop_requested_.load(std::memory_order_acquire); }

  // How long Run and the destructor wait for connections and sockets to go.
  uint64_t StopWaitMs = 10000;

 private:
  void TakeSignals();
  void StopServers();
  // Dispatches the main thread's messages until done answers true or
  // StopWaitMs has passed.
  void PumpUntil(const std::function<bool()>& done);

  // First of all: the mask must be in place before any thread starts.
  ProcessSignals signals_;
  std::unique_ptr<MessageLoop> own_loop_;
  MessageLoop* loop_ = nullptr;
  std::unique_ptr<TZorHWNDPoolUnit> windows_;
  std::vector<TZorServer*> servers_;
  std::function<void()> hangup_;
  std::function<void()> stopping_;
  std::atomic<bool> stop_requested_{false};
};

}  // namespace zor
