#include "zor/sockets/message_windows.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zor/log/log_files.h"
#include "zor/platform/exception.h"
#include "zor/platform/sync.h"
#include "zor/sockets/descriptor_limit.h"
#include "zor/sockets/lingering_close.h"

namespace zor {
namespace {

constexpr int kMainWindows = 5;

// ---- Handler table ----------------------------------------------------------------
// Appended under the pool lock and read without it: an entry is complete
// before the count that publishes it is raised, so a reader on another thread
// never sees a half-written entry.
struct HandlerEntry {
  TZorMessageHandler handler;
  uint32_t lowest;
  uint32_t highest;
};
constexpr size_t kMaxHandlers = 32;
std::array<HandlerEntry, kMaxHandlers> g_handlers;
std::atomic<size_t> g_handler_count{0};

// ---- Message threads -----------------------------------------------------------
// Shared between the pool and one thread, so that a thread that outlives the
// pool's wait touches only what it co-owns.
struct MessageThreadShared {
  std::mutex mutex;  // guards windows, loop
  std::vector<MessageTarget*> windows;
  MessageLoop* loop = nullptr;
  TZorEvent started{true, false};
};

// One message thread as the pool sees it.
struct MessageThreadSlot {
  std::shared_ptr<MessageThreadShared> shared;
  std::thread thread;     // joined when the pool stops
  size_t window_pos = 0;  // its next window; under the pool lock
};

// ---- Pool state ----------------------------------------------------------------
struct PoolState {
  TZorCritSec lock;  // guards the rotation positions and the message threads' creation
  std::vector<std::unique_ptr<MessageTarget>> main_windows;
  int main_pos = 0;
  bool threads_started = false;  // the first multi-threaded allocation came
  std::vector<MessageThreadSlot> threads;
  size_t thread_pos = 0;  // the thread whose turn is next
};
std::atomic<PoolState*> g_pool{nullptr};

// ---- Registry --------------------------------------------------------------
// The socket of each descriptor, indexed by the descriptor (0 is a valid one):
// a word per descriptor in blocks that never move, so that a look-up needs no
// lock on the table itself. A descriptor belongs to one socket at a time,
// which unregisters it before it closes it.
//
// The entries are guarded by kRegistryStripes locks, the descriptor's by
// descriptor % kRegistryStripes. The window procedure of every message thread
// holds its descriptor's lock while it finds the socket and posts to its
// virtual thread (the post may wake a worker): behind one lock for all, the
// message threads took their turns there and a second thread added little;
// with the stripes two threads meet only on descriptors of one stripe.
constexpr size_t kRegistryStripes = 64;
constexpr size_t kBlockBits = 12;
constexpr size_t kBlockSlots = size_t{1} << kBlockBits;  // 32 KiB of words
// Descriptors up to 4 Mi (the kernel's own ceiling is 1 Mi unless raised).
constexpr size_t kMaxBlocks = 1024;

struct alignas(64) RegistryStripe {
  TZorCritSec lock;
};

struct Registry {
  std::array<RegistryStripe, kRegistryStripes> stripes;
  std::mutex grow;  // guards the making of blocks
  std::array<std::atomic<std::atomic<TZorWinSocket*>*>, kMaxBlocks> blocks{};
  std::atomic<size_t> count{0};

