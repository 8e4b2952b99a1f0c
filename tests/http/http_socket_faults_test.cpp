// Every system call the server's sockets make, failed in turn: a keep-alive
// exchange of two requests (a short page, then a 40 000-byte file sent in
// pieces from the file) runs with the Nth call of one kind failing with one
// errno, or coming back short, for N = 1, 2, ... until the exchange passes
// untouched; in each of the three transports. Each run must end with the
// connection either complete and correct or closed after a correct prefix,
// no descriptor or temporary file left behind, and the server still
// answering a fresh client.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "http/support/http_test_server.h"
#include "zor/conn/connection.h"
#include "zor/platform/sys_calls.h"
#include "zor/sockets/socket_threads.h"
#include "zor/threads/thread_pool.h"

namespace zor::test {
namespace {

using sys::Call;

constexpr size_t kFileSize = 40000;
constexpr int64_t kPiece = 16000;
constexpr uint32_t kWaitMs = 3000;

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

std::string Head(size_t length) {
  return "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: " + std::to_string(length) + "\r\n\r\n";
}

int OpenDescriptors() {
  int n = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (dirent* e = ::readdir(dir))
    if (e->d_name[0] != '.') ++n;
  ::closedir(dir);
  return n - 1;  // the listing's own
}

std::vector<std::string> FolderEntries(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return names;
  while (dirent* e = ::readdir(dir))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names.push_back(e->d_name);
  ::closedir(dir);
  return names;
}

// The errno classes each call is failed with; 0 is "comes back short".
std::vector<int> ErrorsOf(Call call) {
  switch (call) {
    case Call::kAccept:
      return {EMFILE, ECONNABORTED, EINTR};
    case Call::kRecv:
      return {ECONNRESET, EINTR};
    case Call::kSend:
    case Call::kSendMsg:
    case Call::kSendFile:
      return {0, EAGAIN, ECONNRESET, EPIPE, EINTR};
    case Call::kShutdown:
      return {ENOTCONN, EINTR};
    case Call::kClose:
      return {EIO, EINTR};
    case Call::kEpollWait:
      return {EINTR};
    case Call::kEpollCtl:
      return {ENOMEM, EINTR};
  }
  return {};
}

// A fault the caller is to get over (retry, wait for room or for a free
// descriptor): the exchange must then complete, not merely end cleanly.
// epoll_ctl never really answers EINTR; it stands for any refusal there.
bool Passing(Call call, int error) {
  if (call == Call::kEpollCtl) return false;
  return error == 0 || error == EAGAIN || error == EINTR || error == EMFILE;
}

std::string ErrorName(int error) { return error == 0 ? "short" : strerrorname_np(error); }

// Folders for the file and for the server's temporary files, made before
// the modules start (TMPDIR is read by them), removed at the end.
struct Folders {
  Folders() {
    char data_name[] = "/tmp/zor_faults_data_XXXXXX";
    char temp_name[] = "/tmp/zor_faults_temp_XXXXXX";
    data = ::mkdtemp(data_name);
    temp = ::mkdtemp(temp_name);
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) old_tmpdir = old;
    had_tmpdir = old != nullptr;
    ::setenv("TMPDIR", temp.c_str(), 1);
    const std::string path = data + "/file.bin";
    const std::string content = Pattern(kFileSize);
    UniqueFd w(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (::write(w.Get(), content.data(), content.size()) != static_cast<ssize_t>(content.size()))
      ADD_FAILURE() << "cannot write " << path;
    file = std::make_shared<const UniqueFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  }
  ~Folders() {
    file.reset();
    ::unlink((data + "/file.bin").c_str());
    ::rmdir(data.c_str());
    for (const std::string& name : FolderEntries(temp)) ::unlink((temp + "/" + name).c_str());
    ::rmdir(temp.c_str());
    if (had_tmpdir)
      ::setenv("TMPDIR", old_tmpdir.c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  std::string data;
  std::string temp;
  std::string old_tmpdir;
  bool had_tmpdir = false;
  std::shared_ptr<const UniqueFd> file;
};

using Param = std::tuple<Transport, Call>;

class HttpSocketFaultsTest : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    if (std::get<0>(GetParam()) == Transport::kBlocking) server.Server().SetBlocking(true);
    auto file = folders.file;
    server.on_data = [file](TZorHttpServer& c) {
      if (!c.Request().Complete) return;
      if (c.Request().FileName == "/small") {
        c.Response().SetContentLength(5);
        c.Write("hello");
        return;
      }
      c.Response().SetContentLength(static_cast<int64_t>(kFileSize));
      c.WriteHeader(true);
      c.WriteFile(file, 0, kPiece);
    };
    server.on_sent = [file](TZorHttpServer& c) {
      const int64_t out = c.Response().ContentOut;
      if (c.Request().FileName != "/file.bin" || out >= static_cast<int64_t>(kFileSize)) return;
      c.WriteFile(file, out, std::min<int64_t>(kPiece, static_cast<int64_t>(kFileSize) - out));
    };
    ASSERT_GT(server.Start(), 0);
    // A first exchange starts whatever the transport starts once (threads,
    // their loops) before the descriptors are counted.
    ASSERT_EQ(Exchange(), "") << "untouched";
    ASSERT_TRUE(Settled());
    baseline_ = OpenDescriptors();
  }

