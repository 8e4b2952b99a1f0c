// Message windows of the asynchronous sockets, the socket registry and the
// message-number counter.
//
// A "window" is a MessageTarget (platform/message_loop.h): an address that
// messages are posted to, owned by one thread whose loop delivers them to
// WndProc_MAIN one at a time. Five windows belong to the thread that starts
// the pool (the main thread, whose loop must be running for them to work);
// the sockets whose events are handled on virtual threads get the windows of
// the message threads (tHWndThread): MessageThreads of them, started together
// on the first multi-threaded allocation, each owning WindowsPerThread windows
// and its own loop. AllocateWindow hands the main windows out in turn, and the
// message threads' windows in turn of thread and, within a thread, of window,
// so that sockets spread evenly over the threads. A socket keeps its window,
// so all of one socket's messages come on one thread, in posting order. With
// MessageThreads = 1 there is the one message thread with its five windows.
//
// Lifetime: TZorHWNDPoolUnit starts the pool, the registry and the counter in
// its constructor and stops them in its destructor; one exists from program
// start to program end (tests make their own). Every socket must be closed
// before it goes: a socket keeps its window for its whole life.
//
// Threads:
//   RegisterMessageHandler  any thread; entries are appended before sockets
//                           exist and read by WndProc_MAIN without a lock
//   AllocateWindow          any thread; takes the pool lock (and holds it while
//                           the message threads start)
//   NextMessageCode         any thread
//   RegisterSocket, UnregisterSocket, LockSocketRegistry, UnlockSocketRegistry
//                           any thread; the registry locks are re-entrant
//   FindSocket              only while holding the descriptor's registry lock
//   TZorHWNDPoolUnit        constructed and destroyed on the main thread
// Errors: AllocateWindow raises zor::Exception "Windows Message Thread
// terminated." when no message thread has windows (a thread that ended is
// passed over while another still has them); a window that cannot
// be made is answered as none (nullptr). Exceptions from message handlers
// never leave WndProc_MAIN.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "zor/platform/message_loop.h"

namespace zor {

class TZorWinSocket;

// A message handler: (window, message number, first, second parameter).
using TZorMessageHandler = intptr_t (*)(uintptr_t window, uint32_t msg, uintptr_t wParam,
                                        intptr_t lParam);

// Socket messages use these numbers.
inline constexpr uint32_t kFirstSocketMessage = 2048;
inline constexpr uint32_t kLastSocketMessage = 32767;

// Settings, read when the message threads start (the first multi-threaded
// allocation); set them before that, from one thread.
inline int WindowsPerThread = 5;
// Message threads for the multi-threaded sockets; below 1 counts as 1.
// One thread carries every multi-threaded socket's readiness and caps an
// all-core server near one core's worth of dispatch; more spread the sockets.
inline int MessageThreads = 1;
// The most message threads the pool starts, whatever MessageThreads says.
inline constexpr int kMaxMessageThreads = 64;
// Microseconds a message thread keeps looking for readiness and posts
// before it sleeps in epoll_wait (0: it sleeps at once). Under load the next
// report then comes without a wake-up of the message thread; idle, each
// sleep costs this much polling once.
inline int MessageThreadPollMicros = 0;
inline constexpr int kMaxMessagePollMicros = 100000;
// Scheduling niceness of the message threads (0 = normal, as every thread).
inline int MessageThreadPriority = 0;

// ---- Pool ----------------------------------------------------------------------

// Appends an entry serving lowest..highest (inclusive). Messages go to the
// first entry registered whose range holds them.
void RegisterMessageHandler(TZorMessageHandler handler, uint32_t lowest, uint32_t highest);
// Whether handler has an entry (for modules that register on first use).
bool MessageHandlerRegistered(TZorMessageHandler handler);
// The window procedure of every pool window: the first matching handler's
// answer; 0 when none matches or the handler raised (logged as
// "WndProc_MAIN(Wnd=…, Msg=…, wParam=…, lParam=…)", kind "ERROR").
intptr_t WndProc_MAIN(uintptr_t window, uint32_t msg, uintptr_t wParam, intptr_t lParam);
// A window for one socket: one of the main thread's five in turn, or, when
// multi_threaded, one of the message threads' in turn (the next thread, and
// that thread's next window). nullptr when the pool is not started.
MessageTarget* AllocateWindow(bool multi_threaded);
// The loop of the first message thread, or null while it does not run. For
// tests.
MessageLoop* MessageThreadLoop();
// The loops of the message threads that run, in the order of their turns.
// For tests.
std::vector<MessageLoop*> MessageThreadLoops();
// Whether the message threads were started. For tests.
bool MessageThreadStarted();

class TZorHWNDPoolUnit {
 public:
  // Starts the pool on the calling thread (the main thread). The five main
  // windows belong to the calling thread's loop; a thread without one gets a
  // loop owned by the unit (Loop()).
  TZorHWNDPoolUnit();
  // Stops the message threads and joins them, destroys the windows, empties the
  // handler table and frees the registry; then stops and joins the threads
  // of the lingering closes and of the accept retries
  // (sockets/lingering_close.h, sockets/descriptor_limit.h). Failures are
  // logged ("TZorHWNDPoolUnit.Destroy", kind "ERROR") and not raised.
  ~TZorHWNDPoolUnit();
  TZorHWNDPoolUnit(const TZorHWNDPoolUnit&) = delete;
  TZorHWNDPoolUnit& operator=(const TZorHWNDPoolUnit&) = delete;

  MessageLoop& Loop() const { return *loop_; }

 private:
  std::unique_ptr<MessageLoop> own_loop_;
  MessageLoop* loop_;
};

// ---- Message numbers -----------------------------------------------------------

// 2048, 2049, …, 32767, then 2048 again. Any thread.
uint32_t NextMessageCode();
// Sets the counter's next answer. For tests.
void SetNextMessageCodeForTest(uint32_t next);

// ---- Socket registry -------------------------------------------------------------

// Makes socket the owner of handle (a descriptor, 0 or more; a negative one
// is ignored), in place of any earlier owner.
void RegisterSocket(TZorWinSocket* socket, int handle);
// Removes the socket's entry for handle; false (nothing changes) when handle
// is not registered to it.
bool UnregisterSocket(TZorWinSocket* socket, int handle);
// The socket that owns handle, or null. Only under LockSocketRegistry (of
// handle, or of the whole registry).
TZorWinSocket* FindSocket(int handle);
// Takes the lock of handle's entry (one of a few stripes of the registry,
// shared by the descriptors of the stripe), or with handle -1 every stripe's;
// false when the registry no longer exists. Re-entrant. While it is held the
// entry does not change: a socket that unregisters waits, so a socket found
// under it stays until it is left. Whoever holds one descriptor's lock takes
// no other descriptor's (the window procedure holds it for the post to the
// socket's virtual thread only); Register and Unregister take it themselves.
bool LockSocketRegistry(int handle = -1);
void UnlockSocketRegistry(int handle = -1);
// Entries in the registry. For tests ("no socket left registered").
size_t RegisteredSocketCount();

}  // namespace zor