  ~Registry() {
    for (auto& b : blocks) delete[] b.load(std::memory_order_relaxed);
  }
  TZorCritSec& LockOf(int handle) {
    return stripes[static_cast<size_t>(handle) % kRegistryStripes].lock;
  }
  // The entry of handle, or null when its block does not exist (make: it is
  // made, unless handle is past the last block).
  std::atomic<TZorWinSocket*>* Slot(int handle, bool make) {
    const auto at = static_cast<size_t>(handle);
    const size_t block = at >> kBlockBits;
    if (block >= kMaxBlocks) return nullptr;
    std::atomic<TZorWinSocket*>* b = blocks[block].load(std::memory_order_acquire);
    if (b == nullptr && make) {
      std::lock_guard<std::mutex> lock(grow);
      b = blocks[block].load(std::memory_order_acquire);
      if (b == nullptr) {
        b = new std::atomic<TZorWinSocket*>[kBlockSlots]();
        blocks[block].store(b, std::memory_order_release);
      }
    }
    return b == nullptr ? nullptr : &b[at & (kBlockSlots - 1)];
  }
};
std::atomic<Registry*> g_registry{nullptr};

// ---- Message numbers -----------------------------------------------------------
std::mutex g_code_mutex;  // guards g_next_code
uint32_t g_next_code = kFirstSocketMessage;

void LogFailure(const char* text) {
  if (!LogExceptions) return;
  LogException(text, std::current_exception(), "ERROR");
}

MessageHandler PoolWindowProc() {
  return [](MessageTarget& target, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    WndProc_MAIN(target.Handle(), msg, wParam, lParam);
  };
}

// A message thread: owns its loop and its windows, runs until a quit request,
// then takes its windows down on its own thread (a window must not outlive
// the loop that delivers to it).
class tHWndThread {
 public:
  static std::thread Start(std::shared_ptr<MessageThreadShared> shared) {
    return std::thread([shared] { Execute(*shared); });
  }

 private:
  static void Execute(MessageThreadShared& shared) {
    std::unique_ptr<MessageLoop> loop;
    std::vector<std::unique_ptr<MessageTarget>> windows;
    try {
      if (MessageThreadPriority != 0)
        setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), MessageThreadPriority);
      loop = std::make_unique<MessageLoop>();
      if (MessageThreadPollMicros > 0)
        loop->SetPollBeforeSleep(static_cast<uint64_t>(MessageThreadPollMicros) * 1000);
      int count = WindowsPerThread > 0 ? WindowsPerThread : 0;
      for (int i = 0; i < count; ++i)
        windows.push_back(std::make_unique<MessageTarget>(*loop, PoolWindowProc()));
      std::lock_guard<std::mutex> lock(shared.mutex);
      for (auto& w : windows) shared.windows.push_back(w.get());
      shared.loop = loop.get();
    } catch (...) {
      LogFailure("THWndThread.Execute");
    }
    shared.started.SetEvent();
    if (loop) {
      try {
        loop->Run();
      } catch (...) {
        LogFailure("THWndThread.Execute");
      }
    }
    try {
      {
        std::lock_guard<std::mutex> lock(shared.mutex);
        shared.windows.clear();
        shared.loop = nullptr;
      }
      windows.clear();
      loop.reset();
    } catch (...) {
      LogFailure("THWndThread.Destroy");
    }
  }
};

}  // namespace

// ---- Pool --------------------------------------------------------------------------

void RegisterMessageHandler(TZorMessageHandler handler, uint32_t lowest, uint32_t highest) {
  static std::mutex append_mutex;  // appends also come before any pool exists
  std::lock_guard<std::mutex> lock(append_mutex);
  size_t n = g_handler_count.load(std::memory_order_relaxed);
  if (n >= kMaxHandlers) throw Exception("RegisterMessageHandler: handler table full.");
  g_handlers[n] = HandlerEntry{handler, lowest, highest};
  g_handler_count.store(n + 1, std::memory_order_release);
}

bool MessageHandlerRegistered(TZorMessageHandler handler) {
  size_t n = g_handler_count.load(std::memory_order_acquire);
  for (size_t i = 0; i < n; ++i)
    if (g_handlers[i].handler == handler) return true;
  return false;
}

intptr_t WndProc_MAIN(uintptr_t window, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  size_t n = g_handler_count.load(std::memory_order_acquire);
  for (size_t i = 0; i < n; ++i) {
    const HandlerEntry& e = g_handlers[i];
    if (e.lowest <= msg && msg <= e.highest) {
      try {
        return e.handler(window, msg, wParam, lParam);
      } catch (...) {
        if (LogExceptions) {
          LogException("WndProc_MAIN(Wnd=" + std::to_string(window) + ", " +
                           "Msg=" + std::to_string(msg) + ", " +
                           "wParam=" + std::to_string(static_cast<intptr_t>(wParam)) + ", " +
                           "lParam=" + std::to_string(lParam) + ")",
                       std::current_exception(), "ERROR");
        }
        return 0;
      }
    }
  }
  return 0;  // the default answer for a message nobody handles
}

