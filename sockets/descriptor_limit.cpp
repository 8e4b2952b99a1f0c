#include "zor/sockets/descriptor_limit.h"

#include <errno.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "zor/log/log_files.h"

namespace zor {
namespace {

// Lives as long as the process: a listener may be forgotten by a destructor
// that runs late in the shutdown. The retry thread only ever sleeps on the
// condition; it is joined by Stop and started again by the next listener.
class PausedSet {
 public:
  static PausedSet& Instance() {
    static PausedSet* const set = new PausedSet;
    return *set;
  }

  uint64_t Generation() const { return generation_.load(); }

  void Pause(void* listener, AcceptResume resume, uint64_t generation) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Waiter& w : waiters_)
      if (w.listener == listener) return;
    try {
      waiters_.push_back({listener, resume});
    } catch (...) {
      // No memory for the entry: the listener tries again at once rather
      // than being left deaf (it fails and pauses again).
      resume(listener);
      return;
    }
    count_.store(static_cast<int>(waiters_.size()));
    // Paired with the order in Freed (count after generation): either that
    // close sees this listener, or this sees its generation.
    if (generation_.load() != generation) {
      ResumeAllLocked();
      return;
    }
    StartThreadLocked();
    wake_.notify_one();
  }

  void Cancel(void* listener) {
    // Reset only after the resumes ran (under the lock), so a zero here means
    // no resume of this listener can still be running.
    if (count_.load() == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < waiters_.size(); ++i) {
      if (waiters_[i].listener == listener) {
        waiters_.erase(waiters_.begin() + static_cast<std::ptrdiff_t>(i));
        count_.store(static_cast<int>(waiters_.size()));
        if (waiters_.empty()) wake_.notify_one();  // the retry wait starts afresh
        return;
      }
    }
  }

  void Freed() {
    generation_.fetch_add(1);
    if (count_.load() == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    ResumeAllLocked();
  }

  int Count() const { return count_.load(); }

  void StartThread() {
    std::lock_guard<std::mutex> lock(mutex_);
    StartThreadLocked();
  }

  // Paused listeners stay paused until a descriptor closes or the thread is
  // started again.
  void StopThread() {
    std::thread thread;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!thread_started_ || stopping_) return;
      stopping_ = true;
      thread = std::move(thread_);
      wake_.notify_all();
    }
    if (thread.joinable()) thread.join();
    std::lock_guard<std::mutex> lock(mutex_);
    thread_started_ = false;
    stopping_ = false;
  }

 private:
  struct Waiter {
    void* listener;
    AcceptResume resume;
  };

  PausedSet() = default;

  void ResumeAllLocked() {
    if (waiters_.empty()) return;
    resuming_.swap(waiters_);
    for (const Waiter& w : resuming_) {
      try {
        w.resume(w.listener);
      } catch (...) {
        if (LogExceptions) LogException("AcceptResume", std::current_exception(), "ERROR");
      }
    }
    resuming_.clear();
    count_.store(static_cast<int>(waiters_.size()));
    // The next pause gets a whole retry wait of its own.
    wake_.notify_one();
  }

  void StartThreadLocked() {
    if (thread_started_) return;  // also while it stops: StopThread clears it
    try {
      thread_ = std::thread([this] { Run(); });
      thread_started_ = true;
    } catch (...) {
      if (LogExceptions) LogException("AcceptRetry.Create", std::current_exception(), "ERROR");
    }
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !waiters_.empty(); });
      if (stopping_) return;
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(AcceptRetryWait.load());
      // A close that resumed them all (or their cancels) ends this wait
      // early; a listener that pauses later is given a wait of its own.
      if (wake_.wait_until(lock, deadline, [this] { return stopping_ || waiters_.empty(); })) {
        if (stopping_) return;
        continue;
      }
      ResumeAllLocked();
    }
  }

  std::atomic<uint64_t> generation_{0};
  std::atomic<int> count_{0};  // waiters_.size(), readable without the lock
  std::mutex mutex_;           // guards everything below
  std::condition_variable wake_;
  std::vector<Waiter> waiters_;
  std::vector<Waiter> resuming_;
  std::thread thread_;
  bool thread_started_ = false;
  bool stopping_ = false;
};

}  // namespace

bool AcceptOutOfResources(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

uint64_t DescriptorGeneration() { return PausedSet::Instance().Generation(); }

void StartAcceptRetry() { PausedSet::Instance().StartThread(); }

void StopAcceptRetry() { PausedSet::Instance().StopThread(); }

void PauseAccept(void* listener, AcceptResume resume, uint64_t generation) {
  PausedSet::Instance().Pause(listener, resume, generation);
}

void CancelAcceptPause(void* listener) { PausedSet::Instance().Cancel(listener); }

void DescriptorFreed() { PausedSet::Instance().Freed(); }

int PausedListeners() { return PausedSet::Instance().Count(); }

}  // namespace zor
