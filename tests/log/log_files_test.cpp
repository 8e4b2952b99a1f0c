/*
 * Drives the log module through real files and compares what lands on disk, byte for byte or by
 * pattern. The fixture builds a fresh folder tree, points the module at a pretend program in it
 * and turns logging on; the cases then set the module's global switches, log lines and read the
 * files back. Those switches are shared by the whole process, so the tear-down has to put them
 * back for the next test.
 */
#include "zor/log/log_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "zor/platform/exception.h"

namespace zor {
namespace {

namespace fs = std::filesystem;

// Supplies its own ClassName(), so that the tests can tell a name taken from this method from the
// one logged for a standard exception.
class EZorTestError : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const override { return "EZorTestError"; }
};

// A file that is missing reads as an empty string, so a comparison with expected text fails
// instead of throwing.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test gets a fresh folder holding a pretend program "bin/server.exe" and
// its own temporary folder, so no test writes beside the test binary.
class LogFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zor_log_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "tmp");
    const char* old_tmp = std::getenv("TMPDIR");
    had_tmpdir_ = old_tmp != nullptr;
    // Copied into a string, because the pointer from getenv may no longer be valid once setenv
    // changes the variable.
    if (had_tmpdir_) old_tmpdir_ = old_tmp;
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    // The start comes before the path is set, since it takes the path of the running executable,
    // which the pretend one must replace. LogActive is turned on last, when the paths already lie
    // in the test's folder.
    LogModuleStart();
    SetAppFileName((root_ / "bin" / "server.exe").string());
    LogActive = true;
  }
  void TearDown() override {
    // Stopping writes out lines still buffered, so it must come before the folder is removed. It
    // also clears the date format and the folder names; the switches below are put back by hand,
    // and the module is started again for tests without this fixture.
    LogModuleStop();
    LogBuffered = false;
    LogBufferLimit = 64 * 1024;
    LogThreadId = false;
    LogDaysToKeep = 0;
    ExceptionLogging = true;
    LogModuleStart();
    // A variable that was not set before is removed again, not left behind as an empty one.
    if (had_tmpdir_)
      ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    fs::remove_all(root_);
  }
  fs::path LogDir() const { return root_ / "bin" / "LOG"; }

  fs::path root_;
  bool had_tmpdir_ = false;
  std::string old_tmpdir_;
};

// Covers the narrow, wide, exception and exception_ptr forms. With the switch off not even the log
// folder may appear, neither beside the program nor in the temporary folder.
TEST_F(LogFilesTest, NothingIsWrittenWhileTheMasterSwitchIsOff) {
  LogActive = false;
  Log("line", "ERROR");
  Log(u"line", u"ERROR");
  LogException("X", std::runtime_error("boom"), "ERROR");
  LogException("X", std::make_exception_ptr(std::runtime_error("boom")), "ERROR");
  EXPECT_FALSE(fs::exists(LogDir()));
  EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
}

TEST_F(LogFilesTest, EachKindHasItsOwnFileBesideTheProgram) {
  // Without a date the lines hold only their text and the "\r\n" end, so whole files can be
  // compared exactly.
  SetLogDateFormat("");
  Log("first error", "ERROR");
  Log("a thread line", "THREAD");
  Log("general");
  Log("second error", "ERROR");

  EXPECT_EQ(LogFileName("ERROR"), (LogDir() / "server.exe.ERROR.log").string());
  EXPECT_EQ(LogFileName(""), (LogDir() / "server.exe.log").string());
  EXPECT_EQ(ReadFile(LogDir() / "server.exe.ERROR.log"), "first error\r\nsecond error\r\n");
  EXPECT_EQ(ReadFile(LogDir() / "server.exe.THREAD.log"), "a thread line\r\n");
  EXPECT_EQ(ReadFile(LogDir() / "server.exe.log"), "general\r\n");
}