namespace {

// Starts the message threads and waits until each has its windows (or
// failed to make them). Under the pool lock, once. A thread that cannot be
// started ends the starting there: the threads already running serve, and
// with none the failure passes to the caller.
void StartMessageThreads(PoolState& pool) {
  pool.threads_started = true;
  const int count = std::clamp(MessageThreads, 1, kMaxMessageThreads);
  pool.threads.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    auto shared = std::make_shared<MessageThreadShared>();
    try {
      std::thread thread = tHWndThread::Start(shared);
      pool.threads.push_back(MessageThreadSlot{std::move(shared), std::move(thread)});
    } catch (...) {
      if (pool.threads.empty()) throw;
      LogFailure("THWndThread.Create");
      break;
    }
  }
  for (MessageThreadSlot& slot : pool.threads) slot.shared->started.WaitFor(TZorEvent::kInfinite);
}

// The next window of slot's thread, or null when it has none (it ended).
MessageTarget* NextWindowOf(MessageThreadSlot& slot) {
  std::lock_guard<std::mutex> lock(slot.shared->mutex);
  std::vector<MessageTarget*>& list = slot.shared->windows;
  if (list.empty()) return nullptr;
  if (slot.window_pos >= list.size()) slot.window_pos = 0;
  MessageTarget* w = list[slot.window_pos];
  slot.window_pos = (slot.window_pos + 1) % list.size();
  return w;
}

}  // namespace

MessageTarget* AllocateWindow(bool multi_threaded) {
  PoolState* pool = g_pool.load(std::memory_order_acquire);
  if (pool == nullptr) return nullptr;
  std::lock_guard<TZorCritSec> lock(pool->lock);
  if (!multi_threaded) {
    if (pool->main_windows.empty()) return nullptr;
    MessageTarget* w = pool->main_windows[static_cast<size_t>(pool->main_pos)].get();
    pool->main_pos = (pool->main_pos + 1) % static_cast<int>(pool->main_windows.size());
    return w;
  }
  if (!pool->threads_started) StartMessageThreads(*pool);
  // The threads take turns; one that has ended is passed over, so its
  // sockets' share goes to the others.
  const size_t n = pool->threads.size();
  for (size_t tried = 0; tried < n; ++tried) {
    MessageThreadSlot& slot = pool->threads[pool->thread_pos];
    pool->thread_pos = (pool->thread_pos + 1) % n;
    if (MessageTarget* w = NextWindowOf(slot)) return w;
  }
  throw Exception("Windows Message Thread terminated.");
}

MessageLoop* MessageThreadLoop() {
  std::vector<MessageLoop*> loops = MessageThreadLoops();
  return loops.empty() ? nullptr : loops.front();
}

std::vector<MessageLoop*> MessageThreadLoops() {
  std::vector<MessageLoop*> loops;
  PoolState* pool = g_pool.load(std::memory_order_acquire);
  if (pool == nullptr) return loops;
  std::lock_guard<TZorCritSec> lock(pool->lock);
  for (MessageThreadSlot& slot : pool->threads) {
    std::lock_guard<std::mutex> thread_lock(slot.shared->mutex);
    if (slot.shared->loop != nullptr) loops.push_back(slot.shared->loop);
  }
  return loops;
}

bool MessageThreadStarted() {
  PoolState* pool = g_pool.load(std::memory_order_acquire);
  if (pool == nullptr) return false;
  std::lock_guard<TZorCritSec> lock(pool->lock);
  return pool->threads_started && !pool->threads.empty();
}

TZorHWNDPoolUnit::TZorHWNDPoolUnit() {
  loop_ = MessageLoop::Current();
  if (loop_ == nullptr) {
    own_loop_ = std::make_unique<MessageLoop>(MessageLoop::Main() == nullptr);
    loop_ = own_loop_.get();
  }
  {
    std::lock_guard<std::mutex> lock(g_code_mutex);
    g_next_code = kFirstSocketMessage;
  }
  g_registry.store(new Registry, std::memory_order_release);
  auto* pool = new PoolState;
  for (int i = 0; i < kMainWindows; ++i)
    pool->main_windows.push_back(std::make_unique<MessageTarget>(*loop_, PoolWindowProc()));
  g_pool.store(pool, std::memory_order_release);
}

