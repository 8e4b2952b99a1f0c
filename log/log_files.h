// Log files: one text file per kind of report ("ERROR", "THREAD", "SOCK", ...)
// in the folder "LOG" beside the program, falling back to the temporary folder
// when that folder cannot be made.
//
// Any thread may log. Nothing here ever throws to its caller: a line that
// cannot be written is lost without a report.
//
// Cost when off: every call first tests LogActive (one relaxed load and one
// branch) before it formats anything. Framework callers additionally test the
// switch of their own module before building the text:
//
//   if (LogExceptions) LogException("TZorThread.Destroy", e, "ERROR");
//
// The boolean and numeric settings are atomics so that tests and programs may
// switch them from any thread; the text settings go through the Set.../Get...
// functions, which take the log lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <exception>
#include <string>
#include <string_view>

namespace zor {

// Master switch. While off, Log and LogException return at once.
inline std::atomic<bool> LogActive{false};
// While off, LogException does nothing (Log still writes).
inline std::atomic<bool> ExceptionLogging{true};
// Prefix every line with the calling thread's id in decimal and "#".
inline std::atomic<bool> LogThreadId{false};
// When positive: creating a log file first deletes every "*.log" file in the
// log folder last modified more than this many days ago.
inline std::atomic<int32_t> LogDaysToKeep{0};
// Collect lines in memory per file and write them in batches: when the total
// passes LogBufferLimit, on LogFlush and at module stop.
inline std::atomic<bool> LogBuffered{false};
inline std::atomic<size_t> LogBufferLimit{64 * 1024};

// The module switches that framework callers test before they log. All off.
inline std::atomic<bool> LogExceptions{false};        // kind "ERROR"
inline std::atomic<bool> LogThreadExceptions{false};  // kind "THREAD"
inline std::atomic<bool> LogPluginExceptions{false};  // kind "PLUGIN"
inline std::atomic<bool> LogEventExceptions{false};   // kind "EVENT"
inline std::atomic<bool> LogRefused{false};           // kind "REFUSED"
inline std::atomic<bool> LogSocketErrors{false};      // kind "SOCK"
inline std::atomic<bool> LogTimeouts{false};          // kind "TIMEOUT"
inline std::atomic<bool> LogTimerExceptions{false};   // kind "ERROR" (timer destructor)
inline std::atomic<bool> LogInfo{false};              // kind "INFO"

// Text settings. Any thread.
// Name of the log folder beside the program (default "LOG"; empty: the
// program's own folder).
void SetLogFolderName(std::string name);
std::string GetLogFolderName();
// Date and time prefix of each line (default "yyyy-mm-dd hh:nn:ss.zzz; ";
// empty: no date). Tokens: yyyy yy, m mm mmm mmmm (month; minutes right
// after an hour token), d dd ddd dddd, h hh, n nn, s ss, z zzz, am/pm, a/p,
// and literal text in '...' or "...". Other characters are copied.
void SetLogDateFormat(std::string format);
std::string GetLogDateFormat();
// Full path of the running program; taken from /proc/self/exe at module
// start. The log file names are made from its file name part.
void SetAppFileName(std::string path);
std::string GetAppFileName();
// The log folder in use (with a trailing "/"), computed at the first write
// when empty. Setting it puts the logs in that folder instead of beside the
// program; setting it empty makes the next write compute it again.
void SetLogFolder(std::string folder);
std::string GetLogFolder();

// The file a kind is written to: log folder + program file name + "." + kind
// + ".log" (no kind: program file name + ".log"). Computes the folder name
// (without creating it) when not yet known.
std::string LogFileName(std::string_view kind);

namespace log_detail {
void Write(std::string_view text, std::string_view kind) noexcept;
void Write(std::u16string_view text, std::u16string_view kind) noexcept;
void WriteException(std::string_view text, const std::exception& e, std::string_view kind) noexcept;
void WriteException(std::u16string_view text, const std::exception& e,
                    std::u16string_view kind) noexcept;
void WriteException(std::string_view text, const std::exception_ptr& e,
                    std::string_view kind) noexcept;
}  // namespace log_detail

// Writes one line, prefix + text + CR LF, to the file of that kind; an empty
// kind writes to the program's general log file. 8-bit text is written as
// it is; wide text (and a wide kind) is encoded as UTF-8.
inline void Log(std::string_view text, std::string_view kind = {}) noexcept {
  if (!LogActive.load(std::memory_order_relaxed)) return;
  log_detail::Write(text, kind);
}
inline void Log(std::u16string_view text, std::u16string_view kind = {}) noexcept {
  if (!LogActive.load(std::memory_order_relaxed)) return;
  log_detail::Write(text, kind);
}

// Logs text + " Exception! " + the exception's class name + ": " + its
// message, when ExceptionLogging is on. The class name is ClassName() for
// the system's exceptions and the C++ type name for others.
inline void LogException(std::string_view text, const std::exception& e,
                         std::string_view kind = {}) noexcept {
  if (!LogActive.load(std::memory_order_relaxed)) return;
  log_detail::WriteException(text, e, kind);
}
inline void LogException(std::u16string_view text, const std::exception& e,
                         std::u16string_view kind = {}) noexcept {
  if (!LogActive.load(std::memory_order_relaxed)) return;
  log_detail::WriteException(text, e, kind);
}
// For catch (...) sites: LogException("X.Destroy", std::current_exception(),
// "ERROR"). An exception that is no std::exception is named "unknown".
inline void LogException(std::string_view text, const std::exception_ptr& e,
                         std::string_view kind = {}) noexcept {
  if (!LogActive.load(std::memory_order_relaxed)) return;
  log_detail::WriteException(text, e, kind);
}

// Writes out every buffered line now (buffered mode). Any thread.
void LogFlush() noexcept;

// Module start: puts the text settings back to their defaults (folder name
// "LOG", the default date format, AppFileName from /proc/self/exe, folder not
// yet computed). Runs by itself when the program starts; tests call it again
// to start from the defaults.
void LogModuleStart() noexcept;
// Module stop: switches LogActive off, writes out and drops all buffers, and
// clears the folder name, the computed folder and the date format. Runs by
// itself when the program ends.
void LogModuleStop() noexcept;

// Formats a local time with a date format as described at SetLogDateFormat.
std::string FormatLogDate(std::string_view format, const std::tm& time, int millis);

// Encodes wide text as UTF-8. A surrogate pair becomes one 4-byte sequence;
// a lone surrogate becomes U+FFFD, so that the file stays valid UTF-8.
std::string LogUtf8(std::u16string_view text);

}  // namespace zor