TEST_F(LogFilesTest, AnEmptyFolderNameLogsIntoTheProgramFolder) {
  SetLogFolderName("");
  SetLogDateFormat("");
  Log("x", "SOCK");
  EXPECT_EQ(ReadFile(root_ / "bin" / "server.exe.SOCK.log"), "x\r\n");
}

TEST_F(LogFilesTest, LinePrefixFollowsDateFormatAndThreadIdSwitch) {
  // The prefix carries the kernel's thread id; the lines are logged from this same thread, so its
  // own id is the expected one.
  const std::string tid = std::to_string(::gettid());
  const std::string date = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}; )";
  struct Case {
    const char* name;
    bool thread_id;
    const char* format;  // nullptr: the default format
    std::string pattern;
  } cases[] = {
      {"default format", false, nullptr, "^" + date + "text\r\n$"},
      {"thread id and default format", true, nullptr, "^" + tid + "#" + date + "text\r\n$"},
      {"thread id without date", true, "", "^" + tid + "#text\r\n$"},
      {"nothing", false, "", "^text\r\n$"},
  };
  // The order of the cases matters: a format once set stays for the following ones, so the two
  // that rely on the default must come before the first that sets one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(LogDir());
    LogThreadId = c.thread_id;
    if (c.format) SetLogDateFormat(c.format);
    Log("text", "INFO");
    EXPECT_TRUE(std::regex_match(ReadFile(LogDir() / "server.exe.INFO.log"), std::regex(c.pattern)))
        << ReadFile(LogDir() / "server.exe.INFO.log");
  }
}

TEST(FormatLogDate, Tokens) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 2;  // March
  t.tm_mday = 5;
  t.tm_wday = 4;  // Thursday
  t.tm_hour = 19;
  t.tm_min = 8;
  t.tm_sec = 9;
  // The last argument of FormatLogDate is the milliseconds: 45 gives "045" for zzz and "45" for z.
  // An am/pm or a/p token turns the hour to the twelve-hour clock, so 19 becomes 7, and quoted
  // text is copied without its quotes instead of being read as tokens.
  struct Case {
    const char* format;
    const char* expected;
  } cases[] = {
      {"yyyy-mm-dd hh:nn:ss.zzz; ", "2026-03-05 19:08:09.045; "},
      {"d/m/yy", "5/3/26"},
      {"hh:mm", "19:08"},  // m right after an hour token is the minute
      {"h:nn am/pm", "7:08 pm"},
      {"h:nn AM/PM", "7:08 PM"},
      {"h a/p", "7 p"},
      {"mmm mmmm ddd dddd", "Mar March Thu Thursday"},
      {"'yyyy' \"hh\" z s", "yyyy hh 45 9"},
      {"[yyyy]", "[2026]"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatLogDate(c.format, t, 45), c.expected) << c.format;
}

TEST_F(LogFilesTest, ExceptionLineNamesClassAndMessage) {
  SetLogDateFormat("");
  LogException("TZorThread.Destroy", EZorTestError("Thread failed"), "ERROR");
  LogException("Job", std::runtime_error("plain"), "ERROR");
  LogException("Ptr", std::make_exception_ptr(EZorTestError("held")), "ERROR");
  // A thrown int carries neither a class name nor a message, so the line says "unknown" and ends
  // after the colon and space.
  LogException("Odd", std::make_exception_ptr(42), "ERROR");
  LogException(u"Wide\u00e9", EZorTestError("w"), u"ERROR");
  EXPECT_EQ(ReadFile(LogDir() / "server.exe.ERROR.log"),
            "TZorThread.Destroy Exception! EZorTestError: Thread failed\r\n"
            "Job Exception! std::runtime_error: plain\r\n"
            "Ptr Exception! EZorTestError: held\r\n"
            "Odd Exception! unknown: \r\n"
            "Wide\xc3\xa9 Exception! EZorTestError: w\r\n");

  // This switch silences only the exception lines; ordinary lines of the same kind are still
  // written.
  ExceptionLogging = false;
  LogException("silent", EZorTestError("x"), "THREAD");
  Log("plain lines still go", "THREAD");
  EXPECT_EQ(ReadFile(LogDir() / "server.exe.THREAD.log"), "plain lines still go\r\n");
}

