/*
 * Exercises the base classes of a connection's transport through a provider that does no input or
 * output. The tests fire triggers directly and record what arrives, either through callables set
 * one by one or through a shared table of codes paired with an object. They fix which of the two
 * wins, what remains after targets are replaced or cleared, and that code and object stay matched
 * while another thread swaps them. The rest covers initial values, locking of the flags, the
 * raising of errors and what the destructor does.
 */
#include "zor/conn/connection_provider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "zor/platform/sync.h"

namespace zor {
namespace {

// The least provider there is: the basic server provider with a lock.
class BareProvider : public TZorBasicServerProvider {
 public:
  // Counts each entry before taking the lock, so a test can tell from the difference whether a
  // call used it.
  void Enter() override {
    ++enters;
    lock_.Enter();
  }
  void Leave() override { lock_.Leave(); }
  TZorThread* VirtualThread() override { return nullptr; }
  void Disconnect() override {}
  void InternalDisconnect() override {}
  TZorConnectionProvider* GetParent() override { return nullptr; }
  bool PostJob(TZorJob*, bool) override { return false; }
  bool InsideMainThread() override { return true; }
  bool InsideThread() override { return true; }
  bool SyncEvent(TZorSyncRoutine, void*) override { return false; }
  void WriteEx(const std::string&, bool) override {}
  std::string ReadEx() override { return {}; }
  void Write(const std::string&, bool) override {}
  std::string Read() override { return {}; }
  void Listen(bool) override {}
  std::atomic<int> enters{0};

 private:
  TZorCritSec lock_;
};

TEST(TZorBasicServerProvider, StartsClosedWithUnsetAddresses) {
  BareProvider p;
  EXPECT_EQ(p.GetState(), TZorProviderState::Closed);
  EXPECT_EQ(p.GetPeerAddr(), "0.0.0.0");
  EXPECT_EQ(p.GetPeerPort(), "");
  EXPECT_EQ(p.GetLocalAddr(), "0.0.0.0");
  EXPECT_EQ(p.GetLocalPort(), "");
  EXPECT_TRUE(p.Lost());
  // The Closed() flag is separate from the state: a new provider is in state Closed while this
  // flag is still false.
  EXPECT_FALSE(p.Closed());
  EXPECT_FALSE(p.Silent());
  EXPECT_EQ(p.DataInCount, 0);
  EXPECT_EQ(p.DataOutCount, 0);
}

// Every event reads the flags, so only their writers take the lock.
TEST(TZorBasicServerProvider, FlagsAreWrittenUnderTheLockAndReadWithoutIt) {
  BareProvider p;
  // Entries made before this point are subtracted, so only the calls below count.
  int before = p.enters;
  p.SetLost(false);
  p.SetClosed(true);
  p.SetSilent(true);
  EXPECT_FALSE(p.Lost());
  EXPECT_TRUE(p.Closed());
  EXPECT_TRUE(p.Silent());
  // Three writes give three entries. The three reads also lie between the two counts, so a read
  // that took the lock would push the difference above 3.
  EXPECT_EQ(p.enters - before, 3);
}

TEST(TZorConnectionProvider, TriggersWithoutTargetDoNothing) {
  BareProvider p;
  p.TriggerReadyToRelease();
  p.TriggerConnecting();
  p.TriggerConnect();
  p.TriggerDisconnecting();
  p.TriggerDisconnect();
  p.TriggerDataSent();
  p.TriggerDataOut();
  p.TriggerDataIn();
  p.TriggerLastWrite();
  p.TriggerDataReceived();
  p.TriggerDataLost();
  p.TriggerException(Exception("x"));
  p.TriggerConnectionAccepting();
  p.TriggerConnectionAccepted();
  p.TriggerConnectionLost();
  p.TriggerListenStart();
  p.TriggerListenStop();
  p.TriggerListenError(Exception("x"));
  p.TriggerListenLost();
  EXPECT_EQ(p.TriggerNewProvider(), nullptr);
}

TEST(TZorConnectionProvider, EachTriggerReachesItsOwnTarget) {
  std::vector<std::string> got;
  // Lives on the heap because Release at the end destroys it, and that destruction must itself be
  // recorded.
  auto* p = new BareProvider;
  // Builds a callable that appends the given name. It keeps a reference to got, so got has to
  // outlive the provider, whose destruction still writes to it.
  auto rec = [&](const char* name) { return [&got, name] { got.push_back(name); }; };
  TZorConnectionTriggers& t = p->Triggers();
  t.OnReadyToRelease = rec("ReadyToRelease");
  t.OnProviderDestroyed = rec("ProviderDestroyed");
  t.OnConnecting = rec("Connecting");
  t.OnConnect = rec("Connect");
  t.OnDisconnecting = rec("Disconnecting");
  t.OnDisconnect = rec("Disconnect");
  t.OnDataSent = rec("DataSent");
  t.OnDataOut = rec("DataOut");
  t.OnDataIn = rec("DataIn");
  t.OnLastWrite = rec("LastWrite");
  t.OnDataReceived = rec("DataReceived");
  t.OnDataLost = rec("DataLost");
  t.OnException = [&](const std::exception& e) {
    got.push_back(std::string("Exception:") + e.what());
  };
  TZorServerTriggers& s = p->ServerTriggers();
  s.OnConnectionAccepting = rec("Accepting");
  s.OnConnectionAccepted = rec("Accepted");
  s.OnConnectionLost = rec("Lost");
  s.OnListenStart = rec("ListenStart");
  s.OnListenStop = rec("ListenStop");
  s.OnListenLost = rec("ListenLost");
  s.OnListenError = [&](const std::exception& e) {
    got.push_back(std::string("ListenError:") + e.what());
  };
  BareProvider other;
  // Records nothing; it is checked by the pointer it returns, so the list below has no entry for
  // it.
  s.OnNewProvider = [&]() -> TZorConnectionProvider* { return &other; };

  p->TriggerReadyToRelease();
  p->TriggerConnecting();
  p->TriggerConnect();
  p->TriggerDisconnecting();
  p->TriggerDisconnect();
  p->TriggerDataSent();
  p->TriggerDataOut();
  p->TriggerDataIn();
  p->TriggerLastWrite();
  p->TriggerDataReceived();
  p->TriggerDataLost();
  p->TriggerException(Exception("e1"));
  p->TriggerConnectionAccepting();
  p->TriggerConnectionAccepted();
  p->TriggerConnectionLost();
  p->TriggerListenStart();
  p->TriggerListenStop();
  p->TriggerListenError(Exception("e2"));
  p->TriggerListenLost();
  EXPECT_EQ(p->TriggerNewProvider(), &other);
  p->Release();  // a basic server provider goes at once
  // The list follows the order of firing, not of assignment: ProviderDestroyed was set second but
  // comes last, from the Release.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "ReadyToRelease", "Connecting",     "Connect",    "Disconnecting",
                     "Disconnect",     "DataSent",       "DataOut",    "DataIn",
                     "LastWrite",      "DataReceived",   "DataLost",   "Exception:e1",
                     "Accepting",      "Accepted",       "Lost",       "ListenStart",
                     "ListenStop",     "ListenError:e2", "ListenLost", "ProviderDestroyed"}));
}

