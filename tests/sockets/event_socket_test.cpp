/*
 * Runs the asynchronous socket against real blocking peers on the loopback address, with the test
 * itself turning the message loop. Handlers that a test installs record states, bytes and reports
 * in local variables, and the test pumps the loop until those variables show the awaited result.
 * Sockets are freed by Release, at once or after the running handler, so raw pointers are paired
 * with socket ids to tell a live socket from a freed one. Bulk transfers put the peer on a thread
 * of its own, because its blocking calls would otherwise stop the loop that serves the other end.
 * The last tests leave the single loop and run events on message threads and virtual threads,
 * where the shared counters are atomic or guarded by a mutex.
 */
#include "zor/sockets/event_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "sockets/support/loopback.h"
#include "zor/conn/timeouts.h"
#include "zor/log/log_files.h"
#include "zor/platform/clock.h"
#include "zor/sockets/message_windows.h"

namespace zor {

// Failures name a state by the code OnChangeState receives.
void PrintTo(SocketState state, std::ostream* os) { *os << StateCode(state); }

namespace {

using test::ConnectPeer;
using test::PortOf;
using test::ReadWithin;

// A listener on 127.0.0.1 whose accepted sockets are set up by `setup` and
// started at once, as a provider would.
struct Server {
  // Not owned here: New() records the socket in the fixture, whose TearDown releases it if the
  // test has not done so.
  TZorWinSocket* listener = nullptr;
  // The port the kernel picked, known only after Listen because the listener asks for port "0".
  uint16_t port = 0;
  // Every state the listener reports, starting with those raised inside Listen itself.
  std::vector<SocketState> states;
  // In order of acceptance. The pointers stay here after a socket is freed, so a test whose
  // sockets release themselves has to ask Alive() before it uses one.
  std::vector<TZorWinSocket*> accepted;
  // Called before StartNewSocket, so the handlers it installs are in place for the first event of
  // the connection. It may be left empty.
  std::function<void(TZorWinSocket*)> setup;
};

// Owns the loop and remembers the sockets made through New() or accepted by a started server.
// Handlers refer to variables of the test body, which are gone by the time TearDown runs; that is
// why TearDown silences each socket before releasing it, and then checks that the registry is
// empty.
class WinSocketTest : public ::testing::Test {
 protected:
  // Lives until after TearDown, so the loop still exists while the remaining sockets are released.
  TZorHWNDPoolUnit pool_;
  // Each socket with the id it had when made. The address alone does not identify a socket, as a
  // freed one may be followed by another at the same place; the id settles it.
  std::vector<std::pair<TZorWinSocket*, uint64_t>> made_;

  MessageLoop& Loop() { return pool_.Loop(); }

  // The id is taken at once, while the pointer is certainly valid; later checks look up the id and
  // compare the result without touching the pointer.
  TZorWinSocket* New() {
    auto* s = new TZorWinSocket;
    made_.push_back({s, s->SocketId()});
    return s;
  }
  // The latest record of an address counts: a socket freed earlier in a
  // test may have left its address to a newer one.
  bool Alive(TZorWinSocket* s) const {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it)
      if (it->first == s) return TZorSocketBase::SocketById(it->second) == s;
    // A socket that was never recorded counts as dead.
    return false;
  }

  // Starts the listener and fills in srv, which the handlers hold by reference, so srv must not
  // move or end while the loop can still deliver events to them. A failed assertion in here only
  // leaves this helper; the calling test goes on.
  void StartServer(Server& srv, bool udp = false) {
    srv.listener = New();
    srv.listener->SetUseUDP(udp);
    srv.listener->SetAddr("127.0.0.1");
    srv.listener->SetPort("0");
    // Installed before Listen, because the bound and listening states are reported while Listen
    // runs.
    srv.listener->OnChangeState() = [&srv](TZorSocketBase*, int st) {
      srv.states.push_back(StateOfCode(st));
    };
    // One call takes at most one connection. GetNewSocket gives null when nothing is left to take,
    // which is an ordinary outcome and not an error.
    srv.listener->OnSessionAvailable() = [this, &srv](TZorSocketBase* l, int) {
      auto* a = static_cast<TZorWinSocket*>(l->GetNewSocket());
      if (a == nullptr) return;
      // Recorded before setup and start, so Alive() already knows the socket when its own handlers
      // ask, and TearDown finds it whatever happens next.
      made_.push_back({a, a->SocketId()});
      if (srv.setup) srv.setup(a);
      a->StartNewSocket();
      // Added after the start: a test that waits for this list to grow gets a socket that is
      // already running.
      srv.accepted.push_back(a);
    };
    srv.listener->Listen();
    srv.port = PortOf(srv.listener->GetLocalPort());
    ASSERT_NE(srv.port, 0);
  }

  void TearDown() override {
    // As an owner does: silent first, so that no event reaches a test's
    // handlers (and their captures) any more.
    for (auto& [s, id] : made_) {
      // Skips sockets that the test or a handler has freed; the pointer is only compared, not
      // followed.
      if (TZorSocketBase::SocketById(id) != s) continue;
      s->SetSilent(true);
      s->Release();
    }
    // Catches sockets that slipped past made_ as well as releases that did not take effect at
    // once.
    EXPECT_EQ(RegisteredSocketCount(), 0u) << "a socket is still registered";
  }
};

// Returns the text of the socket error that fn raises, or a fixed marker when it raises nothing,
// so a missing error shows up as a plain text mismatch. Exceptions of other types pass through and
// fail the test.
std::string ErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const EZorSocketError& e) {
    return e.what();
  }
  return "(no EZorSocketError)";
}

// The expected list is put together from three sources: the listener's recorded states, the state
// read from the accepted socket after its start, and the states its handler reports afterwards.
TEST_F(WinSocketTest, ListenAcceptAndCloseGoThroughTheStatesInOrder) {
  Server srv;
  std::vector<SocketState> seen;
  srv.setup = [&](TZorWinSocket* a) {
    a->OnChangeState() = [&seen](TZorSocketBase* s, int st) {
      seen.push_back(StateOfCode(st));
      if (StateOfCode(st) == SocketState::kClosed)
        s->Release();  // inside the close handler: deferred
    };
  };
  StartServer(srv);
  EXPECT_EQ(srv.listener->State(), SocketState::kListening);
  // Replaces the whole list, so it has to come before the loop runs with a connection waiting;
  // from then on the accepted socket's handler appends to the same list.
  seen = srv.states;
  UniqueFd peer = ConnectPeer(srv.port);
  ASSERT_TRUE(test::PumpUntil(Loop(), [&] { return !srv.accepted.empty(); }));
  TZorWinSocket* a = srv.accepted[0];
  seen.push_back(a->State());  // started: connecting, without an event
  ASSERT_TRUE(test::PumpUntil(Loop(), [&] { return a->State() == SocketState::kConnected; }));
  EXPECT_EQ(a->GetPeerAddr(), "127.0.0.1");
  EXPECT_NE(a->GetLocalPort(), "error");
  peer.Reset();
  // Waits for the socket to be gone, not merely closed: the Release in the close handler takes
  // effect only after that handler has returned. From here on the pointer serves for comparison
  // only.
  ASSERT_TRUE(test::PumpUntil(Loop(), [&] { return !Alive(a); }));
  EXPECT_EQ(seen, (std::vector<SocketState>{SocketState::kBound, SocketState::kListening,
                                            SocketState::kConnecting, SocketState::kConnected,
                                            SocketState::kClosed}));
}

TEST_F(WinSocketTest, ListenFailuresRaiseTheirTexts) {
  uint16_t busy = 0;
  // Keeps listening until the test ends, so its port stays taken for the third case.
  UniqueFd holder = test::ListenPeer(busy);
  ASSERT_TRUE(holder.Valid());
  const struct {
    const char* addr;
    std::string port;
    const char* text;
  } cases[] = {
      {"127.0.0.1", "", "Error #10022 in \"listen: port not assigned\": Invalid argument"},
      {"", "8000", "Error #10022 in \"listen: address not assigned\": Invalid argument"},
      {"127.0.0.1", std::to_string(busy),
       "Error #10048 in \"Bind\": Address or Port already in use"},
  };
  // The numbers in the texts follow the Winsock scheme, 10022 for an invalid argument and 10048
  // for an address in use, although the errors arise on Linux. Each case uses a fresh socket and
  // releases it at once.
  for (const auto& c : cases) {
    TZorWinSocket* s = New();
    s->SetAddr(c.addr);
    s->SetPort(c.port);
    EXPECT_EQ(ErrorOf([&] { s->Listen(); }), c.text) << "port '" << c.port << "'";
    s->Release();
  }
}