TEST_F(LogFilesTest, FolderThatCannotBeMadeMovesLoggingToTheTemporaryFolder) {
  SetLogDateFormat("");
  // A regular file under the folder's name makes creating the folder fail even for root, which
  // missing write rights would not.
  std::ofstream(LogDir()) << "a file where the folder should be";
  Log("one", "ERROR");
  Log("two", "ERROR");
  EXPECT_EQ(ReadFile(root_ / "tmp" / "LOG" / "server.exe.ERROR.log"), "one\r\ntwo\r\n");
  EXPECT_EQ(GetLogFolder(), (root_ / "tmp" / "LOG").string() + "/");

  // The switch sticks even once the program folder could be used again.
  fs::remove(LogDir());
  Log("three", "ERROR");
  EXPECT_FALSE(fs::exists(LogDir()));
  EXPECT_EQ(ReadFile(root_ / "tmp" / "LOG" / "server.exe.ERROR.log"), "one\r\ntwo\r\nthree\r\n");
}

TEST_F(LogFilesTest, ProgramInAMissingFolderLogsToTheTemporaryFolder) {
  SetLogDateFormat("");
  SetAppFileName((root_ / "gone" / "srv").string());
  Log("x", "TIMEOUT");
  EXPECT_EQ(ReadFile(root_ / "tmp" / "LOG" / "srv.TIMEOUT.log"), "x\r\n");
}

TEST_F(LogFilesTest, LineIsDroppedWhenNoFolderCanBeUsed) {
  // With both places blocked the calls must return without throwing, and the blocking files must
  // still be there afterwards.
  std::ofstream(LogDir()) << "blocks the log folder";
  std::ofstream(root_ / "tmp" / "LOG") << "blocks the fallback";
  Log("lost", "ERROR");
  LogException("lost", std::runtime_error("x"), "ERROR");
  EXPECT_TRUE(fs::is_regular_file(LogDir()));
  EXPECT_TRUE(fs::is_regular_file(root_ / "tmp" / "LOG"));
}

TEST_F(LogFilesTest, RedirectedFolderIsUsedAsGiven) {
  SetLogDateFormat("");
  fs::path elsewhere = root_ / "elsewhere";
  // The given folder does not exist yet and is created; no "LOG" level is added below it.
  SetLogFolder(elsewhere.string());
  Log("x", "REFUSED");
  EXPECT_EQ(ReadFile(elsewhere / "server.exe.REFUSED.log"), "x\r\n");
  EXPECT_FALSE(fs::exists(LogDir()));
}

// Sets the file's times back by whole days of 86400 seconds. A failed ASSERT leaves only this
// helper: the calling test is marked as failed but runs on.
void SetAgeInDays(const fs::path& path, int days) {
  struct utimbuf times;
  times.actime = times.modtime = ::time(nullptr) - static_cast<time_t>(days) * 86400;
  ASSERT_EQ(::utime(path.c_str(), &times), 0) << path;
}