// A component's targets: one table of codes for all its objects, each code
// called with the object handed over beside it.
struct CodeLog {
  std::vector<std::string> got;
};
// The table is a function-local static: built once on first use and alive until the program ends,
// so providers can hold a pointer to it. Codes left unset, such as OnDataSent, make their trigger
// do nothing.
const TZorTriggerCodes& LoggingCodes() {
  static const TZorTriggerCodes codes = [] {
    TZorTriggerCodes c;
    // The codes capture nothing; the object they work on arrives as o, which is what lets one
    // table serve both a and b.
    c.OnConnect = [](void* o) { static_cast<CodeLog*>(o)->got.push_back("Connect"); };
    c.OnDataReceived = [](void* o) { static_cast<CodeLog*>(o)->got.push_back("DataReceived"); };
    c.OnException = [](void* o, const std::exception& e) {
      static_cast<CodeLog*>(o)->got.push_back(std::string("Exception:") + e.what());
    };
    c.OnProviderDestroyed = [](void* o) { static_cast<CodeLog*>(o)->got.push_back("Destroyed"); };
    c.OnNewProvider = [](void*) -> TZorConnectionProvider* { return nullptr; };
    c.OnListenStart = [](void* o) { static_cast<CodeLog*>(o)->got.push_back("ListenStart"); };
    return c;
  }();
  return codes;
}

TEST(TZorConnectionProvider, CodesReachTheirObjectAndCallablesTakePrecedence) {
  CodeLog a, b;
  auto* p = new BareProvider;
  p->SetTargets(&LoggingCodes(), &a);
  p->TriggerConnect();
  p->TriggerDataSent();  // no code: nothing
  p->TriggerException(Exception("e"));
  p->TriggerListenStart();
  // A callable for one trigger replaces that trigger's code only.
  p->Triggers().OnConnect = [&] { b.got.push_back("callable"); };
  p->TriggerConnect();
  // Still goes through the table to a, as the callable replaced OnConnect alone.
  p->TriggerDataReceived();
  // New codes drop the callables; the object goes with the table.
  p->SetTargets(&LoggingCodes(), &b);
  p->TriggerConnect();
  // The destroyed trigger fires once, early or from the destructor.
  p->TriggerProviderDestroyed();
  p->TriggerProviderDestroyed();
  delete p;
  EXPECT_EQ(a.got,
            (std::vector<std::string>{"Connect", "Exception:e", "ListenStart", "DataReceived"}));
  // "callable" lands in b while a is still the target, because the lambda names b itself. The
  // following "Connect" comes through the table, which shows that the second SetTargets removed
  // the callable.
  EXPECT_EQ(b.got, (std::vector<std::string>{"callable", "Connect", "Destroyed"}));
}

