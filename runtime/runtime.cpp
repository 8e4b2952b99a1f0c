#include "zor/runtime/runtime.h"

#include <errno.h>

#include <algorithm>
#include <cstdio>
#include <exception>

#include "zor/conn/server.h"
#include "zor/log/log_files.h"
#include "zor/platform/clock.h"
#include "zor/platform/heap.h"
#include "zor/sockets/message_windows.h"
#include "zor/sockets/socket_threads.h"
#include "zor/sockets/syn_socket.h"
#include "zor/threads/thread_pool.h"
#include "zor/threads/timers.h"

namespace zor {

namespace {

// Blocks from this size on are mapped on their own: above a socket read,
// below the input and bodies of connections that grow past it.
constexpr size_t kLargeBlockBytes = 64 * 1024;

}  // namespace

Runtime::Runtime() {
  // Before the pool's threads allocate: the setting is the allocator's.
  KeepLargeBlocksMapped(kLargeBlockBytes);
  loop_ = MessageLoop::Current();
  if (loop_ == nullptr) {
    own_loop_ = std::make_unique<MessageLoop>(true);
    loop_ = own_loop_.get();
  }
  LogModuleStart();
  ThreadPoolStart();
  TimerServiceStart();
  ConnectionModuleStart();
  // The main thread's five message windows and the socket registry, on the
  // main loop.
  windows_ = std::make_unique<TZorHWNDPoolUnit>();
}

Runtime::~Runtime() {
  // A server destroyed after the last Run releases its sockets through
  // messages of their windows; let those arrive before the windows go, so
  // that no socket is left watching its descriptor for a window that no
  // longer exists.
  PumpUntil([] { return RegisteredSocketCount() == 0; });
  // The message threads stop first, then new connections are refused and
  // the worker pool closes; the timers and the pool wait up to 10 s each for
  // their threads while the main thread's messages are dispatched.
  windows_.reset();
  ConnectionModuleStop();
  TimerServiceStop();
  ThreadPoolStop();
  SynSocketModuleStop();
  LogModuleStop();
}

void Runtime::Serve(TZorServer& server) {
  if (std::find(servers_.begin(), servers_.end(), &server) == servers_.end())
    servers_.push_back(&server);
}

void Runtime::Forget(TZorServer& server) {
  servers_.erase(std::remove(servers_.begin(), servers_.end(), &server), servers_.end());
}

void Runtime::Stop() {
  stop_requested_.store(true, std::memory_order_release);
  loop_->Quit();
}

void Runtime::TakeSignals() {
  const ProcessSignals::Taken taken = signals_.Take();
  for (int i = 0; i < taken.hangups && hangup_ && !taken.stop; ++i) hangup_();
  if (taken.stop || (taken.hangups > 0 && !hangup_)) Stop();
}

int Runtime::Run() {
  std::exception_ptr failure;
  int exit_code = 0;
  const WatchId watch = loop_->Watch(signals_.Fd(), kFdRead, [this](uint32_t) {
    try {
      TakeSignals();
    } catch (const std::exception& e) {
      // A hang-up handler that fails must not end the program.
      std::fprintf(stderr, "%s: SIGHUP: %s\n", program_invocation_short_name, e.what());
    }
  });
  try {
    // A Stop before Run left its quit request queued: Run takes it at once.
    loop_->Run();
  } catch (...) {
    failure = std::current_exception();
    exit_code = 1;
  }
  loop_->Unwatch(watch);
  if (stopping_) stopping_();
  StopServers();
  stop_requested_.store(false, std::memory_order_release);
  if (failure) std::rethrow_exception(failure);
  return exit_code;
}

void Runtime::StopServers() {
  for (TZorServer* server : servers_) {
    try {
      if (server->Listening()) server->StopListen();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: stopping the server: %s\n", program_invocation_short_name,
                   e.what());
    }
  }
  // Each connection closes on its own thread; its socket is released
  // through a message of its window, on this loop. A multithreaded listener
  // reports its stop from its own thread and goes on closing there: the
  // server may be changed or destroyed only once that thread is gone. A
  // blocking connection is no longer counted while its virtual thread still
  // closes it: the peer sees the close only once that thread has ended.
  PumpUntil([this] {
    if (TZorConnection::ServerConnectionCount() > 0 || RegisteredSocketCount() > 0 ||
        LiveSocketThreads() > 0 || PoolCounts().threads > 0)
      return false;
    return std::none_of(servers_.begin(), servers_.end(),
                        [](TZorServer* server) { return server->Listening(); });
  });
}

void Runtime::PumpUntil(const std::function<bool()>& done) {
  const uint64_t deadline = GetTickCount64() + StopWaitMs;
  // A quit request taken here (a Stop during the stop) changes nothing: the
  // wait goes on until done or the deadline.
  while (!done() && GetTickCount64() < deadline) loop_->RunOnce(10);
}

}  // namespace zor