// With a limit of 5 days, the log files aged 10 days go and the one aged 1 day stays. The ending
// is matched without regard to case, while a .txt file and a folder named like a log stay in spite
// of their age.
TEST_F(LogFilesTest, CreatingALogFileDeletesLogFilesOlderThanDaysToKeep) {
  fs::create_directories(LogDir());
  for (const char* name : {"old.log", "OLD2.LOG", "recent.log", "old.txt", "server.exe.ERROR.log"})
    std::ofstream(LogDir() / name) << "x";
  fs::create_directories(LogDir() / "old_folder.log");
  SetAgeInDays(LogDir() / "old.log", 10);
  SetAgeInDays(LogDir() / "OLD2.LOG", 10);
  SetAgeInDays(LogDir() / "recent.log", 1);
  SetAgeInDays(LogDir() / "old.txt", 10);
  SetAgeInDays(LogDir() / "server.exe.ERROR.log", 10);
  SetAgeInDays(LogDir() / "old_folder.log", 10);
  LogDaysToKeep = 5;

  // Appending to a file that exists deletes nothing.
  Log("appended", "ERROR");
  EXPECT_TRUE(fs::exists(LogDir() / "old.log"));

  // The THREAD file does not exist yet, so this line creates it and so sets off the deletion.
  Log("new file", "THREAD");
  EXPECT_FALSE(fs::exists(LogDir() / "old.log"));
  EXPECT_FALSE(fs::exists(LogDir() / "OLD2.LOG"));
  EXPECT_TRUE(fs::exists(LogDir() / "recent.log"));
  EXPECT_TRUE(fs::exists(LogDir() / "old.txt"));
  EXPECT_TRUE(fs::exists(LogDir() / "old_folder.log"));
  // The appended file was just written, so it is new again.
  EXPECT_TRUE(fs::exists(LogDir() / "server.exe.ERROR.log"));
  EXPECT_TRUE(fs::exists(LogDir() / "server.exe.THREAD.log"));
}

// The limit is 0 here, which means no limit at all: even a file aged 1000 days survives the
// creation of a new log file.
TEST_F(LogFilesTest, NoDaysToKeepDeletesNothing) {
  fs::create_directories(LogDir());
  std::ofstream(LogDir() / "ancient.log") << "x";
  SetAgeInDays(LogDir() / "ancient.log", 1000);
  Log("x", "ERROR");
  EXPECT_TRUE(fs::exists(LogDir() / "ancient.log"));
}

TEST_F(LogFilesTest, BufferedLinesAreWrittenInBatchesInOrder) {
  SetLogDateFormat("");
  LogBuffered = true;
  // High enough that the three short lines stay in memory until the explicit flush.
  LogBufferLimit = 1000;
  Log("e1", "ERROR");
  Log("t1", "THREAD");
  Log("e2", "ERROR");
  EXPECT_FALSE(fs::exists(LogDir() / "server.exe.ERROR.log"));
  LogFlush();
  EXPECT_EQ(ReadFile(LogDir() / "server.exe.ERROR.log"), "e1\r\ne2\r\n");
  EXPECT_EQ(ReadFile(LogDir() / "server.exe.THREAD.log"), "t1\r\n");

  // Passing the limit writes out every buffer.
  LogBufferLimit = 10;
  Log("t2", "THREAD");
  // "t2" and "e3" come to 8 bytes with their line ends, below the limit of 10, so both wait. The
  // next line has 14 characters and passes the limit by itself; the THREAD buffer then goes out
  // too, although that line belongs to ERROR.
  Log("e3", "ERROR");
  EXPECT_EQ(ReadFile(LogDir() / "server.exe.THREAD.log"), "t1\r\n");
  Log("e4-long-enough", "ERROR");
  EXPECT_EQ(ReadFile(LogDir() / "server.exe.THREAD.log"), "t1\r\nt2\r\n");
  EXPECT_EQ(ReadFile(LogDir() / "server.exe.ERROR.log"), "e1\r\ne2\r\ne3\r\ne4-long-enough\r\n");
}

TEST_F(LogFilesTest, UnbufferedLineFollowsLinesStillBuffered) {
  SetLogDateFormat("");
  LogBuffered = true;
  Log("buffered", "ERROR");
  // Turning buffering off writes nothing by itself that this test relies on; the next direct line
  // must find the buffered one ahead of it in the file.
  LogBuffered = false;
  Log("direct", "ERROR");
  EXPECT_EQ(ReadFile(LogDir() / "server.exe.ERROR.log"), "buffered\r\ndirect\r\n");
}