TEST_F(WinSocketTest, TcpListenerCarriesItsOptions) {
  TZorTimeoutsOfAPI timeouts;
  timeouts.ReceiveTimeout = 3;
  timeouts.SendTimeout = 4;
  TZorWinSocket* s = New();
  s->SetTimeoutsOfAPI(&timeouts);
  s->SetAddr("127.0.0.1");
  s->SetPort("0");
  s->Listen();
  // The options are read back from the descriptor with getsockopt, so the checks see what the
  // kernel holds and not what the object remembers.
  const int fd = s->Handle();
  auto flag = [fd](int level, int name) {
    int v = 0;
    socklen_t len = sizeof(v);
    ::getsockopt(fd, level, name, &v, &len);
    return v;
  };
  // The kernel keeps these two timeouts as a timeval; the whole seconds are enough to compare with
  // the 3 and 4 set above.
  auto seconds = [fd](int name) {
    timeval tv{};
    socklen_t len = sizeof(tv);
    ::getsockopt(fd, SOL_SOCKET, name, &tv, &len);
    return tv.tv_sec;
  };
  EXPECT_EQ(flag(SOL_SOCKET, SO_REUSEADDR), 1);
  EXPECT_EQ(flag(IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(flag(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_GE(flag(SOL_SOCKET, SO_RCVBUF), SocketReceiveBufferSize);  // the kernel doubles it
  EXPECT_GE(flag(SOL_SOCKET, SO_SNDBUF), SocketSendBufferSize);
  EXPECT_EQ(seconds(SO_RCVTIMEO), 3);
  EXPECT_EQ(seconds(SO_SNDTIMEO), 4);
  EXPECT_EQ(s->EventMask(), kTcpListenerEvents);
}

// Both setters refuse while the listener is open and work again after Close. The refusal leaves
// the old values in force.
TEST_F(WinSocketTest, AddressAndPortRefusedUnlessClosed) {
  Server srv;
  StartServer(srv);
  EXPECT_EQ(ErrorOf([&] { srv.listener->SetPort("81"); }), "Cannot change Port if not closed");
  EXPECT_EQ(ErrorOf([&] { srv.listener->SetAddr("0.0.0.0"); }), "Cannot change Addr if not closed");
  srv.listener->Close();
  // No loop turn lies between the close and this check, so the closed state has to be reported
  // from within Close.
  EXPECT_EQ(srv.states.back(), SocketState::kClosed);
  // The blanks around the number are trimmed, as the check on Port() shows.
  srv.listener->SetPort(" 81 ");
  srv.listener->SetAddr("0.0.0.0");
  EXPECT_EQ(srv.listener->Port(), "81");
  EXPECT_EQ(srv.listener->GetLocalAddr(), "0.0.0.0");
  // Without an open descriptor there is no local port to ask for, and the answer is the word
  // "error" instead of a number.
  EXPECT_EQ(srv.listener->GetLocalPort(), "error");
}

TEST_F(WinSocketTest, AReadTakesEverythingThatWaits) {
  Server srv;
  int reports = 0;
  srv.setup = [&](TZorWinSocket* a) {
    a->OnDataReceived() = [&](TZorSocketBase*, int) { ++reports; };  // reads later
  };
  StartServer(srv);
  UniqueFd peer = ConnectPeer(srv.port);
  ASSERT_TRUE(test::PumpUntil(Loop(), [&] { return !srv.accepted.empty(); }));
  TZorWinSocket* a = srv.accepted[0];
  ASSERT_TRUE(test::SendAll(peer.Get(), "abc"));
  ASSERT_TRUE(test::PumpUntil(Loop(), [&] { return reports == 1; }));
  // Comes while the first three bytes are still unread. The one read below must return both parts,
  // 3 + 5 = 8 bytes, even though the handler took nothing when the data was reported.
  ASSERT_TRUE(test::SendAll(peer.Get(), "defgh"));
  test::PumpFor(Loop(), 30);
  std::string got;
  EXPECT_EQ(a->ReceiveStr(got), 8);
  EXPECT_EQ(got, "abcdefgh");
  EXPECT_EQ(a->ReceiveStr(got), 0);  // no new read report yet
  EXPECT_EQ(got, "");
}

TEST_F(WinSocketTest, DataLeftAtCloseIsHandedOutByTheNextRead) {
  Server srv;
  int reports = 0;
  srv.setup = [&](TZorWinSocket* a) {
    a->OnDataReceived() = [&](TZorSocketBase*, int) { ++reports; };
  };
  StartServer(srv);
  UniqueFd peer = ConnectPeer(srv.port);
  ASSERT_TRUE(test::PumpUntil(Loop(), [&] { return !srv.accepted.empty(); }));
  TZorWinSocket* a = srv.accepted[0];
  ASSERT_TRUE(test::SendAll(peer.Get(), "late data"));
  ASSERT_TRUE(test::PumpUntil(Loop(), [&] { return reports == 1; }));
  // Nine bytes are reported but unread at this point. The descriptor cannot be read after the
  // close, so Close has to keep them for the ReceiveStr that follows, which hands them out once.
  a->Close();
  EXPECT_EQ(a->State(), SocketState::kClosed);
  std::string got;
  EXPECT_EQ(a->ReceiveStr(got), 9);
  EXPECT_EQ(got, "late data");
  EXPECT_EQ(a->ReceiveStr(got), 0);
  EXPECT_EQ(test::ReadUpTo(peer.Get(), 1), "");  // the peer sees the orderly close
}

TEST_F(WinSocketTest, ALargeSendGoesOutWholeInPiecesWithOneDataSentAtTheEnd) {
  const int saved = SocketSendBufferSize;
  // The global is read while the listener is set up, and on Linux an accepted TCP socket inherits
  // its listener's buffer size. That is why it can be restored right after StartServer, before any
  // peer connects. A small buffer forces the large send to be split.
  SocketSendBufferSize = 8192;
  Server srv;
  std::vector<int64_t> pieces;
  int64_t out_total = 0;
  int data_sent = 0;
  std::vector<int64_t> out_at_data_sent;
  srv.setup = [&](TZorWinSocket* a) {
    a->OnDataOut() = [&](TZorSocketBase*, int64_t n) {
      pieces.push_back(n);
      out_total += n;
    };
    a->OnDataSent() = [&](TZorSocketBase*, int) {
      ++data_sent;
      // Notes how many bytes had been reported out when each data-sent report came, to prove that
      // the report follows the last piece and does not run ahead of it.
      out_at_data_sent.push_back(out_total);
    };
  };
  StartServer(srv);
  SocketSendBufferSize = saved;
  UniqueFd peer = ConnectPeer(srv.port);
  ASSERT_TRUE(test::PumpUntil(Loop(), [&] { return data_sent == 1; }));  // the connection is usable
  TZorWinSocket* a = srv.accepted[0];
  EXPECT_LT(a->MaxSendSize(), kDefaultSocketBufferSize);

  std::string big(2 * 1024 * 1024, '\0');
  // The repeat length of 23 does not divide the usual power-of-two buffer sizes, so a lost or
  // doubled block shifts the letters and shows up in the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  std::string received;
  // The peer has to read while this thread pumps the loop. If it did not, the buffers on both
  // sides would fill and the send could not finish.
  std::thread reader([&] { received = test::ReadUpTo(peer.Get(), big.size()); });
  // The return value counts all bytes accepted for sending, including those still queued; it does
  // not say that they have left.
  EXPECT_EQ(a->SendStr(big), static_cast<int>(big.size()));
  ASSERT_TRUE(test::PumpUntil(
      Loop(), [&] { return data_sent == 2; }, 20000));
  reader.join();
  // Runs on a little longer so that a surplus data-sent report would be counted before the check
  // for exactly two: one for the usable connection and one for the whole send.
  test::PumpFor(Loop(), 30);
  EXPECT_EQ(data_sent, 2);
  EXPECT_EQ(out_at_data_sent.back(), static_cast<int64_t>(big.size()));
  EXPECT_GT(pieces.size(), 2u);
  // No single report may exceed what the socket hands to the network in one go.
  for (int64_t p : pieces) EXPECT_LE(p, a->MaxSendSize());
  EXPECT_TRUE(received == big) << "received " << received.size() << " bytes";
}

// Bytes are collected in two places, the data handler and the close handler, because the end of
// the stream may arrive together with its last bytes. Reading in the data handler alone could lose
// the tail.
TEST_F(WinSocketTest, ALargeInboundStreamIsReadWhole) {
  Server srv;
  std::string got;
  bool closed = false;
  srv.setup = [&](TZorWinSocket* a) {
    a->OnDataReceived() = [&](TZorSocketBase* s, int) {
      std::string part;
      if (s->ReceiveStr(part) > 0) got += part;
    };
    a->OnChangeState() = [&](TZorSocketBase* s, int st) {
      if (StateOfCode(st) != SocketState::kClosed) return;
      std::string rest;  // what came with the close
      s->ReceiveStr(rest);
      got += rest;
      closed = true;
    };
  };
  StartServer(srv);
  std::string big(4 * 1024 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  // Sending four megabytes blocks as soon as the buffers are full, so it needs its own thread. The
  // peer closes when the lambda ends, and that close is the event the loop waits for.
  std::thread writer([&] {
    UniqueFd peer = ConnectPeer(srv.port);
    test::SendAll(peer.Get(), big);
  });
  ASSERT_TRUE(test::PumpUntil(
      Loop(), [&] { return closed; }, 20000));
  writer.join();
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big);
}

// A segment held back for promised bytes (MSG_MORE) would reach the peer
// only after the kernel's 200 ms; every path must push it out at once.
TEST_F(WinSocketTest, BytesHeldBackForMoreAlwaysReachThePeerAtOnce) {
  struct Case {
    const char* name;
    std::vector<bool> promises;  // one piece per data-sent report; more follows?
    bool close_after;            // the owner closes after the last piece
  };
  const Case cases[] = {
      {"one piece promising more, then nothing", {true}, false},
      {"pieces promising more, then the owner stops", {true, true, true}, false},
      {"pieces ending with one that promises nothing", {true, true, false}, false},
      {"cut short by a close", {true, true}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server srv;
    size_t next = 0;
    int reports = 0;
    // Turns false if a piece that promised more was sent without the socket noting a held-back
    // segment. Without this check the test would pass for a socket that ignored the promise.
    bool held_while_promised = true;
    std::string expected;
    srv.setup = [&](TZorWinSocket* a) {
      // Each data-sent report sends the next piece, and the first report comes when the connection
      // becomes usable. With the promises true, true, false, reports one to three send 1000, 1010
      // and 1020 bytes, and the fourth finds nothing left: four reports for three pieces.
      a->OnDataSent() = [&, a](TZorSocketBase*, int) {
        ++reports;
        if (next > 0 && c.promises[next - 1] && !a->HoldsBackSegment())
          held_while_promised = false;  // the promise did not reach the send
        // Here the owner sends nothing although the last piece may have promised more. The socket
        // has to notice this after the report and push the held segment out itself.
        if (next == c.promises.size()) {
          if (c.close_after && a->State() == SocketState::kConnected) a->Close();
          return;
        }
        std::string piece(1000 + 10 * next, static_cast<char>('a' + next));
        expected += piece;
        // The index moves on before the send, so a report raised from within SendParts would
        // already count this piece as sent.
        const bool more = c.promises[next++];
        a->SendParts({}, piece, nullptr, more);
      };
    };
    StartServer(srv);
    UniqueFd peer = ConnectPeer(srv.port);
    // Waits for the report after the last piece as well, since that is where the owner stops or
    // closes. In the closing case the buffer need not be looked at, so either end state is
    // accepted.
    ASSERT_TRUE(test::PumpUntil(Loop(), [&] {
      return next == c.promises.size() && !srv.accepted.empty() &&
             (srv.accepted[0]->State() == SocketState::kClosed || srv.accepted[0]->BufferEmpty()) &&
             reports > static_cast<int>(c.promises.size());
    }));
    TZorWinSocket* a = srv.accepted[0];
    EXPECT_FALSE(a->HoldsBackSegment());
    EXPECT_TRUE(held_while_promised);
    EXPECT_EQ(reports, static_cast<int>(c.promises.size()) + 1)
        << "one report per piece and one when the connection became usable";
    // Well below the kernel's 200 ms: bytes still held back would not be here.
    EXPECT_EQ(ReadWithin(peer.Get(), 100, expected.size()), expected);
    if (c.close_after) {
      EXPECT_EQ(test::ReadUpTo(peer.Get(), 1), "");
    }
    // Both sockets end inside the turn, because their handlers refer to variables that live only
    // this long. TearDown later finds their ids gone and passes over them.
    for (TZorWinSocket* s : {srv.listener, a}) {
      s->SetSilent(true);
      s->Release();
    }
  }
}

// Bytes the network takes whole are sent from where they lie; only what it
// refuses is kept, taken over from an owner that hands its string over.
TEST_F(WinSocketTest, HandedOverBytesAreTakenOverOnlyWhenTheNetworkRefuses) {
  const int saved = SocketSendBufferSize;
  SocketSendBufferSize = 8192;
  Server srv;
  int data_sent = 0;
  srv.setup = [&](TZorWinSocket* a) {
    a->OnDataSent() = [&](TZorSocketBase*, int) { ++data_sent; };
  };
  StartServer(srv);
  SocketSendBufferSize = saved;
  UniqueFd peer = ConnectPeer(srv.port);
  ASSERT_TRUE(test::PumpUntil(Loop(), [&] { return data_sent == 1; }));
  TZorWinSocket* a = srv.accepted[0];

  // The peer does not read: sooner or later a send is refused.
  std::string expected;
  // Counts the pieces the network took completely. At least one is needed, or the branch that
  // checks for untouched bytes would not have been tested.
  int whole = 0;
  bool taken_over = false;
  // Stops at the first piece that stays behind. The limit allows about three million bytes, far
  // more than the reduced send buffer, so an endless loop is impossible and a socket that is not
  // refused fails the assertion below.
  for (int i = 0; i < 2000 && !taken_over; ++i) {
    // Heads on the first pieces only: a refused head is copied with its body.
    const std::string head = i < 3 ? "<" + std::to_string(i) + ">" : "";
    std::string body(1500, static_cast<char>('A' + i % 26));
    // Compared with body afterwards and used for the expected stream, since body itself may be
    // emptied by the call.
    const std::string copy = body;
    expected += head + copy;
    // The third argument offers the string for taking over. An empty buffer afterwards means
    // everything was sent from where it lay; otherwise the string must have been moved out, which
    // is recognised by its being empty.
    EXPECT_EQ(a->SendParts(head, body, &body, false), static_cast<int>(head.size() + copy.size()));
    if (a->BufferEmpty()) {
      ++whole;
      EXPECT_EQ(body, copy) << "sent whole, yet the owner's bytes were touched";
    } else {
      taken_over = body.empty();
      EXPECT_TRUE(taken_over) << "refused, yet the bytes were copied";
    }
  }
  ASSERT_TRUE(taken_over);
  EXPECT_GT(whole, 0);
  // Behind the kept bytes, later ones queue up in order.
  for (std::string tail : {std::string("-queued-"), std::string(3000, 'z')}) {
    // Added before the send, because the send may take the string's contents away.
    expected += tail;
    a->SendParts({}, tail, &tail, false);
  }
  std::string received;
  std::thread reader([&] { received = test::ReadUpTo(peer.Get(), expected.size()); });
  ASSERT_TRUE(test::PumpUntil(
      Loop(), [&] { return a->BufferEmpty() && data_sent >= 2; }, 10000));
  reader.join();
  EXPECT_TRUE(received == expected) << "received " << received.size() << " of " << expected.size();
}

// Reading takes what waits without asking the socket how much: a read that
// fills the read block reads again, a short one ends the read.
TEST_F(WinSocketTest, ReadsAppendWhatCameAndEndRightOnCloseAndReset) {
  Server srv;
  // The text already present shows that ReceiveAppend adds to the string instead of replacing it.
  // Its five characters plus "abc" make the 8 used in the size check further down.
  std::string got = "kept:";
  int reports = 0;
  bool closed = false;
  bool read_in_handler = true;
  srv.setup = [&](TZorWinSocket* a) {
    a->OnDataReceived() = [&](TZorSocketBase* s, int) {
      ++reports;
      if (read_in_handler) s->ReceiveAppend(got);
    };
    a->OnChangeState() = [&](TZorSocketBase* s, int st) {
      if (StateOfCode(st) != SocketState::kClosed) return;
      s->ReceiveAppend(got);  // what came with the close
      closed = true;
    };
  };
  StartServer(srv);
  {
    UniqueFd peer = ConnectPeer(srv.port);
    ASSERT_TRUE(test::SendAll(peer.Get(), "abc"));
    ASSERT_TRUE(test::PumpUntil(Loop(), [&] { return got == "kept:abc"; }));
    const std::string big(100000, 'q');  // more than one read block
    ASSERT_TRUE(test::SendAll(peer.Get(), big));
    ASSERT_TRUE(test::PumpUntil(Loop(), [&] { return got.size() == 8 + big.size(); }));
    ASSERT_TRUE(test::SendAll(peer.Get(), "end"));
    ::shutdown(peer.Get(), SHUT_WR);
    ASSERT_TRUE(test::PumpUntil(Loop(), [&] { return closed; }));
    EXPECT_EQ(got, "kept:abc" + big + "end");
  }

  // A reset peer: bytes that came before the reset are still handed out; a
  // read after it adds nothing, and the close carries the reset.
  read_in_handler = false;
  reports = 0;
  closed = false;
  UniqueFd peer = ConnectPeer(srv.port);
  ASSERT_TRUE(test::SendAll(peer.Get(), "xyz"));
  ASSERT_TRUE(test::PumpUntil(Loop(), [&] { return reports == 1; }));
  TZorWinSocket* a = srv.accepted.back();
  std::string first;
  EXPECT_EQ(a->ReceiveAppend(first), 3);
  EXPECT_EQ(first, "xyz");
  std::string none;
  EXPECT_EQ(a->ReceiveAppend(none), 0) << "no new read report";
  // Starts above zero on purpose: the check below passes only if a read report came after the
  // reset and its read returned zero or an error.
  int after_reset = 1;
  std::string after = "before";
  int error = 0;
  // Replaces the handlers for this one socket, so the close handler no longer reads and got stays
  // as it is.
  a->OnDataReceived() = [&](TZorSocketBase*, int) { after_reset = a->ReceiveAppend(after); };
  a->OnChangeState() = [&](TZorSocketBase*, int st) {
    if (StateOfCode(st) != SocketState::kClosed) return;
    closed = true;
    error = a->LastError();
  };
  // Lingering switched on with a time of zero makes closing the descriptor send a reset instead of
  // an orderly end.
  linger lg{1, 0};
  ::setsockopt(peer.Get(), SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  peer.Reset();
  ASSERT_TRUE(test::PumpUntil(Loop(), [&] { return closed; }));
  EXPECT_LE(after_reset, 0);
  EXPECT_EQ(after, "before");
  EXPECT_EQ(error, 10054) << "the reset ends the connection with its error";
}

TEST_F(WinSocketTest, SendBeforeTheConnectionIsUsableWaitsForIt) {
  Server srv;
  StartServer(srv);
  UniqueFd peer = ConnectPeer(srv.port);
  ASSERT_TRUE(test::PumpUntil(Loop(), [&] { return !srv.accepted.empty(); }));
  TZorWinSocket* a = srv.accepted[0];
  ASSERT_EQ(a->State(), SocketState::kConnecting);
  // Both calls must leave their bytes in the buffer, in order: 5 bytes and then 11, the 16 the
  // peer reads at the end. The first write event sends them without a further call from the test.
  a->SendStr("early");  // only queued: the network has not said it takes data
  a->BuffStr(" and queued");
  EXPECT_FALSE(a->BufferEmpty());
  ASSERT_TRUE(test::PumpUntil(Loop(), [&] { return a->BufferEmpty(); }));
  EXPECT_EQ(a->State(), SocketState::kConnected);
  EXPECT_EQ(test::ReadUpTo(peer.Get(), 16), "early and queued");
}

TEST_F(WinSocketTest, ReleaseInsideDataReceivedWaitsForTheHandlerToEnd) {
  Server srv;
  bool alive_in_handler = false;
  srv.setup = [&](TZorWinSocket* a) {
    a->OnDataReceived() = [&, a](TZorSocketBase* s, int) {
      s->Release();
      // The flag starts false, so it also fails the test if the handler does not run. The socket
      // must be registered, connected and still hold its descriptor after Release, because the
      // code that called the handler goes on using it.
      alive_in_handler = Alive(a) && a->State() == SocketState::kConnected && a->Handle() >= 0;
    };
  };
  StartServer(srv);
  UniqueFd peer = ConnectPeer(srv.port);
  ASSERT_TRUE(test::SendAll(peer.Get(), "x"));
  ASSERT_TRUE(test::PumpUntil(Loop(), [&] { return !srv.accepted.empty(); }));
  TZorWinSocket* a = srv.accepted[0];
  // Only after the handler has returned may the release be carried out; the pointer is then used
  // for the lookup alone.
  ASSERT_TRUE(test::PumpUntil(Loop(), [&] { return !Alive(a); }));
  EXPECT_TRUE(alive_in_handler);
  EXPECT_EQ(test::ReadUpTo(peer.Get(), 1), "");  // aborted
}

// A Release asked for from OnDataOut, while the send that raised it still
// runs, is carried out once the outermost call (the send itself, or the
// handler that made it) has returned, and only then; a send started from
// OnDataOut inside the first one must not end the deferral early.
TEST_F(WinSocketTest, ReleaseDuringASendWaitsForTheOutermostCallToReturn) {
  struct Case {
    const char* name;
    bool from_handler;  // the send is made in OnDataReceived, not by the test
    bool nested_send;   // OnDataOut sends more itself after the release
  };
  const Case cases[] = {
      {"send outside any handler", false, false},
      {"send outside any handler, a nested send", false, true},
      {"send in the data-received handler", true, false},
      {"send in the data-received handler, a nested send", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server srv;
    int data_sent = 0;
    bool released = false;
    bool alive_after_release = false;
    bool alive_after_send = false;
    srv.setup = [&](TZorWinSocket* a) {
      a->OnDataSent() = [&](TZorSocketBase*, int) { ++data_sent; };
      a->OnDataOut() = [&, a](TZorSocketBase* s, int64_t) {
        // A nested send raises this handler again. The guard lets the first call alone do the
        // release and record the result.
        if (released) return;
        released = true;
        s->Release();
        if (c.nested_send) {
          a->BuffStr(" and more");
          // This inner send begins and ends while the outer one is still running. If its end were
          // taken for the outermost return, the socket would be freed here and the outer send
          // would go on with freed memory.
          a->TryToSend();
        }
        alive_after_release = Alive(a) && a->Handle() >= 0;
      };
      if (c.from_handler) {
        a->OnDataReceived() = [&, a](TZorSocketBase* s, int) {
          std::string in;
          s->ReceiveStr(in);
          s->SendStr("reply");
          // The send has returned, but the handler around it has not, so the socket must still
          // exist. Without a surrounding handler the same return is the moment at which it is
          // freed.
          alive_after_send = Alive(a);
        };
      }
    };
    StartServer(srv);
    UniqueFd peer = ConnectPeer(srv.port);
    ASSERT_TRUE(test::PumpUntil(Loop(), [&] { return data_sent == 1; }));  // usable
    TZorWinSocket* a = srv.accepted[0];
    if (c.from_handler) {
      ASSERT_TRUE(test::SendAll(peer.Get(), "x"));
      ASSERT_TRUE(test::PumpUntil(Loop(), [&] { return !Alive(a); }));
      EXPECT_TRUE(alive_after_send) << "freed before the handler returned";
    } else {
      a->SendStr("reply");
      // Checked without turning the loop: the release must be done when SendStr returns and may
      // not wait for a later message. From here on the pointer must not be followed.
      EXPECT_FALSE(Alive(a)) << "not freed when the send returned";
    }
    EXPECT_TRUE(released);
    EXPECT_TRUE(alive_after_release) << "freed inside the send";
    // The one report is from the connection becoming usable. The finished send would normally add
    // a second, which a released socket must not raise.
    EXPECT_EQ(data_sent, 1) << "a data-sent report after the release";
    test::ReadUpTo(peer.Get(), 64);  // ends: the connection is gone
    srv.listener->SetSilent(true);
    srv.listener->Release();
  }
}

TEST_F(WinSocketTest, StaleMessagesAreDropped) {
  Server srv;
  std::vector<TZorWinSocket*> reported;
  srv.setup = [&](TZorWinSocket* a) {
    a->OnDataReceived() = [&](TZorSocketBase* s, int) {
      reported.push_back(static_cast<TZorWinSocket*>(s));
    };
  };
  StartServer(srv);
  UniqueFd peer1 = ConnectPeer(srv.port);
  ASSERT_TRUE(test::PumpUntil(Loop(), [&] {
    return srv.accepted.size() == 1 && srv.accepted[0]->State() == SocketState::kConnected;
  }));
  TZorWinSocket* a = srv.accepted[0];
  // The window, message code and descriptor together address a socket. They are saved now, because
  // the test sends messages with them after the socket has closed.
  const int fd = a->Handle();
  const uintptr_t wnd = a->Window()->Handle();
  const uint32_t code = a->MessageCode();
  const intptr_t read = MakeSelectReply(FD_READ, 0);
  MessageTarget* other = AllocateWindow(false);
  // Allocation may hand out the window the socket already uses, so a second try is made to get a
  // different one for the wrong-window case.
  if (other == a->Window()) other = AllocateWindow(false);

  // Each of these four calls is wrong in one respect: no descriptor, another code, another window,
  // and a descriptor number with no socket behind it. The first also has its own return value of
  // -1.
  EXPECT_EQ(TZorWinSocket::SocketWndProc(wnd, code, static_cast<uintptr_t>(-1), read), -1);
  TZorWinSocket::SocketWndProc(wnd, code + 1, static_cast<uintptr_t>(fd), read);
  TZorWinSocket::SocketWndProc(other->Handle(), code, static_cast<uintptr_t>(fd), read);
  TZorWinSocket::SocketWndProc(wnd, code, static_cast<uintptr_t>(fd + 100), read);
  EXPECT_TRUE(reported.empty());
  // The same message with everything right must be reported, which proves that the calls before it
  // were dropped for their one difference and not for some shared fault.
  TZorWinSocket::SocketWndProc(wnd, code, static_cast<uintptr_t>(fd), read);  // the right one
  EXPECT_EQ(reported, (std::vector<TZorWinSocket*>{a}));

  // Closed, and its descriptor taken by the next connection.
  UniqueFd peer2 = ConnectPeer(srv.port);  // its descriptor is taken before a's is freed
  a->Close();
  reported.clear();
  TZorWinSocket::SocketWndProc(wnd, code, static_cast<uintptr_t>(fd), read);
  ASSERT_TRUE(test::PumpUntil(Loop(), [&] {
    return srv.accepted.size() == 2 && srv.accepted[1]->State() == SocketState::kConnected;
  }));
  TZorWinSocket* b = srv.accepted[1];
  // The kernel gives out the lowest free descriptor number, so the new connection takes over the
  // closed socket's number. This must hold for the next call to mean anything.
  EXPECT_EQ(b->Handle(), fd);
  // The descriptor now belongs to b, so the number alone would lead to the wrong socket. The old
  // message must be told apart by the rest of its address and reach neither a nor b.
  TZorWinSocket::SocketWndProc(wnd, code, static_cast<uintptr_t>(fd), read);
  EXPECT_TRUE(reported.empty());
}

TEST_F(WinSocketTest, UnknownMessageCodeRaises) {
  TZorWinSocket* s = New();
  EXPECT_EQ(ErrorOf([&] { s->DoMessage(9, 0); }),
            "TZorWinSocket.DoMessage: Unknown message code #9");
}

TEST_F(WinSocketTest, DatagramRoundTrip) {
  Server srv;
  std::string got;
  std::string from;
  StartServer(srv, true);
  // A datagram socket has nothing to accept: Listen itself takes it through to connected, and the
  // listener receives the data.
  EXPECT_EQ(srv.states, (std::vector<SocketState>{SocketState::kBound, SocketState::kListening,
                                                  SocketState::kConnected}));
  // Set on the listener, not through setup, since no accepted socket is made. After a read the
  // peer address is the sender's, and SendStr answers to it without a connection.
  srv.listener->OnDataReceived() = [&](TZorSocketBase* s, int) {
    if (s->ReceiveStr(got) <= 0) return;
    from = s->GetPeerAddr();
    s->SendStr("pong:" + got);
  };
  uint16_t peer_port = 0;
  UniqueFd peer = test::UdpPeer(peer_port);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(srv.port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::sendto(peer.Get(), "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 4);
  ASSERT_TRUE(test::PumpUntil(Loop(), [&] { return !got.empty(); }));
  EXPECT_EQ(got, "ping");
  EXPECT_EQ(from, "127.0.0.1");
  char buf[32];
  ssize_t n = ::recv(peer.Get(), buf, sizeof(buf), 0);
  // "pong:" is five bytes and "ping" four, and one receive returns one whole datagram.
  ASSERT_EQ(n, 9);
  EXPECT_EQ(std::string(buf, 9), "pong:ping");
}

TEST_F(WinSocketTest, AnEmptyDatagramIsTakenAndDoesNotRepeat) {
  Server srv;
  int reports = 0;
  std::vector<std::string> got;
  StartServer(srv, true);
  srv.listener->OnDataReceived() = [&](TZorSocketBase* s, int) {
    ++reports;
    std::string data;
    s->ReceiveStr(data);
    if (!data.empty()) got.push_back(data);
  };
  uint16_t peer_port = 0;
  UniqueFd peer = test::UdpPeer(peer_port);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(srv.port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Sends a datagram with no content. Reading it gives zero bytes, which on a stream would mean
  // the end; here it must be consumed without closing the socket.
  ASSERT_EQ(::sendto(peer.Get(), "", 0, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  // If the empty datagram stayed in the queue, reports would pile up during these 50 ms and break
  // the limit of three checked at the end.
  test::PumpFor(Loop(), 50);
  ASSERT_EQ(::sendto(peer.Get(), "next", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 4);
  ASSERT_TRUE(test::PumpUntil(Loop(), [&] { return !got.empty(); }));
  EXPECT_EQ(got, (std::vector<std::string>{"next"}));
  EXPECT_LE(reports, 3);
}

TEST_F(WinSocketTest, ClientConnectsToALocalListener) {
  Server srv;
  std::string server_got;
  srv.setup = [&](TZorWinSocket* a) {
    a->OnDataReceived() = [&](TZorSocketBase* s, int) {
      std::string part;
      s->ReceiveStr(part);
      server_got += part;
    };
  };
  StartServer(srv);
  TZorWinSocket* c = New();
  std::vector<SocketState> states;
  c->OnChangeState() = [&](TZorSocketBase* s, int st) {
    states.push_back(StateOfCode(st));
    // Sends from within the connected report, the earliest point at which the client learns that
    // the connection stands.
    if (StateOfCode(st) == SocketState::kConnected) s->SendStr("hello");
  };
  c->SetAddr("127.0.0.1");
  c->SetPort(std::to_string(srv.port));
  c->Connect();
  ASSERT_TRUE(test::PumpUntil(Loop(), [&] { return server_got == "hello"; }));
  EXPECT_EQ(states, (std::vector<SocketState>{SocketState::kOpened, SocketState::kConnecting,
                                              SocketState::kConnected}));
  EXPECT_EQ(c->GetPeerPort(), std::to_string(srv.port));
  c->Close();
  ASSERT_TRUE(
      test::PumpUntil(Loop(), [&] { return srv.accepted[0]->State() == SocketState::kClosed; }));
  EXPECT_EQ(states.back(), SocketState::kClosed);
}

TEST_F(WinSocketTest, RefusedConnectAbortsTheClient) {
  uint16_t port = 0;
  { UniqueFd gone = test::ListenPeer(port); }  // a port nobody listens on now
  TZorWinSocket* c = New();
  std::vector<SocketState> states;
  c->OnChangeState() = [&](TZorSocketBase*, int st) { states.push_back(StateOfCode(st)); };
  c->SetAddr("127.0.0.1");
  c->SetPort(std::to_string(port));
  // Called without catching anything: the refusal has to appear as a closed state with an error,
  // not as an exception from Connect. The connected state must not occur in between.
  c->Connect();
  ASSERT_TRUE(test::PumpUntil(Loop(), [&] { return c->State() == SocketState::kClosed; }));
  EXPECT_EQ(states, (std::vector<SocketState>{SocketState::kOpened, SocketState::kConnecting,
                                              SocketState::kClosed}));
  EXPECT_EQ(c->LastError(), kWsaECONNREFUSED);
  EXPECT_EQ(c->GetLastErrorText(), "#10061: Connection refused");
}

// The local end a client binds before it connects, one row per choice: the
// end after Connect (before the connect step runs), the multicast interface
// read back, and the end the listener then sees the bytes come from; or the
// bind's refusal.
TEST_F(WinSocketTest, ClientBindsTheLocalEndItWasGiven) {
  // How the local port is given: left alone, one that was free a moment ago, or the one the row's
  // own listener occupies.
  enum class LocalPort { kUnset, kFree, kInUse };
  struct Row {
    const char* name;
    bool udp;
    const char* local_addr;  // nullptr: not set
    LocalPort local_port;
    bool multicast;
    bool bound;                // bound by Connect itself
    const char* expect_addr;   // the end's address when bound
    const char* multicast_if;  // IP_MULTICAST_IF read back; nullptr: not looked at
    const char* error;         // Connect's refusal; nullptr: none
  };
  const Row rows[] = {
      {"tcp, nothing given: no bind", false, nullptr, LocalPort::kUnset, false, false, nullptr,
       nullptr, nullptr},
      {"tcp, defaults given: no bind", false, "0.0.0.0", LocalPort::kUnset, false, false, nullptr,
       nullptr, nullptr},
      {"tcp, local address", false, "127.0.0.1", LocalPort::kUnset, false, true, "127.0.0.1",
       nullptr, nullptr},
      {"tcp, local port", false, nullptr, LocalPort::kFree, false, true, "0.0.0.0", nullptr,
       nullptr},
      {"tcp, local port in use", false, nullptr, LocalPort::kInUse, false, false, nullptr, nullptr,
       "winsock.bind failed, error #10048"},
      {"udp, nothing given: bound to any", true, nullptr, LocalPort::kUnset, true, true, "0.0.0.0",
       "0.0.0.0", nullptr},
      {"udp, multicast interface", true, "127.0.0.1", LocalPort::kUnset, true, true, "127.0.0.1",
       "127.0.0.1", nullptr},
      {"udp, local address without multicast", true, "127.0.0.1", LocalPort::kFree, false, true,
       "127.0.0.1", "0.0.0.0", nullptr},
      {"udp, local port in use", true, nullptr, LocalPort::kInUse, false, false, nullptr, nullptr,
       "winsock.bind failed, error #10048"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Server srv;
    std::string got_from;  // "addr:port" of the bytes the listener took
    // Shared by both protocols: installed on the accepted socket for TCP and on the listener for
    // UDP.
    auto take = [&got_from](TZorSocketBase* s, int) {
      std::string data;
      if (s->ReceiveStr(data) > 0) got_from = s->GetPeerAddr() + ":" + s->GetPeerPort();
    };
    srv.setup = [&take](TZorWinSocket* a) { a->OnDataReceived() = take; };
    StartServer(srv, row.udp);
    if (row.udp) srv.listener->OnDataReceived() = take;
    uint16_t local_port = 0;
    if (row.local_port == LocalPort::kFree) {
      // Opened only to have the kernel choose a port, and closed at the end of this block so that
      // the client can bind it. The protocol matches the row's, as TCP and UDP ports are separate.
      UniqueFd gone = row.udp ? test::UdpPeer(local_port) : test::ListenPeer(local_port);
    } else if (row.local_port == LocalPort::kInUse) {
      local_port = srv.port;
    }

    TZorWinSocket* c = New();
    c->SetUseUDP(row.udp);
    c->SetMultiCastEnabled(row.multicast);
    c->SetAddr("127.0.0.1");
    c->SetPort(std::to_string(srv.port));
    if (row.local_addr != nullptr) c->SetLocalAddr(row.local_addr);
    if (row.local_port != LocalPort::kUnset) c->SetLocalPort(std::to_string(local_port));
    c->OnChangeState() = [](TZorSocketBase* s, int st) {
      if (StateOfCode(st) == SocketState::kConnected) s->SendStr("hi");
    };
    if (row.error != nullptr) {
      // The bind happens inside Connect and its failure is raised there. The row ends here, since
      // there is no local end to look at.
      EXPECT_EQ(ErrorOf([&] { c->Connect(); }), row.error);
      continue;
    }
    c->Connect();

    sockaddr_in end{};
    socklen_t len = sizeof(end);
    // Asked before the loop turns, so the answer shows only what Connect did itself and not what
    // the kernel assigned while connecting.
    ASSERT_EQ(::getsockname(c->Handle(), reinterpret_cast<sockaddr*>(&end), &len), 0);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &end.sin_addr, text, sizeof(text));
    if (row.bound) {
      EXPECT_STREQ(text, row.expect_addr);
      if (row.local_port == LocalPort::kFree) {
        EXPECT_EQ(ntohs(end.sin_port), local_port);
      } else {
        EXPECT_NE(ntohs(end.sin_port), 0);
      }
    } else {
      // An unbound TCP socket has port 0 until it connects. Any other value would mean that
      // Connect had bound it although the row asked for nothing special.
      EXPECT_EQ(ntohs(end.sin_port), 0) << "bound to " << text;
    }
    if (row.multicast_if != nullptr) {
      in_addr iface{};
      socklen_t iface_len = sizeof(iface);
      ASSERT_EQ(::getsockopt(c->Handle(), IPPROTO_IP, IP_MULTICAST_IF, &iface, &iface_len), 0);
      EXPECT_STREQ(::inet_ntoa(iface), row.multicast_if);
    }

    ASSERT_TRUE(test::PumpUntil(Loop(), [&] { return !got_from.empty(); }));
    const std::string port_part = got_from.substr(got_from.find(':') + 1);
    EXPECT_EQ(got_from.substr(0, got_from.find(':')), "127.0.0.1");
    if (row.bound) {
      // The length is both input and output of getsockname, so it is set again before the second
      // call.
      len = sizeof(end);
      ASSERT_EQ(::getsockname(c->Handle(), reinterpret_cast<sockaddr*>(&end), &len), 0);
      EXPECT_EQ(port_part, std::to_string(ntohs(end.sin_port)));
    }
  }
}

// Many peers at once, each with a keep-alive exchange and a close: every byte
// comes back, and every closed connection leaves the registry.
// A burst of waiting connections is taken a turn of kAcceptsPerReport at a
// time, each turn one report, and the report comes again for the rest and
// for a later arrival.
TEST_F(WinSocketTest, AnAcceptReportTakesTheWaitingConnectionsInTurns) {
  Server srv;
  // Counts calls of the session handler, including one that finds no connection, while accepted
  // counts only the successful ones.
  int asked = 0;
  StartServer(srv);
  // Keeps the handler that StartServer installed, so the replacement can count and then let it do
  // the accepting.
  TZorSocketCodeEvent count = srv.listener->OnSessionAvailable();
  srv.listener->OnSessionAvailable() = [&](TZorSocketBase* l, int code) {
    ++asked;
    count(l, code);
  };
  constexpr size_t kWaiting = kAcceptsPerReport + 8;
  std::vector<UniqueFd> peers;
  // Connected by the kernel before the loop looks: all wait at once.
  for (size_t i = 0; i < kWaiting; ++i) {
    peers.push_back(ConnectPeer(srv.port));
    ASSERT_TRUE(peers.back().Valid());
  }
  ASSERT_TRUE(test::PumpUntil(Loop(), [&] { return !srv.accepted.empty(); }));
  // One report: a full turn, no more.
  EXPECT_EQ(srv.accepted.size(), static_cast<size_t>(kAcceptsPerReport));
  EXPECT_EQ(asked, kAcceptsPerReport);
  ASSERT_TRUE(test::PumpUntil(Loop(), [&] { return srv.accepted.size() == kWaiting; }));
  // The second turn found the queue empty after the rest.
  EXPECT_EQ(asked, static_cast<int>(kWaiting) + 1);
  // Arrives when the queue has been emptied, so it is taken only if the listener has its report
  // switched on again.
  peers.push_back(ConnectPeer(srv.port));
  ASSERT_TRUE(test::PumpUntil(Loop(), [&] { return srv.accepted.size() == kWaiting + 1; }))
      << "the listener went deaf after the turns";
}

TEST_F(WinSocketTest, ManyKeepAliveConnectionsAtOnce) {
  Server srv;
  srv.setup = [](TZorWinSocket* a) {
    a->OnDataReceived() = [](TZorSocketBase* s, int) {
      std::string data;
      if (s->ReceiveStr(data) > 0) s->SendStr(data);
    };
    a->OnChangeState() = [](TZorSocketBase* s, int st) {
      // Each accepted socket frees itself on closing, so the list of accepted sockets is used only
      // for its length afterwards.
      if (StateOfCode(st) == SocketState::kClosed) s->Release();
    };
  };
  StartServer(srv);
  constexpr int kPeers = 16;
  constexpr int kRounds = 20;
  std::atomic<int> ok{0};
  std::atomic<int> done{0};
  std::vector<std::thread> peers;
  for (int p = 0; p < kPeers; ++p) {
    peers.emplace_back([&, p] {
      UniqueFd peer = ConnectPeer(srv.port);
      bool good = peer.Valid();
      for (int r = 0; r < kRounds && good; ++r) {
        // Lengths run from 50 to 249 and each peer has its own letter, so bytes that reached the
        // wrong connection are noticed. Peer 3 in round 5 sends 50 + 26 = 76 times 'D'.
        std::string msg(50 + (p * 7 + r) % 200, static_cast<char>('A' + p));
        good = test::SendAll(peer.Get(), msg) && test::ReadUpTo(peer.Get(), msg.size()) == msg;
      }
      if (good) ++ok;
      // Closes before reporting itself done, so once all peers have reported, every close is
      // already on its way.
      peer.Reset();
      ++done;
    });
  }
  ASSERT_TRUE(test::PumpUntil(
      Loop(), [&] { return done == kPeers; }, 20000));
  for (auto& t : peers) t.join();
  EXPECT_EQ(ok.load(), kPeers);
  EXPECT_EQ(srv.accepted.size(), static_cast<size_t>(kPeers));
  // Only the listener may remain. The closes are still being worked through when the threads end,
  // so the loop has to go on turning.
  EXPECT_TRUE(test::PumpUntil(Loop(), [&] { return RegisteredSocketCount() == 1; }));
}

TEST_F(WinSocketTest, HandlerExceptionAbortsThroughBgException) {
  Server srv;
  int bg = 0;
  srv.setup = [&](TZorWinSocket* a) {
    a->OnDataReceived() = [](TZorSocketBase*, int) { throw EZorSocketError("handler failed"); };
    // The handled flag arrives set to true. Left that way, the exception goes no further and the
    // socket is aborted, which the test sees as the closed state.
    a->OnBgException() = [&](TZorSocketBase*, const std::exception& e, bool& handled) {
      EXPECT_STREQ(e.what(), "handler failed");
      EXPECT_TRUE(handled);
      ++bg;
    };
  };
  StartServer(srv);
  UniqueFd peer = ConnectPeer(srv.port);
  ASSERT_TRUE(test::SendAll(peer.Get(), "boom"));
  ASSERT_TRUE(test::PumpUntil(Loop(), [&] {
    return !srv.accepted.empty() && srv.accepted[0]->State() == SocketState::kClosed;
  }));
  EXPECT_EQ(bg, 1);
}

// Reads a whole file. A file that does not exist gives an empty text, which lets the test treat a
// log that was not created as nothing logged.
std::string FileText(const std::string& path) {
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  return text;
}

// Socket errors go to the "SOCK" log, expected ones only when asked for.
TEST_F(WinSocketTest, CloseErrorsAreLoggedUnlessExpected) {
  // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
  // placeholder characters.
  char dir_template[] = "/tmp/zor_sock_log_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  // The log settings are global to the process, so they are put back at the end of the test; later
  // tests would otherwise write into a removed folder.
  SetLogFolder(dir);
  LogActive = true;
  LogSocketErrors = true;
  const std::string log = LogFileName("SOCK");

  Server srv;
  StartServer(srv);
  const struct {
    bool expected_too;
    int error;
    const char* text;  // empty: nothing logged
  } cases[] = {
      {false, 10053, ""},
      {true, 10053, "Error #10053 in \"FD_CLOSE\": Connection aborted"},
      {false, 10054, "Error #10054 in \"FD_CLOSE\": Connection reset by peer"},
  };
  for (const auto& c : cases) {
    LogExpectedSocketErrors = c.expected_too;
    // Starts every case with no log, so text left by an earlier case cannot satisfy or spoil this
    // one.
    std::remove(log.c_str());
    UniqueFd peer = ConnectPeer(srv.port);
    const size_t index = srv.accepted.size();
    ASSERT_TRUE(test::PumpUntil(Loop(), [&] {
      return srv.accepted.size() > index && srv.accepted[index]->State() == SocketState::kConnected;
    }));
    TZorWinSocket* a = srv.accepted[index];
    // Built while the connection still stands, since the peer's address can no longer be asked for
    // after the close.
    const std::string prefix = a->GetPeerAddr() + ":" + a->GetPeerPort() + " > ";
    // Delivers the close event by hand with the chosen error, which gives exact control over the
    // code. The real peer is still connected at this moment.
    a->DoMessage(SocketEvent::kClose, c.error);
    EXPECT_EQ(a->State(), SocketState::kClosed) << c.error;
    std::string text = FileText(log);
    if (*c.text == 0) {
      EXPECT_EQ(text, "") << c.error;
    } else {
      EXPECT_NE(text.find(prefix + c.text), std::string::npos) << text;
    }
  }
  LogExpectedSocketErrors = false;
  LogSocketErrors = false;
  LogActive = false;
  SetLogFolder("");
  // The folder can be removed only when it is empty, so the log file goes first.
  std::remove(log.c_str());
  ::rmdir(dir.c_str());
}

// Runs a socket's plain messages on its virtual thread, as the connection
// threads of a multithreaded server do.
class SocketJobThread : public TZorThread {
 public:
  // Atomic because it is set by the thread that accepts and emptied by the job that ends the
  // socket on this thread.
  std::atomic<TZorSocketBase*> socket{nullptr};

 protected:
  bool RunJob() override {
    if (auto* m = dynamic_cast<TZorSockMessage*>(CurrentJob())) {
      // After the release job has taken the socket out, remaining messages find null here and are
      // dropped instead of reaching a freed socket.
      if (TZorSocketBase* s = socket.load()) s->DoMessage(m->Code, 0);
      return false;
    }
    return TZorThread::RunJob();
  }
};

// Wraps a function as a job. Kill deletes the object, so it must be created with new and not be
// touched after it has been posted.
class FnJob : public TZorJob {
 public:
  explicit FnJob(std::function<void()> fn) : fn_(std::move(fn)) {}
  bool Run(TZorThread*) override {
    fn_();
    return true;
  }
  void Kill() override { delete this; }

 private:
  std::function<void()> fn_;
};

// Ends a socket and its virtual thread on that thread.
void ReleaseOnItsThread(SocketJobThread* t) {
  TZorThread::PostJob(t, new FnJob([t] {
                        // The exchange takes the pointer out before the socket is freed, so the
                        // release cannot run twice and later messages see no socket.
                        if (TZorSocketBase* s = t->socket.exchange(nullptr)) {
                          s->SetSilent(true);
                          s->Release();
                        }
                      }));
  t->Stop();
}

// Run with one message thread, as specified, and with several: the sockets
// are spread over the threads' windows in turn, and each connection's stream
// still comes back whole and in order.
class WinSocketMultiThreaded : public ::testing::TestWithParam<int> {
 protected:
  // Set before the test body starts the thread pool and the first multithreaded socket, because
  // the value decides how many message threads there are.
  void SetUp() override { MessageThreads = GetParam(); }
  void TearDown() override { MessageThreads = 1; }
};

TEST_P(WinSocketMultiThreaded, EventsRunOnTheSocketsVirtualThreads) {
  ThreadPoolStart();
  {
    TZorHWNDPoolUnit pool;
    // Guards the thread list and the per-loop counts, which are changed from virtual threads while
    // the test's own thread also uses them.
    std::mutex mutex;
    std::vector<SocketJobThread*> threads;
    std::map<MessageLoop*, int> sockets_per_loop;  // under mutex
    std::atomic<int> off_main{0};
    std::atomic<int> on_own_thread{0};

    auto* listener = new TZorWinSocket;
    auto* listener_thread = new SocketJobThread;
    listener_thread->socket = listener;
    threads.push_back(listener_thread);
    listener->SetMultiThreaded(true);
    listener->SetThread(listener_thread);
    listener->SetAddr("127.0.0.1");
    listener->SetPort("0");
    listener->OnSessionAvailable() = [&](TZorSocketBase* l, int) {
      if (!InsideMainThread()) ++off_main;
      auto* a = static_cast<TZorWinSocket*>(l->GetNewSocket());
      if (a == nullptr) return;
      auto* t = new SocketJobThread;
      // The thread must know its socket before the socket is started, or the first message would
      // find null and be dropped.
      t->socket = a;
      {
        std::lock_guard<std::mutex> lock(mutex);
        threads.push_back(t);
      }
      a->SetMultiThreaded(true);
      a->SetThread(t);
      // The flag lives in the lambda and so belongs to one connection. It makes each connection
      // count once for its loop, however many data reports it gets.
      a->OnDataReceived() = [&, t, counted = false](TZorSocketBase* s, int) mutable {
        if (!counted) {
          counted = true;
          auto* w = static_cast<TZorWinSocket*>(s)->Window();
          std::lock_guard<std::mutex> lock(mutex);
          if (w != nullptr) ++sockets_per_loop[&w->Loop()];
        }
        if (InsideThread(t)) ++on_own_thread;
        std::string data;
        if (s->ReceiveStr(data) > 0) s->SendStr(data);
      };
      a->StartNewSocket();
    };
    listener->Listen();
    uint16_t port = PortOf(listener->GetLocalPort());
    EXPECT_TRUE(MessageThreadStarted());
    const std::vector<MessageLoop*> loops = MessageThreadLoops();
    ASSERT_EQ(loops.size(), static_cast<size_t>(GetParam()));
    ASSERT_NE(listener->Window(), nullptr);
    EXPECT_EQ(&listener->Window()->Loop(), loops[0]);

    std::vector<std::thread> peers;
    std::atomic<int> echoed{0};
    constexpr int kPeers = 8;
    for (int i = 0; i < kPeers; ++i) {
      peers.emplace_back([&, i] {
        UniqueFd peer = ConnectPeer(port);
        bool good = peer.Valid();
        for (int r = 0; r < 10 && good; ++r) {
          std::string msg = "ping " + std::to_string(i) + "/" + std::to_string(r);
          good = test::SendAll(peer.Get(), msg) && test::ReadUpTo(peer.Get(), msg.size()) == msg;
        }
        if (good) ++echoed;
      });
    }
    // One peer streams a megabyte through its echo: refused sends and reads
    // are re-enabled from the worker threads.
    std::string big(1024 * 1024, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 % 241);
    std::string big_back;
    {
      UniqueFd peer = ConnectPeer(port);
      // The echo needs both directions at once: if the peer wrote everything before reading, the
      // buffers would fill in both directions and neither side could go on.
      std::thread writer([&] { test::SendAll(peer.Get(), big); });
      big_back = test::ReadUpTo(peer.Get(), big.size());
      writer.join();
    }
    EXPECT_TRUE(big_back == big) << "echoed " << big_back.size() << " bytes";
    for (auto& p : peers) p.join();
    EXPECT_EQ(echoed.load(), kPeers);
    EXPECT_GE(off_main.load(), 1);
    EXPECT_GE(on_own_thread.load(), kPeers);
    {
      // The listener took the first thread's turn and the kPeers + 1
      // connections the turns after it: every thread has its share, give or
      // take one.
      std::lock_guard<std::mutex> lock(mutex);
      // Only accepted sockets count themselves, so the listener is added by hand to the first
      // loop, where it was found above.
      sockets_per_loop[loops[0]] += 1;
      int total = 0;
      for (MessageLoop* loop : loops) {
        const int n = sockets_per_loop[loop];
        total += n;
        // Ten sockets in all. With four threads the lower bound is 10 / 4 = 2 and the upper bound,
        // rounded up, 13 / 4 = 3; with one thread both bounds are 10.
        EXPECT_GE(n, (kPeers + 2) / GetParam()) << "loop " << loop;
        EXPECT_LE(n, (kPeers + 2 + GetParam() - 1) / GetParam()) << "loop " << loop;
      }
      EXPECT_EQ(total, kPeers + 2);
      EXPECT_EQ(sockets_per_loop.size(), loops.size());
    }

    {
      std::lock_guard<std::mutex> lock(mutex);
      for (SocketJobThread* t : threads) ReleaseOnItsThread(t);
    }
    uint64_t end = GetTickCount64() + 5000;
    // Sockets and threads end on their own threads after the jobs are posted, so the test waits up
    // to five seconds for both counts to reach zero before it stops the pool.
    while ((PoolCounts().threads != 0 || RegisteredSocketCount() != 0) && GetTickCount64() < end)
      Sleep(1);
    EXPECT_EQ(PoolCounts().threads, 0u);
    EXPECT_EQ(RegisteredSocketCount(), 0u);
  }
  ThreadPoolStop();
}

// Multithreaded sockets without a virtual thread run their events on their
// message thread. Two listeners on two message threads that accept at once
// each register and close descriptors of any registry stripe from inside
// their events: neither may wait for a stripe the other holds.
TEST(WinSocketMultiThreadedWithoutThreads, ListenersOnTwoMessageThreadsAcceptAtOnce) {
  MessageThreads = 2;
  ThreadPoolStart();
  {
    TZorHWNDPoolUnit pool;
    std::atomic<int> accepted{0};
    TZorWinSocket* listeners[2] = {new TZorWinSocket, new TZorWinSocket};
    uint16_t ports[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
      TZorWinSocket& l = *listeners[i];
      l.SetMultiThreaded(true);
      l.SetAddr("127.0.0.1");
      l.SetPort("0");
      l.OnSessionAvailable() = [&](TZorSocketBase* from, int) {
        auto* a = static_cast<TZorWinSocket*>(from->GetNewSocket());
        if (a == nullptr) return;
        a->SetMultiThreaded(true);
        a->StartNewSocket();
        ++accepted;
        // The socket ends inside the accept event itself. Every connection thus registers and
        // closes a descriptor on the listener's message thread, and with both listeners busy the
        // two threads do so at the same time.
        a->SetSilent(true);
        a->Release();
      };
      l.Listen();
      ports[i] = PortOf(l.GetLocalPort());
    }
    ASSERT_NE(listeners[0]->Window(), nullptr);
    ASSERT_NE(listeners[1]->Window(), nullptr);
    // If both listeners shared one loop, their events could not overlap and the test would prove
    // nothing.
    EXPECT_NE(&listeners[0]->Window()->Loop(), &listeners[1]->Window()->Loop());

    constexpr int kPerListener = 300;
    std::vector<std::thread> peers;
    std::atomic<int> connected{0};
    // Two peer threads serve each listener with 150 connections apiece, which makes 300 per
    // listener and 600 together.
    for (int i = 0; i < 4; ++i) {
      peers.emplace_back([&, i] {
        for (int n = 0; n < kPerListener / 2; ++n) {
          UniqueFd peer = ConnectPeer(ports[i % 2]);
          if (!peer.Valid()) continue;
          ++connected;
          // Waits until the server has closed the connection, so a peer thread has one connection
          // open at a time. A server stuck on a lock would leave these reads waiting.
          test::ReadUpTo(peer.Get(), 1);  // the close
        }
      });
    }
    for (auto& p : peers) p.join();
    // A connect of the loaded loopback may time out now and then; what
    // matters is that every connection made was taken.
    EXPECT_GE(connected.load(), 2 * kPerListener * 9 / 10);
    const uint64_t end = GetTickCount64() + 5000;
    while (accepted.load() < connected.load() && GetTickCount64() < end) Sleep(1);
    // At least as many and not exactly as many: a connect that the peer gave up on may still have
    // been accepted by the listener.
    EXPECT_GE(accepted.load(), connected.load());
    for (TZorWinSocket* l : listeners) l->Release();
  }
  ThreadPoolStop();
  MessageThreads = 1;
}

// Runs the test above with one and with four message threads; the names end in "1MessageThreads"
// and "4MessageThreads".
INSTANTIATE_TEST_SUITE_P(MessageThreads, WinSocketMultiThreaded, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<int>& param) {
                           return std::to_string(param.param) + "MessageThreads";
                         });

}  // namespace
}  // namespace zor