TZorHWNDPoolUnit::~TZorHWNDPoolUnit() {
  PoolState* pool = g_pool.load(std::memory_order_acquire);
  try {
    std::vector<MessageThreadSlot> threads;
    {
      std::lock_guard<TZorCritSec> lock(pool->lock);
      threads = std::move(pool->threads);
      pool->threads.clear();
    }
    // Every loop is asked to quit before the first join, so that the threads
    // wind down side by side.
    for (MessageThreadSlot& slot : threads) {
      std::lock_guard<std::mutex> lock(slot.shared->mutex);
      if (slot.shared->loop != nullptr) slot.shared->loop->Quit();
    }
    // Each thread takes its own windows down when its loop ends. Nothing they
    // run waits for the calling thread (they are no workers, so they cannot
    // Sync), so the joins need no messages served meanwhile.
    for (MessageThreadSlot& slot : threads)
      if (slot.thread.joinable()) slot.thread.join();
    g_pool.store(nullptr, std::memory_order_release);
    pool->main_windows.clear();
    g_handler_count.store(0, std::memory_order_release);
  } catch (...) {
    LogFailure("TZorHWNDPoolUnit.Destroy");
  }
  delete pool;
  Registry* registry = g_registry.exchange(nullptr, std::memory_order_acq_rel);
  delete registry;
  // The sockets' background threads end with the module.
  StopLingeringCloses();
  StopAcceptRetry();
}

// ---- Message numbers -------------------------------------------------------------

uint32_t NextMessageCode() {
  std::lock_guard<std::mutex> lock(g_code_mutex);
  uint32_t code = g_next_code;
  g_next_code = code >= kLastSocketMessage ? kFirstSocketMessage : code + 1;
  return code;
}

void SetNextMessageCodeForTest(uint32_t next) {
  std::lock_guard<std::mutex> lock(g_code_mutex);
  g_next_code = next;
}

// ---- Registry ----------------------------------------------------------------------

void RegisterSocket(TZorWinSocket* socket, int handle) {
  Registry* r = g_registry.load(std::memory_order_acquire);
  if (r == nullptr || handle < 0 || socket == nullptr) return;
  std::atomic<TZorWinSocket*>* slot = r->Slot(handle, true);
  if (slot == nullptr) return;
  std::lock_guard<TZorCritSec> lock(r->LockOf(handle));
  if (slot->exchange(socket, std::memory_order_relaxed) == nullptr)
    r->count.fetch_add(1, std::memory_order_relaxed);
}

bool UnregisterSocket(TZorWinSocket* socket, int handle) {
  Registry* r = g_registry.load(std::memory_order_acquire);
  if (r == nullptr || handle < 0 || socket == nullptr) return false;
  std::atomic<TZorWinSocket*>* slot = r->Slot(handle, false);
  if (slot == nullptr) return false;
  std::lock_guard<TZorCritSec> lock(r->LockOf(handle));
  if (slot->load(std::memory_order_relaxed) != socket) return false;
  slot->store(nullptr, std::memory_order_relaxed);
  r->count.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

TZorWinSocket* FindSocket(int handle) {
  Registry* r = g_registry.load(std::memory_order_acquire);
  if (r == nullptr || handle < 0) return nullptr;
  std::atomic<TZorWinSocket*>* slot = r->Slot(handle, false);
  return slot == nullptr ? nullptr : slot->load(std::memory_order_relaxed);
}

bool LockSocketRegistry(int handle) {
  Registry* r = g_registry.load(std::memory_order_acquire);
  if (r == nullptr) return false;
  if (handle >= 0) {
    r->LockOf(handle).Enter();
    return true;
  }
  for (RegistryStripe& s : r->stripes) s.lock.Enter();
  return true;
}

void UnlockSocketRegistry(int handle) {
  Registry* r = g_registry.load(std::memory_order_acquire);
  if (r == nullptr) return;
  if (handle >= 0) {
    r->LockOf(handle).Leave();
    return;
  }
  for (size_t i = kRegistryStripes; i-- > 0;) r->stripes[i].lock.Leave();
}

size_t RegisteredSocketCount() {
  Registry* r = g_registry.load(std::memory_order_acquire);
  if (r == nullptr) return 0;
  return r->count.load(std::memory_order_relaxed);
}

}  // namespace zor
