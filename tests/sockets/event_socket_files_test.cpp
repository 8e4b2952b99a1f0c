// File pieces on the asynchronous socket: sent from the open descriptor, in
// the stream's order, completed after a refusal, never held back at the end,
// and the descriptor given back however the connection ends.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sockets/support/loopback.h"
#include "zor/platform/clock.h"
#include "zor/sockets/event_socket.h"
#include "zor/sockets/message_windows.h"

namespace zor {
namespace {

using test::ConnectPeer;
using test::PortOf;
using test::ReadWithin;

size_t OpenFdCount() {
  size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++n;
    ::closedir(dir);
  }
  return n;
}

std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) % 256);
  return s;
}

// A temporary file holding bytes, opened for reading as a shared descriptor.
struct TempFile {
  explicit TempFile(const std::string& bytes) {
    char name[] = "/tmp/zor_file_piece_XXXXXX";
    UniqueFd w(::mkstemp(name));
    path = name;
    EXPECT_EQ(::write(w.Get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    fd = std::make_shared<const UniqueFd>(::open(name, O_RDONLY | O_CLOEXEC));
  }
  ~TempFile() { ::unlink(path.c_str()); }
  std::string path;
  std::shared_ptr<const UniqueFd> fd;
};

class WinSocketFileTest : public ::testing::Test {
 protected:
  TZorHWNDPoolUnit pool_;
  TZorWinSocket* listener_ = nullptr;
  TZorWinSocket* accepted_ = nullptr;
  uint64_t listener_id_ = 0, accepted_id_ = 0;
  int data_sent_ = 0;
  int64_t data_out_ = 0;
  std::function<void(TZorWinSocket*)> on_data_sent_;

  MessageLoop& Loop() { return pool_.Loop(); }

  // A connected pair: the accepted socket (send buffer of send_buffer bytes)
  // and a blocking peer; returns once the socket reported itself usable.
  UniqueFd Connect(int send_buffer = kDefaultSocketBufferSize) {
    const int saved = SocketSendBufferSize;
    SocketSendBufferSize = send_buffer;
    listener_ = new TZorWinSocket;
    listener_id_ = listener_->SocketId();
    listener_->SetAddr("127.0.0.1");
    listener_->SetPort("0");
    listener_->OnSessionAvailable() = [this](TZorSocketBase* l, int) {
      auto* a = static_cast<TZorWinSocket*>(l->GetNewSocket());
      if (a == nullptr) return;
      accepted_ = a;
      accepted_id_ = a->SocketId();
      a->OnDataOut() = [this](TZorSocketBase*, int64_t n) { data_out_ += n; };
      a->OnDataSent() = [this, a](TZorSocketBase*, int) {
        ++data_sent_;
        if (on_data_sent_) on_data_sent_(a);
      };
      a->StartNewSocket();
    };
    listener_->Listen();
    UniqueFd peer = ConnectPeer(PortOf(listener_->GetLocalPort()));
    SocketSendBufferSize = saved;
    EXPECT_TRUE(test::PumpUntil(Loop(), [&] { return data_sent_ == 1; }));
    return peer;
  }

  // What the peer receives of size bytes, read while the loop runs until the
  // socket has sent and reported them all.
  std::string ReceiveReported(TZorWinSocket* a, int peer, size_t size) {
    std::string received;
    std::thread reader([&] { received = test::ReadUpTo(peer, size); });
    EXPECT_TRUE(test::PumpUntil(
        Loop(), [&] { return a->BufferEmpty() && data_out_ == static_cast<int64_t>(size); },
        20000));
    reader.join();
    return received;
  }

  bool AcceptedAlive() const {
    return accepted_ != nullptr && TZorSocketBase::SocketById(accepted_id_) == accepted_;
  }

  void TearDown() override {
    for (auto [s, id] : {std::pair{accepted_, accepted_id_}, std::pair{listener_, listener_id_}}) {
      if (s == nullptr || TZorSocketBase::SocketById(id) != s) continue;
      s->SetSilent(true);
      s->Release();
    }
    EXPECT_EQ(RegisteredSocketCount(), 0u);
  }
};

// A peer that does not read makes the network refuse part of a piece; the
// rest goes out when it reads, bytes around the piece keep their places, and
// one data-sent report follows the whole.
TEST_F(WinSocketFileTest, APieceRefusedInPartIsCompletedInStreamOrder) {
  UniqueFd peer = Connect(8192);
  const std::string content = Pattern(600000, 1);
  TempFile file(content);
  TZorWinSocket* a = accepted_;
  ASSERT_TRUE(a->CanSendFiles());

  a->SendStr("before|");
  EXPECT_EQ(a->SendFileParts("head|", file.fd, 100, 500000, true), 500005);
  EXPECT_TRUE(a->FilePending()) << "a peer that does not read cannot take 500000 bytes";
  EXPECT_GT(file.fd.use_count(), 1) << "the waiting piece holds the file";
  a->SendStr("|after");
  const std::string expected = "before|head|" + content.substr(100, 500000) + "|after";

  std::string received;
  std::thread reader([&] { received = test::ReadUpTo(peer.Get(), expected.size()); });
  ASSERT_TRUE(test::PumpUntil(
      Loop(), [&] { return data_sent_ == 2 && a->BufferEmpty(); }, 20000));
  reader.join();
  test::PumpFor(Loop(), 30);
  EXPECT_EQ(data_sent_, 2);
  EXPECT_EQ(data_out_, static_cast<int64_t>(expected.size()));
  EXPECT_TRUE(received == expected) << "received " << received.size() << " of " << expected.size();
  EXPECT_FALSE(a->FilePending());
  EXPECT_EQ(file.fd.use_count(), 1) << "a piece that has gone out lets its file go";
}

// A head handed over with its piece while nothing waits goes out ahead of
// the piece, its bytes counted with the piece's: whole, or, when the network
// takes only part of it, the rest still before the piece; bytes handed over
// from the report come after both.
TEST_F(WinSocketFileTest, AHeadWithNothingWaitingLeavesBeforeItsPiece) {
  struct Case {
    const char* name;
    size_t head_size;  // larger than the send buffer: only part is taken
    bool write_in_report;
  };
  const Case cases[] = {
      {"a head the network takes whole", 200, false},
      {"a head larger than the send buffer", 400000, false},
      {"bytes handed over from the report", 200, true},
  };
  const std::string content = Pattern(100000, 6);
  TempFile file(content);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd peer = Connect(8192);
    TZorWinSocket* a = accepted_;
    ASSERT_TRUE(a->BufferEmpty());
    const std::string head = Pattern(c.head_size, 7);
    std::vector<int64_t> reports;
    a->OnDataOut() = [&](TZorSocketBase* s, int64_t n) {
      data_out_ += n;
      reports.push_back(n);
      if (c.write_in_report && reports.size() == 1) s->SendStr("|after");
    };
    data_out_ = 0;
    EXPECT_EQ(a->SendFileParts(head, file.fd, 10, 50000, false),
              static_cast<int>(head.size() + 50000));
    const std::string expected =
        head + content.substr(10, 50000) + (c.write_in_report ? "|after" : "");
    const std::string received = ReceiveReported(a, peer.Get(), expected.size());
    EXPECT_TRUE(received == expected)
        << "received " << received.size() << " of " << expected.size();
    ASSERT_FALSE(reports.empty());
    if (c.head_size < 8192) {
      EXPECT_GT(reports[0], static_cast<int64_t>(head.size()))
          << "the head's bytes are reported with the piece's first ones";
    }
    a->SetSilent(true);
    a->Release();
    listener_->Release();
    accepted_ = listener_ = nullptr;
    data_sent_ = 0;
  }
}

// Bytes and pieces handed over while a piece goes out (from its data-out
// report) come after the rest of that piece.
TEST_F(WinSocketFileTest, WritesFromTheDataOutReportKeepTheStreamsOrder) {
  UniqueFd peer = Connect(8192);
  const std::string content = Pattern(300000, 5);
  TempFile file(content);
  TZorWinSocket* a = accepted_;
  int reports = 0;
  a->OnDataOut() = [&](TZorSocketBase* s, int64_t n) {
    data_out_ += n;
    if (++reports == 1) {
      EXPECT_LT(n, static_cast<int64_t>(content.size())) << "the first send is to be partial";
      s->SendStr("<bytes>");
      s->SendFileParts({}, file.fd, 0, 1000, false);
    }
  };
  a->SendFileParts({}, file.fd, 0, content.size(), true);
  const std::string expected = content + "<bytes>" + content.substr(0, 1000);
  const std::string received = ReceiveReported(a, peer.Get(), expected.size());
  EXPECT_TRUE(received == expected) << "received " << received.size() << " of " << expected.size();
}

// Pieces that promise more are corked; whichever way the response ends,
// the last bytes must reach the peer at once, not after the kernel's 200 ms.
TEST_F(WinSocketFileTest, CorkedPiecesAlwaysReachThePeerAtOnce) {
  struct Case {
    const char* name;
    std::vector<bool> promises;  // one piece per data-sent report; more follows?
  };
  const Case cases[] = {
      {"pieces ending with one that promises nothing", {true, true, false}},
      {"pieces promising more, then the owner stops", {true, true}},
      {"bytes promising nothing after corked pieces", {true, true}},
  };
  const std::string content = Pattern(40000, 2);
  TempFile file(content);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool bytes_last = std::string(c.name).rfind("bytes", 0) == 0;
    UniqueFd peer = Connect();
    size_t next = 0;
    std::string expected;
    on_data_sent_ = [&](TZorWinSocket* a) {
      if (next >= c.promises.size()) {
        if (bytes_last && next++ == c.promises.size()) {
          expected += "tail";
          a->SendParts({}, "tail", nullptr, false);
        }
        return;
      }
      const int64_t at = static_cast<int64_t>(next) * 1000;
      expected += content.substr(static_cast<size_t>(at), 700 + next);
      const bool more = c.promises[next++];
      a->SendFileParts({}, file.fd, at, 700 + next - 1, more);
    };
    on_data_sent_(accepted_);
    const size_t pieces = c.promises.size() + (bytes_last ? 1 : 0);
    ASSERT_TRUE(test::PumpUntil(Loop(), [&] {
      return next >= pieces && accepted_->BufferEmpty() && data_sent_ > static_cast<int>(pieces);
    }));
    test::PumpFor(Loop(), 20);
    EXPECT_FALSE(accepted_->HoldsBackSegment());
    EXPECT_EQ(ReadWithin(peer.Get(), 100, expected.size()), expected);
    on_data_sent_ = nullptr;
    accepted_->SetSilent(true);
    accepted_->Release();
    listener_->Release();
    accepted_ = listener_ = nullptr;
    data_sent_ = 0;
  }
}

