// Background work never lets an exception escape: the pool and the timer
// service log what they caught under their switches, with the texts the log
// readers look for.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "zor/log/log_files.h"
#include "support/pool_fixture.h"
#include "zor/threads/timers.h"

namespace zor {
namespace {

namespace fs = std::filesystem;
using testing::LambdaJob;
using testing::WaitUntil;
using testing::WatchedThread;

// A file that does not exist or cannot be opened reads as an empty string, so a log that was never
// written compares equal to "".
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class BackgroundLog : public testing::PoolTest {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/zor_threads_log_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    LogModuleStart();
    SetAppFileName((dir_ / "server").string());
    SetLogFolder((dir_ / "LOG").string() + "/");
    SetLogDateFormat("");
    LogActive = true;
    PoolTest::SetUp();
    TimerServiceStart();
  }
  void TearDown() override {
    // The timer service and the pool stop before the log module, while their threads could still
    // log. The switches are cleared because they outlive the fixture.
    TimerServiceStop();
    PoolTest::TearDown();
    LogModuleStop();
    LogThreadExceptions = false;
    LogTimerExceptions = false;
    LogModuleStart();
    fs::remove_all(dir_);
  }
  // Kind("THREAD") reads LOG/server.THREAD.log under the test's own directory.
  std::string Kind(const char* kind) {
    return ReadFile(dir_ / "LOG" / (std::string("server.") + kind + ".log"));
  }
  fs::path dir_;
};

TEST_F(BackgroundLog, RaisingJobIsLoggedAsThreadOnlyWhenSwitchedOn) {
  // Off comes first: both passes share one log file, so an entry from the on pass would break the
  // empty check.
  for (bool on : {false, true}) {
    LogThreadExceptions = on;
    auto* t = new WatchedThread;
    auto gone = t->gone;
    // This job can live on the stack because a job that raises is dropped without Kill, which
    // would delete it. Waiting for gone keeps it in scope until the worker has finished with the
    // thread.
    LambdaJob raising([](TZorThread*) -> bool { throw Exception("job failed"); });
    TZorThread::PostJob(t, &raising);
    ASSERT_TRUE(gone->WaitFor(5000));
    std::string text = Kind("THREAD");
    if (!on) {
      EXPECT_EQ(text, "");
    } else {
      EXPECT_NE(text.find("TZorWorkerThread Work.RunJob"), std::string::npos) << text;
      EXPECT_NE(text.find("job failed"), std::string::npos) << text;
    }
  }
}

TEST_F(BackgroundLog, RaisingTimerEventIsLoggedAsErrorWhenSwitchedOn) {
  LogTimerExceptions = true;
  auto* t = new TZorTimer(true);
  std::atomic<bool> fired{false};
  TZorTimer::Enable(
      t, 50,
      [&] {
        fired = true;
        throw Exception("event failed");
      },
      true, false);
  ASSERT_TRUE(WaitUntil([&] { return fired.load(); }));
  // fired is set before the throw, so the entry may reach the file later and has to be polled for.
  EXPECT_TRUE(WaitUntil([&] { return Kind("ERROR").find("event failed") != std::string::npos; }));
  EXPECT_NE(Kind("ERROR").find("TZorTimer.Event"), std::string::npos);
  TZorTimer::Stop(t);
}

}  // namespace
}  // namespace zor