TEST_F(LogFilesTest, ModuleStopWritesOutBuffersAndSwitchesOff) {
  SetLogDateFormat("");
  LogBuffered = true;
  Log("kept", "ERROR");
  // The tear-down stops the module once more, so a second stop must do no harm.
  LogModuleStop();
  EXPECT_FALSE(LogActive);
  EXPECT_EQ(ReadFile(LogDir() / "server.exe.ERROR.log"), "kept\r\n");
  EXPECT_EQ(GetLogFolderName(), "");
  EXPECT_EQ(GetLogDateFormat(), "");
  EXPECT_EQ(GetLogFolder(), "");
}

// The rows sit on the borders of the encoding: U+07FF is the last character of two bytes and
// U+0800 the first of three. Half a surrogate pair becomes U+FFFD, the bytes EF BF BD, and the
// text after it is kept. The zero character is built with an explicit length, since a literal
// would end at it.
TEST(LogUtf8, EncodesWideText) {
  struct Case {
    std::u16string in;
    std::string out;
  } cases[] = {
      {u"", ""},
      {u"plain", "plain"},
      {u"\u00e9", "\xc3\xa9"},
      {u"\u07ff\u0800", "\xdf\xbf\xe0\xa0\x80"},
      {u"\u4e2d\u6587", "\xe4\xb8\xad\xe6\x96\x87"},
      {u"\U0001F600", "\xf0\x9f\x98\x80"},                     // surrogate pair: one character
      {std::u16string(1, u'\xd83d') + u"x", "\xef\xbf\xbdx"},  // lone high surrogate
      {std::u16string(1, u'\xde00'), "\xef\xbf\xbd"},          // lone low surrogate
      {std::u16string(1, u'\0'), std::string(1, '\0')},
  };
  for (const Case& c : cases) EXPECT_EQ(LogUtf8(c.in), c.out) << testing::PrintToString(c.out);
}

TEST_F(LogFilesTest, WideTextAndKindAreWrittenAsUtf8) {
  SetLogDateFormat("");
  Log(u"\u5927\u5bb6\u597d \U0001F600", u"SOCK");
  EXPECT_EQ(ReadFile(LogDir() / "server.exe.SOCK.log"),
            "\xe5\xa4\xa7\xe5\xae\xb6\xe5\xa5\xbd \xf0\x9f\x98\x80\r\n");
}

TEST_F(LogFilesTest, LinesOfManyThreadsNeverInterleave) {
  SetLogDateFormat("hh:nn:ss.zzz ");
  LogThreadId = true;
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        // From here on lines are buffered while earlier ones went straight to the file, so the
        // order must hold across the switch as well.
        if (t == 0 && i == kLines / 2) LogBuffered = true;  // switching while others write
        // Each thread has its own line length, from 40 to 89 x's.
        Log("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                std::string(static_cast<size_t>(40 + t * 7), 'x'),
            "THREAD");
      }
    });
  for (auto& th : threads) th.join();
  // The last lines may still be in the buffer; without the flush the count below could fall short.
  LogFlush();
  std::istringstream in(ReadFile(LogDir() / "server.exe.THREAD.log"));
  // getline removes only "\n", so the pattern must take the "\r". The thread number is a single
  // digit, which limits kThreads to 10.
  const std::regex line_re(R"(\d+#\d{2}:\d{2}:\d{2}\.\d{3} thread (\d) line (\d+) x+\r)");
  std::vector<int> next(kThreads, 0);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, line_re)) << line;
    int t = std::stoi(m[1]);
    // next[t] holds the line number due from thread t, so a lost, doubled or swapped line shows up
    // here. The count afterwards must be 8 * 200 = 1600, which also catches lines missing at the
    // end.
    EXPECT_EQ(std::stoi(m[2]), next[t]++) << "lines of one thread stay in order";
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(LogModule, ProgramPathComesFromTheRunningExecutable) {
  LogModuleStart();
  // The link /proc/self/exe names the running binary, giving an expected path that does not come
  // from the log module itself.
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(GetAppFileName(), exe);
  const fs::path p(exe);
  EXPECT_EQ(LogFileName("ERROR"),
            (p.parent_path() / "LOG" / (p.filename().string() + ".ERROR.log")).string());
}

}  // namespace
}  // namespace zor