// However the connection ends while a piece waits, the socket lets the file
// go: no descriptor is left open once the owner lets it go too.
TEST_F(WinSocketFileTest, AConnectionEndingMidPieceGivesTheFileBack) {
  enum End { kOwnerCloses, kOwnerReleases, kPeerResets };
  const std::string content = Pattern(2000000, 3);
  for (End end : {kOwnerCloses, kOwnerReleases, kPeerResets}) {
    SCOPED_TRACE(end);
    const size_t fds_before = OpenFdCount();
    {
      UniqueFd peer = Connect(8192);
      TempFile file(content);
      ASSERT_EQ(accepted_->SendFileParts({}, file.fd, 0, content.size(), false),
                static_cast<int>(content.size()));
      ASSERT_TRUE(accepted_->FilePending());
      EXPECT_GT(file.fd.use_count(), 1);
      if (end == kOwnerCloses) {
        accepted_->Close();
      } else if (end == kOwnerReleases) {
        accepted_->Release();
        accepted_ = nullptr;
      } else {
        linger lg{1, 0};
        ::setsockopt(peer.Get(), SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
        peer.Reset();
        ASSERT_TRUE(
            test::PumpUntil(Loop(), [&] { return accepted_->State() == SocketState::kClosed; }));
      }
      EXPECT_EQ(file.fd.use_count(), 1) << "the socket still holds the file";
      if (accepted_ != nullptr) accepted_->Release();
      listener_->Release();
      accepted_ = listener_ = nullptr;
      data_sent_ = 0;
    }
    test::PumpFor(Loop(), 10);
    EXPECT_EQ(OpenFdCount(), fds_before);
  }
}

// A file cut short after its piece was queued cannot give the peer what was
// announced: the connection ends instead of waiting for bytes that never come.
TEST_F(WinSocketFileTest, AFileEndingBeforeItsPieceEndsTheConnection) {
  UniqueFd peer = Connect(8192);
  const std::string content = Pattern(300000, 4);
  TempFile file(content);
  accepted_->SendFileParts({}, file.fd, 0, content.size(), false);
  ASSERT_TRUE(accepted_->FilePending());
  ASSERT_EQ(::truncate(file.path.c_str(), 20480), 0);
  std::string received;
  std::thread reader([&] { received = test::ReadUpTo(peer.Get(), content.size()); });
  ASSERT_TRUE(test::PumpUntil(Loop(), [&] { return accepted_->State() == SocketState::kClosed; }));
  reader.join();
  EXPECT_LT(received.size(), content.size());
  // What the kernel had taken before the cut is sent from the file's pages,
  // so only the bytes before the cut are sure to be the file's.
  const size_t kept = std::min<size_t>(received.size(), 20480);
  EXPECT_TRUE(received.substr(0, kept) == content.substr(0, kept));
  EXPECT_EQ(file.fd.use_count(), 1);
}

}  // namespace
}  // namespace zor
