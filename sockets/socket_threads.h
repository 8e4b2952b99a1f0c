// The virtual threads of a multithreaded socket server: TZorSocketServerThread
// for the listener and TZorSocketClientThread for each accepted connection.
// Every socket event of their socket, every job the connection posts and the
// provider's control markers arrive there as jobs, so a connection's whole
// life runs one step at a time without locks.
//
// The threads are created by the provider (sockets/socket_server_provider.h)
// and reached only through posted jobs and markers; RunJob answers true to
// end the thread, whose destructor then tears down the provider and the
// socket in a fixed order. Jobs run on pool workers, one at a time per thread.
#pragma once

#include "zor/sockets/socket_base.h"
#include "zor/threads/thread_pool.h"

namespace zor {

class TZorSocketServerProvider;
class TZorSocketServerThread;

// The seven control markers: shared objects, recognised by identity, never
// killed or freed by the pool.
extern TZorBaseMessage* const WSInit;
extern TZorBaseMessage* const WSReInit;
extern TZorBaseMessage* const WSStop;
extern TZorBaseMessage* const WSCloseConn;
extern TZorBaseMessage* const WSRelease_Silent;
extern TZorBaseMessage* const WSRelease_Normal;
extern TZorBaseMessage* const WSFree;

// Listener and client threads whose destructor has not yet finished (it
// frees the provider and releases the socket after the pool has let go of
// the thread). For orderly shutdowns and tests. Any thread.
size_t LiveSocketThreads();

// The calling thread is running a job of provider's listener thread or of
// one of the client threads it made: a release of provider must not wait
// for those threads there.
bool RunningForListener(const TZorSocketServerProvider* provider);

// Posts a marker to thread; answers whether it was queued. Any thread.
bool PostMarker(TZorThread* thread, TZorBaseMessage* marker, bool high_priority);

// Waits until thread, the listener thread of provider, has ended (the
// provider no longer names it), at most until the tick give_up; answers
// whether it has. Any thread but that listener thread.
bool WaitListenerThreadEnd(TZorSocketServerProvider* provider, TZorSocketServerThread* thread,
                           uint64_t give_up);

class TZorSocketServerThread : public TZorThread {
 public:
  explicit TZorSocketServerThread(TZorSocketServerProvider* provider);

  TZorSocketServerProvider* Provider() const { return provider_; }

 protected:
  // Deleted by its worker only. Stops the listener if the provider is still
  // known and frees it when WSFree (or the provider's Release) asked for it.
  // Never throws.
  ~TZorSocketServerThread() override;
  bool RunJob() override;

 private:
  TZorSocketServerProvider* provider_;
  bool free_provider_ = false;
};

class TZorSocketClientThread : public TZorThread {
 public:
  TZorSocketClientThread(TZorSocketServerProvider* listener, TZorSocketBase* socket,
                         TZorSocketServerProvider* provider);

 protected:
  // Deleted by its worker only. Leaves the listener's set, disconnects (or
  // silently drops) and frees the connection's provider, releases a socket
  // that never started. Never throws.
  ~TZorSocketClientThread() override;
  bool RunJob() override;

 private:
  void StartConnection();

  // The listener, made_by_, while this thread is in its set; the release
  // and stop markers take it out.
  TZorSocketServerProvider* Listener() const { return in_listener_ ? made_by_ : nullptr; }

  // The flags first: they fill the room the base leaves before the next
  // word (one heap size class less per connection).
  bool in_listener_;
  bool silent_release_ = false;
  TZorSocketBase* socket_;
  TZorSocketServerProvider* provider_;
  // The listener that made this thread: kept alive until it has ended.
  TZorSocketServerProvider* made_by_;
};

}  // namespace zor