TEST(TZorConnectionProvider, ClearedTargetsReachNothingNotEvenTheDestructor) {
  CodeLog a;
  auto* p = new BareProvider;
  p->SetTargets(&LoggingCodes(), &a);
  p->Triggers().OnDataSent = [&] { a.got.push_back("callable"); };
  // Clears the table, the object and the callable set above, so neither the triggers nor the
  // delete below may add to a.got.
  p->SetTargets(nullptr, nullptr);
  p->TriggerConnect();
  p->TriggerDataSent();
  EXPECT_EQ(p->TriggerNewProvider(), nullptr);
  delete p;
  EXPECT_TRUE(a.got.empty());
}

// Two components' tables, each code checking that it got its own object.
struct Tagged {
  char tag;
};
struct PairLog {
  std::atomic<int> calls{0};
  // Counts calls whose object was null or carried the other table's tag.
  std::atomic<int> mismatched{0};
};
PairLog pair_log;
// Each tag gets a table of its own, with the expected tag compiled into the code. A table 'a' code
// that is handed object b therefore sees 'b' and counts a mismatch.
template <char kTag>
const TZorTriggerCodes& TaggedCodes() {
  static const TZorTriggerCodes codes = [] {
    TZorTriggerCodes c;
    c.OnDataReceived = [](void* o) {
      ++pair_log.calls;
      if (o == nullptr || static_cast<Tagged*>(o)->tag != kTag) ++pair_log.mismatched;
    };
    return c;
  }();
  return codes;
}

TEST(TZorConnectionProvider, TargetsChangedWhileTriggersFireArriveAsPairs) {
  // Triggers read their code and object without the lock: a change from
  // another thread must never hand one table's code the other's object, or
  // none.
  Tagged a{'a'}, b{'b'};
  BareProvider p;
  // Set before the thread starts, so the first triggers already have a target.
  p.SetTargets(&TaggedCodes<'a'>(), &a);
  std::atomic<bool> done{false};
  std::thread changer([&] {
    // Each round goes through b, no target and a, which covers changes between two tables as well
    // as to and from none. It ends on a.
    for (int i = 0; i < 20000; ++i) {
      p.SetTargets(&TaggedCodes<'b'>(), &b);
      p.SetTargets(nullptr, nullptr);
      p.SetTargets(&TaggedCodes<'a'>(), &a);
    }
    done = true;
  });
  int fired = 0;
  // Fires for as long as the targets change, and at least 1000 times even if the other thread
  // finishes early.
  while (!done || fired < 1000) {
    p.TriggerDataReceived();
    ++fired;
  }
  // The thread uses p, a and b by reference, so it must end before they go out of scope;
  // destroying a joinable std::thread would also terminate the program.
  changer.join();
  EXPECT_GT(pair_log.calls.load(), 0);
  EXPECT_EQ(pair_log.mismatched.load(), 0);
}

TEST(TZorConnectionProvider, ErrorCallRaisesConnectionErrorWithOrWithoutTarget) {
  BareProvider p;
  EXPECT_THROW(
      {
        try {
          p.Error("Port undefined.");
        } catch (const EZorConnection& e) {
          EXPECT_STREQ(e.what(), "Port undefined.");
          // Passes the exception on after its text was checked, since EXPECT_THROW has to see it
          // leave the block.
          throw;
        }
      },
      EZorConnection);
  // With a target set, the target raises the exception itself; the prefix proves that the message
  // went through it.
  p.Triggers().OnError = [](const std::string& m) { throw EZorConnection("target: " + m); };
  try {
    p.Error("boom");
    FAIL();
  } catch (const EZorConnection& e) {
    EXPECT_STREQ(e.what(), "target: boom");
  }
}

TEST(TZorConnectionProvider, DestructorSwallowsTargetException) {
  auto* p = new BareProvider;
  // Destructors are noexcept by default, so an exception that got out of this one would call
  // std::terminate. The destructor has to catch what the target throws.
  p->Triggers().OnProviderDestroyed = [] { throw Exception("late"); };
  delete p;  // must not terminate
}

}  // namespace
}  // namespace zor
