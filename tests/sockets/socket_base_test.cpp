/*
 * Checks how a socket base class raises events, posts messages to its thread and hands out ids.
 * RecordingSocket stores what reaches DoMessage, and SocketEventThread plays the receiving thread,
 * noting the kind of each job before passing it on. Events go to an assigned handler or a routed
 * owner, while posted messages are handled at once when the socket has no thread and travel
 * through the thread's queue when it has one. Tests that use a thread must stop it and wait for
 * its worker before releasing the socket.
 */
#include "zor/sockets/socket_base.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "zor/platform/clock.h"
#include "zor/platform/sync.h"

namespace zor {
namespace {

// A socket that records the codes it is asked to handle.
class RecordingSocket : public TZorSocketBase {
 public:
  struct Handled {
    uint16_t code;
    int data;
    bool operator==(const Handled& o) const { return code == o.code && data == o.data; }
  };
  std::mutex mutex;
  std::vector<Handled> handled;
  TZorEvent got{false, false};

  TZorSocketBase* NewInstance() const override { return new RecordingSocket; }
  void NeedMoreData() override {}
  void Listen() override {}
  TZorSocketBase* GetNewSocket() override { return nullptr; }
  void StartNewSocket() override {}
  void Connect() override {}
  void Close() override {}
  // The socket deletes itself, so tests create it with new and must not touch it after Release.
  void Release() override { delete this; }
  void DoMessage(uint16_t code, int data) override {
    {
      // Messages can arrive on a pool worker while the test thread reads the list.
      std::lock_guard<std::mutex> lock(mutex);
      handled.push_back({code, data});
    }
    // Set after the record is stored and the lock is released, so a woken waiter finds the entry
    // there.
    got.SetEvent();
  }
  int ReceiveEx(std::string&) override { return 0; }
  int SendEx(std::string) override { return 0; }
  int BuffEx(const std::string&) override { return 0; }
  int ReceiveStr(std::string&) override { return 0; }
  int SendStr(const std::string&) override { return 0; }
  int BuffStr(const std::string&) override { return 0; }
  std::string GetPeerAddr() override { return "0.0.0.0"; }
  std::string GetPeerPort() override { return "error"; }
  std::string GetLocalAddr() override { return "0.0.0.0"; }
  std::string GetLocalPort() override { return "error"; }
  std::string GetLastErrorText() override { return ""; }
};

// The receiving side of a socket's events: turns a shared message into
// DoMessage (code, 0) on its socket and records what each job was.
class SocketEventThread : public TZorThread {
 public:
  explicit SocketEventThread(TZorSocketBase* socket) : socket_(socket) {}
  // What each job was when it ran (a data job is gone afterwards).
  enum Kind { kShared3, kSharedOther, kDataJob, kOther };
  std::mutex mutex;
  std::vector<Kind> jobs;

 protected:
  bool RunJob() override {
    TZorPostable* job = CurrentJob();
    {
      std::lock_guard<std::mutex> lock(mutex);
      auto* shared = dynamic_cast<TZorSockMessage*>(job);
      // Compares pointers, not codes: kShared3 means the one shared object for code 3 was
      // delivered. A job that is no shared message gives null here and falls through to the later
      // tests.
      jobs.push_back(shared == SockMessage(3)                              ? kShared3
                     : shared                                              ? kSharedOther
                     : dynamic_cast<TZorSocketMesDataJob*>(job) != nullptr ? kDataJob
                                                                           : kOther);
    }
    if (auto* m = dynamic_cast<TZorSockMessage*>(job)) {
      socket_->DoMessage(m->Code, 0);
      return false;
    }
    // A data job knows its own socket and data, so the base class runs it.
    return TZorThread::RunJob();
  }

