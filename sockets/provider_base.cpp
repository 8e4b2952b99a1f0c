/*
 * Routes a provider's jobs, thread tests and main-thread calls by one choice: the client thread
 * first, the listener's second. With neither, MultiThreaded decides: single-threaded code runs the
 * work on the spot, multi-threaded code refuses the job or treats the main thread as its own.
 */
#include "zor/sockets/provider_base.h"

#include "zor/threads/thread_pool.h"

namespace zor {

// ---------------------------------------------------------------------------
// TZorThrServerProvider

TZorThread* TZorThrServerProvider::VirtualThread() {
  if (TZorThread* t = ClientThread()) return t;
  return ServerThread();
}

// A null job counts as posted. After false the job was neither run nor killed, so it is still the
// caller's.
bool TZorThrServerProvider::PostJob(TZorJob* job, bool high_priority) {
  if (job == nullptr) return true;
  if (TZorThread* t = VirtualThread()) return TZorThread::PostJob(t, job, high_priority);
  if (!MultiThreaded) {
    if (job->Run(nullptr)) job->Kill();
    return true;
  }
  return false;
}

bool TZorThrServerProvider::InsideMainThread() { return zor::InsideMainThread(); }

bool TZorThrServerProvider::InsideThread() {
  if (TZorThread* t = ClientThread()) return zor::InsideThread(t);
  if (TZorThread* t = ServerThread()) return zor::InsideThread(t);
  return MultiThreaded ? InsideMainThread() : true;
}

bool TZorThrServerProvider::SyncEvent(TZorSyncRoutine routine, void* object) {
  // Null and values up to 65535 are no real code addresses, so they fail here instead of being
  // called.
  if (reinterpret_cast<uintptr_t>(routine) <= 65535) return false;
  if (MultiThreaded && !InsideMainThread()) {
    TZorThread* t = VirtualThread();
    if (t == nullptr) return false;
    zor::Sync(t, [routine, object] { routine(object); });
    return true;
  }
  routine(object);
  return true;
}

// ---------------------------------------------------------------------------
// TZorBaseSockServerProvider

// The address texts start as "0.0.0.0" and "" (TZorAddressTexts).
TZorBaseSockServerProvider::TZorBaseSockServerProvider() = default;

}  // namespace zor