  // Answers "" or what went wrong; a cut connection is wrong unless `may_cut`.
  std::string Exchange(bool may_cut = false) {
    const std::string first = Head(5) + "hello";
    const std::string expected = first + Head(kFileSize) + Pattern(kFileSize);
    std::unique_ptr<RawClient> client = std::make_unique<RawClient>(env.Loop(), server.Port());
    std::string result;
    if (!client->Connected()) {
      result = "no connection";
    } else {
      client->Send("GET /small HTTP/1.1\r\nHost: x\r\n\r\n");
      client->ReadResponses(1, kWaitMs);
      if (!client->PeerClosed() && client->Received() == first) {
        client->Send("GET /file.bin HTTP/1.1\r\nHost: x\r\n\r\n");
        client->ReadResponses(2, kWaitMs);
      }
      const std::string& got = client->Received();
      if (got != expected) {
        if (!client->PeerClosed())
          result = "neither complete nor closed, " + std::to_string(got.size()) + " bytes";
        else if (!may_cut)
          result = "closed after " + std::to_string(got.size()) + " bytes";
        else if (expected.compare(0, got.size(), got) != 0 || got.size() > expected.size())
          result = "closed after wrong bytes";
      }
    }
    sys::UncountedScope own_calls;  // the client's own close
    client.reset();
    return result;
  }

  // Waits until the server has let go of every connection.
  bool Settled() {
    return PumpUntil(
        env.Loop(), [] { return TZorConnection::ServerConnectionCount() == 0; }, kWaitMs);
  }

  Folders folders;
  HttpTestEnv env;
  TestServer server{env, std::get<0>(GetParam()) == Transport::kMultiThreaded};
  int baseline_ = 0;
};

TEST_P(HttpSocketFaultsTest, EachCallFailedInTurnLeavesNothingBehind) {
  const Call call = std::get<1>(GetParam());
  for (int error : ErrorsOf(call)) {
    bool applied = true;
    uint64_t n = 1;
    for (; applied && n < 400; ++n) {
      const std::string row =
          std::string(sys::CallName(call)) + " #" + std::to_string(n) + " " + ErrorName(error);
      sys::Arm({call, n, error});
      const std::string outcome = Exchange(!Passing(call, error));
      const bool settled = Settled();
      // Calls of the teardown count too: disarmed only once the server has
      // closed the connection.
      applied = sys::Disarm();
      EXPECT_EQ(outcome, "") << row;
      EXPECT_TRUE(settled) << row << ": the connection is still open";
      EXPECT_TRUE(PumpUntil(
          env.Loop(), [this] { return OpenDescriptors() <= baseline_; }, kWaitMs))
          << row << ": " << OpenDescriptors() << " descriptors open, " << baseline_ << " before";
      EXPECT_TRUE(FolderEntries(folders.temp).empty()) << row << ": a temporary file is left";
      EXPECT_EQ(Exchange(), "") << row << ": a fresh client after it";
      EXPECT_TRUE(Settled()) << row;
      if (HasFailure()) return;
    }
    EXPECT_FALSE(applied) << sys::CallName(call) << " " << ErrorName(error)
                          << ": still failing a call after 400 exchanges";
    std::printf("%s %s: calls 1 to %llu failed in turn\n", sys::CallName(call),
                ErrorName(error).c_str(), static_cast<unsigned long long>(n - 2));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, HttpSocketFaultsTest,
    ::testing::Combine(
        ::testing::Values(Transport::kMainLoop, Transport::kMultiThreaded, Transport::kBlocking),
        ::testing::Values(Call::kAccept, Call::kRecv, Call::kSend, Call::kSendMsg, Call::kSendFile,
                          Call::kShutdown, Call::kClose, Call::kEpollWait, Call::kEpollCtl)),
    [](const auto& p) {
      std::string name = std::string(TransportName(std::get<0>(p.param))) + "_" +
                         sys::CallName(std::get<1>(p.param));
      std::erase(name, '_');
      return name;
    });

}  // namespace
}  // namespace zor::test