 private:
  // Not owned; the socket must outlive this thread's last job.
  TZorSocketBase* socket_;
};

// Stopped virtual threads are finalized by their worker; waits for that.
void AwaitNoVirtualThreads() {
  // Gives up after five seconds, so a stuck thread fails the check below and doesn't hang the run.
  uint64_t end = GetTickCount64() + 5000;
  while (PoolCounts().threads != 0 && GetTickCount64() < end) Sleep(1);
  EXPECT_EQ(PoolCounts().threads, 0u);
}

class SocketBaseTest : public ::testing::Test {
 protected:
  void SetUp() override { ThreadPoolStart(); }
  void TearDown() override {
    // Must come before the pool stops, because the pool's workers finalize the threads.
    AwaitNoVirtualThreads();
    ThreadPoolStop();
  }
};

TEST_F(SocketBaseTest, RaisingFollowsSilentAndAssignment) {
  auto* s = new RecordingSocket;
  std::vector<int> seen;
  EXPECT_FALSE(s->DoDataReceived(1));  // unassigned
  s->OnDataReceived() = [&](TZorSocketBase* sender, int code) {
    EXPECT_EQ(sender, s);
    seen.push_back(code);
  };
  s->OnDataOut() = [&](TZorSocketBase*, int64_t n) { seen.push_back(static_cast<int>(n)); };
  EXPECT_TRUE(s->DoDataReceived(4));
  EXPECT_TRUE(s->DoDataOut(900));
  EXPECT_FALSE(s->DoDataSent(0));
  bool handled = true;
  EXPECT_FALSE(s->DoBgException(std::runtime_error("x"), handled));
  // From here each raise answers true without calling a handler. DoDataSent, which gave false
  // above for want of a handler, now gives true, and seen stays at 4 and 900.
  s->SetSilent(true);
  EXPECT_TRUE(s->DoDataReceived(5));
  EXPECT_TRUE(s->DoDataSent(0));
  EXPECT_TRUE(s->DoBgException(std::runtime_error("x"), handled));
  EXPECT_EQ(seen, (std::vector<int>{4, 900}));
  s->Release();
}

// An owner that records what its routed codes were called with.
struct RoutedOwner {
  std::vector<std::string> seen;
  // Fills three codes and leaves the others empty. Each casts the untyped owner back to
  // RoutedOwner, so RouteEvents must be given a RoutedOwner along with this table.
  static TZorSocketEventCodes Codes() {
    TZorSocketEventCodes c;
    c.ChangeState = [](void* o, TZorSocketBase*, int code) {
      static_cast<RoutedOwner*>(o)->seen.push_back("state " + std::to_string(code));
    };
    c.DataIn = [](void* o, TZorSocketBase*, int64_t n) {
      static_cast<RoutedOwner*>(o)->seen.push_back("in " + std::to_string(n));
    };
    c.BgException = [](void* o, TZorSocketBase*, const std::exception& e, bool& handled) {
      static_cast<RoutedOwner*>(o)->seen.push_back(std::string("bg ") + e.what());
      // Changes the caller's flag, so the test can see that it is passed through by reference.
      handled = false;
    };
    return c;
  }
};

TEST_F(SocketBaseTest, RoutedEventsReachTheirOwnerAsAssignedHandlersWould) {
  // The table is handed over by address, so it has to outlive the sockets routed to it.
  static const TZorSocketEventCodes kCodes = RoutedOwner::Codes();
  auto* s = new RecordingSocket;
  RoutedOwner owner, other;
  std::vector<std::string> handlers;
  s->OnChangeState() = [&](TZorSocketBase*, int) { handlers.push_back("old state"); };
  s->OnDataIn() = [&](TZorSocketBase*, int64_t) { handlers.push_back("old in"); };
  // Routing drops the handler of a routed event and keeps the others; an
  // event the table does not offer stays unassigned.
  s->RouteEvents(&kCodes, &owner, kSockEvChangeState | kSockEvDataReceived);
  // DataReceived was asked for too, but the table has no code for it, so its bit is left out.
  EXPECT_EQ(s->RoutedEvents(), kSockEvChangeState);
  EXPECT_FALSE(s->OnChangeState());
  EXPECT_TRUE(s->DoChangeState(SocketState::kConnected));
  // DataIn is not routed yet, so the earlier handler still gets the 7 and adds "old in".
  EXPECT_TRUE(s->DoDataIn(7));
  EXPECT_FALSE(s->DoDataReceived(0));
  // Routing more events of the same owner adds to them.
  s->RouteEvents(&kCodes, &owner, kSockEvDataIn | kSockEvBgException);
  EXPECT_TRUE(s->DoDataIn(8));
  bool handled = true;
  EXPECT_TRUE(s->DoBgException(std::runtime_error("boom"), handled));
  EXPECT_FALSE(handled);
  // A handler assigned afterwards wins over the code.
  s->OnDataIn() = [&](TZorSocketBase*, int64_t) { handlers.push_back("new in"); };
  EXPECT_TRUE(s->DoDataIn(9));
  // Another owner takes over only what it routes.
  s->RouteEvents(&kCodes, &other, kSockEvChangeState);
  EXPECT_TRUE(s->DoChangeState(SocketState::kClosed));
  handled = true;
  // BgException belonged to the first owner and is not in the second one's mask, so nobody gets
  // it: the answer is false and "bg late" appears in neither list.
  EXPECT_FALSE(s->DoBgException(std::runtime_error("late"), handled));
  // Silent: routed events are dropped as handled.
  s->SetSilent(true);
  EXPECT_TRUE(s->DoChangeState(SocketState::kOpened));
  // The first owner got the state change (kConnected is 5), the 8 routed before the new handler,
  // and the first exception. The 9 went to that handler, and kClosed (8) to the other owner.
  EXPECT_EQ(owner.seen, (std::vector<std::string>{"state 5", "in 8", "bg boom"}));
  EXPECT_EQ(other.seen, (std::vector<std::string>{"state 8"}));
  EXPECT_EQ(handlers, (std::vector<std::string>{"old in", "new in"}));
  s->Release();
}

TEST_F(SocketBaseTest, WithoutThreadPlainFormHandlesAtOnceAnsweringFormDeclines) {
  auto* s = new RecordingSocket;
  // With no thread set this calls DoMessage before it returns, so the list can be read below
  // without a lock.
  s->PostSockMessage(3, 0);
  EXPECT_FALSE(s->PostSockMessageAnswer(4, 0));
  EXPECT_EQ(s->handled, (std::vector<RecordingSocket::Handled>{{3, 0}}));
  s->SetSilent(true);
  s->PostSockMessage(3, 0);
  // A silent socket drops the message but reports it as taken, so the count stays at 1.
  EXPECT_TRUE(s->PostSockMessageAnswer(4, 0));
  EXPECT_EQ(s->handled.size(), 1u);
  s->Release();
}

TEST_F(SocketBaseTest, PlainEventsTravelAsSharedMessagesDataEventsAsJobs) {
  auto* s = new RecordingSocket;
  auto* thread = new SocketEventThread(s);
  s->SetThread(thread);
  s->PostSockMessage(3, 0);
  ASSERT_TRUE(s->got.WaitFor(5000));
  // Same code as before, but a shared message has no room for data, so the 10054 needs a job of
  // its own.
  EXPECT_TRUE(s->PostSockMessageAnswer(3, 10054));
  ASSERT_TRUE(s->got.WaitFor(5000));
  s->PostSockMessage(21, 0);  // above the shared range: a job as well
  ASSERT_TRUE(s->got.WaitFor(5000));
  {
    // RunJob notes the kind before it calls DoMessage, so the kinds are in place once the event
    // has been set.
    std::lock_guard<std::mutex> lock(thread->mutex);
    EXPECT_EQ(thread->jobs, (std::vector<SocketEventThread::Kind>{SocketEventThread::kShared3,
                                                                  SocketEventThread::kDataJob,
                                                                  SocketEventThread::kDataJob}));
  }
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    EXPECT_EQ(s->handled, (std::vector<RecordingSocket::Handled>{{3, 0}, {3, 10054}, {21, 0}}));
  }
  EXPECT_EQ(SockMessage(3)->Code, 3);
  EXPECT_EQ(SockMessage(20)->Code, 20);
  EXPECT_EQ(SockMessage(21), nullptr);
  // The thread holds a plain pointer to the socket, so it has to be stopped and finished before
  // Release deletes the socket.
  thread->Stop();
  AwaitNoVirtualThreads();  // the worker is done with the socket
  s->Release();
}

TEST_F(SocketBaseTest, QueuedDataJobOfAReleasedSocketIsRefused) {
  auto* s = new RecordingSocket;
  uint64_t id = s->SocketId();
  EXPECT_EQ(TZorSocketBase::SocketById(id), s);
  // Made while the socket is alive and run after it is gone, as happens to a job still waiting in
  // a queue.
  auto* job = new TZorSocketMesDataJob(s, 2, 7);
  s->Release();
  EXPECT_EQ(TZorSocketBase::SocketById(id), nullptr);
  EXPECT_EQ(job->Socket(), nullptr);
  EXPECT_TRUE(job->Run(nullptr));  // nothing to handle, nothing touched
  // No thread ever took this job, so the test has to end it itself.
  job->Kill();
}

// Ids are made again for new sockets; a queued job of a socket that is gone
// must not reach the one made after it, whatever the two share.
TEST_F(SocketBaseTest, IdsOfGoneSocketsNeverNameLaterOnes) {
  std::vector<RecordingSocket*> live;
  std::vector<uint64_t> gone;
  // Each round adds 100 sockets and releases every second one, so new sockets are made after old
  // ones have gone. Live counts go 50, 75, 87, which leaves 213 ids in gone.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 100; ++i) live.push_back(new RecordingSocket);
    for (size_t i = 0; i < live.size(); i += 2) {
      // The id is read first because Release deletes the socket.
      gone.push_back(live[i]->SocketId());
      live[i]->Release();
      live[i] = nullptr;
    }
    // Done after the loop, since erasing inside it would shift the indexes it steps through.
    std::erase(live, nullptr);
  }
  std::set<uint64_t> ids;
  for (RecordingSocket* s : live) {
    EXPECT_NE(s->SocketId(), 0u);
    EXPECT_EQ(TZorSocketBase::SocketById(s->SocketId()), s);
    EXPECT_TRUE(ids.insert(s->SocketId()).second) << "an id given twice";
  }
  for (uint64_t id : gone) {
    EXPECT_EQ(TZorSocketBase::SocketById(id), nullptr);
    EXPECT_EQ(ids.count(id), 0u) << "a gone socket's id given again";
  }
  // No live socket has id 0, as checked above, so 0 can stand for no socket.
  EXPECT_EQ(TZorSocketBase::SocketById(0), nullptr);
  for (RecordingSocket* s : live) s->Release();
}

TEST(SocketExceptions, SilentAndFatal) {
  EZorSocketError e("x");
  EZorFatalSockException f("y");
  // The two types differ here: a plain socket error is silent, a fatal one is not.
  EXPECT_TRUE(e.Silent());
  EXPECT_FALSE(f.Silent());
  EXPECT_STREQ(e.ClassName(), "EZorSocketError");
  EXPECT_STREQ(f.ClassName(), "EZorFatalSockException");
}

}  // namespace
}  // namespace zor
