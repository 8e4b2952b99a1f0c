/*
 * Turns a text into a prefixed line and appends it to the file of its kind, at once or by way of
 * buffers in memory. log_detail::Write copies the text settings under the lock, builds the line
 * with the lock released, and hands it to WriteLine, which takes the lock again and either buffers
 * the line or writes it. FlushLocked is the way out of the buffers, reached when the limit is
 * passed, when buffering was switched off, on LogFlush and at module stop. All of them share the
 * one LogState, so the helpers that touch it expect the lock to be held. The static LogModule
 * object at the end sets the defaults at program start and writes out the rest at program end.
 */
#include "zor/log/log_files.h"

#include <cxxabi.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "zor/platform/ascii_text.h"
#include "zor/platform/exception.h"
#include "zor/platform/fd.h"
#include "zor/platform/sync.h"

namespace zor {
namespace {

constexpr const char* kDefaultFolderName = "LOG";
constexpr const char* kDefaultDateFormat = "yyyy-mm-dd hh:nn:ss.zzz; ";

// Declared ahead of its definition because the LogState constructor calls it.
std::string ReadSelfExe();

struct LogState {
  // A program that logs from a static constructor still gets its own name.
  LogState() : app_file_name(ReadSelfExe()) {}

  // Serialises every write and guards every field below.
  TZorCritSec lock;
  std::string folder_name = kDefaultFolderName;
  std::string date_format = kDefaultDateFormat;
  std::string app_file_name;
  std::string folder;  // computed log folder, with a trailing "/"
  // Buffered mode: (file name part, bytes not yet written), in first-use order.
  std::vector<std::pair<std::string, std::string>> buffers;
  // Sum of the line sizes held in buffers; FlushLocked sets it back to zero whenever it empties
  // them.
  size_t buffered_total = 0;
};

// Never destroyed: a thread may still log while static objects go away at
// program end, and the lock must outlive every such call.
LogState& State() {
  // A local static is made on first use, exactly once even when threads race, so it is ready for
  // static constructors that run before those of this file.
  static LogState* state = new LogState();
  return *state;
}

std::string ReadSelfExe() {
  std::string path(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  // readlink adds no terminating zero and cuts a long path silently, so a result that fills all
  // 4096 bytes may be incomplete and goes to the fallback.
  if (n > 0 && static_cast<size_t>(n) < path.size()) {
    path.resize(static_cast<size_t>(n));
    return path;
  }
  // Without /proc: the command name, made absolute from the working folder.
  std::string name = program_invocation_name ? program_invocation_name : "zor";
  if (!name.empty() && name[0] == '/') return name;
  std::string cwd(4096, '\0');
  // Even without a working folder the result starts with "/", so FolderOf still finds a folder in
  // it.
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return "/" + name;
  // getcwd ends its text with a zero byte; the string is cut there before the name is appended.
  cwd.resize(cwd.find('\0'));
  return cwd + "/" + name;
}

// An empty path becomes "/", so callers for whom empty has a meaning must test for it first.
std::string WithSlash(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

std::string FilePartOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Keeps the slash: "/opt/app/zor" gives "/opt/app/". A path without a slash gives an empty text,
// which ComputedFolder answers with the temporary folder.
std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string TempFolder() {
  const char* tmp = std::getenv("TMPDIR");
  return WithSlash(tmp && *tmp ? tmp : "/tmp");
}

bool IsFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakeFolder(const std::string& path) {
  if (IsFolder(path)) return true;
  // Makes one level only, so the parent must exist. The second look covers a folder that someone
  // else made between the first look and mkdir, which then fails although the folder is there.
  return ::mkdir(path.c_str(), 0755) == 0 || IsFolder(path);
}

// Caller holds the lock.
std::string ComputedFolder(LogState& s) {
  // Empty means not yet computed. A folder already known is kept, so a new folder name or program
  // path moves the logs only after the folder was emptied, for example by SetLogFolder with an
  // empty text.
  if (s.folder.empty()) {
    s.folder =
        WithSlash(FolderOf(s.app_file_name).empty() ? TempFolder() : FolderOf(s.app_file_name));
    // With the program "/opt/app/zor" and the name "LOG", the folder goes from "/opt/app/" to
    // "/opt/app/LOG/".
    if (!s.folder_name.empty()) s.folder = WithSlash(s.folder + s.folder_name);
  }
  return s.folder;
}

// Caller holds the lock. A folder that cannot be made moves logging to the
// temporary folder for good.
const std::string& EnsureFolder(LogState& s) {
  ComputedFolder(s);
  // Tested at each direct write and each flush, so a log folder removed while the program runs is
  // made again.
  if (!MakeFolder(s.folder)) {
    s.folder = TempFolder();
    if (!s.folder_name.empty()) s.folder = WithSlash(s.folder + s.folder_name);
    // The result is not needed here: if this folder cannot be made either, the open in WriteToFile
    // fails and the line is dropped.
    MakeFolder(s.folder);
  }
  return s.folder;
}

bool EndsWithLog(const char* name) {
  const std::string_view text(name);
  return text.size() >= 4 && EqualsNoCase(text.substr(text.size() - 4), ".log");
}

// Goes by the ending of the name alone, so old logs of other programs in the same folder are
// deleted too.
void DeleteOldFiles(const std::string& folder, int32_t days) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  // With days = 7 the limit lies 604800 seconds back; a file modified exactly at the limit is
  // kept.
  const time_t limit = ::time(nullptr) - static_cast<time_t>(days) * 86400;
  const int dir_fd = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    if (!EndsWithLog(entry->d_name)) continue;
    struct stat st;
    // A link is judged by its own time, and unlinkat below removes the link, not the file it
    // points to. Both calls resolve the name against the open folder, whose descriptor belongs to
    // dir and goes with closedir.
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;
    if (st.st_mtime < limit) ::unlinkat(dir_fd, entry->d_name, 0);
  }
  ::closedir(dir);
}

// write may take fewer bytes than asked, so the loop goes on from where it stopped; a signal
// before the first byte (EINTR) just repeats the call. On any other error the part already written
// stays in the file.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Caller holds the lock. Appends to an existing file; only when there is none
// are old files cleared away and the file created. Links are not followed, so
// a planted link in a shared temporary folder cannot redirect the log.
void WriteToFile(const std::string& folder, const std::string& part, const std::string& bytes) {
  const std::string path = folder + part;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    int32_t days = LogDaysToKeep.load(std::memory_order_relaxed);
    if (days > 0) DeleteOldFiles(folder, days);
    // Without O_EXCL, a file that another process created since the first open is simply appended
    // to. The mode 0644 is still reduced by the process's umask.
    fd.Reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) return;
  }
  WriteAll(fd.Get(), bytes.data(), bytes.size());
}

// Caller holds the lock.
void FlushLocked(LogState& s) {
  // Leaves before EnsureFolder, so a flush with nothing to write creates no folder.
  if (s.buffers.empty()) {
    s.buffered_total = 0;
    return;
  }
  // The buffers leave the state before the first write: should something throw on the way, the
  // state is already empty and consistent, and no line is written a second time by a later flush.
  auto buffers = std::move(s.buffers);
  s.buffers.clear();
  s.buffered_total = 0;
  const std::string folder = EnsureFolder(s);
  for (auto& [part, bytes] : buffers) {
    WriteToFile(folder, part, bytes);
    // Frees each buffer's memory as soon as it is written, rather than holding all of them until
    // the loop ends.
    std::string().swap(bytes);
  }
}

void WriteLine(const std::string& part, std::string line) {
  LogState& s = State();
  std::lock_guard<TZorCritSec> guard(s.lock);
  if (LogBuffered.load(std::memory_order_relaxed)) {
    auto it = s.buffers.begin();
    while (it != s.buffers.end() && it->first != part) ++it;
    if (it == s.buffers.end()) {
      s.buffers.emplace_back(part, std::string());
      // emplace_back may move the vector's storage, so the iterator is taken anew.
      it = s.buffers.end() - 1;
    }
    it->second += line;
    s.buffered_total += line.size();
    // Tested after the line was added, and only a total above the limit flushes: with 65536, a
    // total of exactly 65536 stays in memory and the next line writes everything out, itself
    // included.
    if (s.buffered_total > LogBufferLimit.load(std::memory_order_relaxed)) FlushLocked(s);
    return;
  }
  // Lines still buffered from before buffering was switched off go first, so
  // that each file keeps the order in which its lines were logged.
  if (!s.buffers.empty()) FlushLocked(s);
  const std::string folder = EnsureFolder(s);
  WriteToFile(folder, part, line);
}

const char* const kMonthShort[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kMonthLong[] = {"January",   "February", "March",    "April",
                                  "May",       "June",     "July",     "August",
                                  "September", "October",  "November", "December"};
// Indexed by tm_wday, where 0 is Sunday; the month tables go by tm_mon, where 0 is January.
const char* const kDayShort[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kDayLong[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                "Thursday", "Friday", "Saturday"};

// Pads with zeros up to width but never cuts: 5 with width 2 gives "05", 123 gives "123".
void AppendNumber(std::string& out, long value, int width) {
  std::string digits = std::to_string(value);
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

// Month and day names of a time that did not come from the C library stay in
// their tables.
size_t Wrap(int value, int count) { return static_cast<size_t>(((value % count) + count) % count); }

// Counts the same letter regardless of case, so "Mmm" is one run of three.
size_t RunLength(std::string_view f, size_t at) {
  size_t n = 1;
  while (at + n < f.size() && EqualsNoCase(f[at + n], f[at])) ++n;
  return n;
}

}  // namespace

std::string FormatLogDate(std::string_view f, const std::tm& t, int millis) {
  std::string out;
  // Looked for in the whole format beforehand, because the hour usually stands before the marker
  // that makes it a twelve-hour one.
  const bool twelve_hour = [&] {
    for (size_t i = 0; i < f.size(); ++i)
      if (StartsWithNoCase(f.substr(i), "am/pm") || StartsWithNoCase(f.substr(i), "a/p"))
        return true;
    return false;
  }();
  // The last letter run seen, in lower case. Separators leave it alone, so in "hh:mm" the "mm"
  // still follows an hour and means minutes, while in "yyyy-mm" it means the month.
  char last_letter = 0;
  size_t i = 0;
  while (i < f.size()) {
    const char c = f[i];
    const char lower = static_cast<char>(c | 0x20);
    if (c == '\'' || c == '"') {
      size_t end = f.find(c, i + 1);
      // A quote that is never closed takes the rest of the format as literal text.
      if (end == std::string_view::npos) end = f.size();
      out.append(f.substr(i + 1, end - i - 1));
      i = end + 1;
      continue;
    }
    if (lower == 'a' && StartsWithNoCase(f.substr(i), "am/pm")) {
      const bool pm = t.tm_hour >= 12;
      const bool upper = c == 'A';
      out += pm ? (upper ? "PM" : "pm") : (upper ? "AM" : "am");
      i += 5;
      continue;
    }
    if (lower == 'a' && StartsWithNoCase(f.substr(i), "a/p")) {
      const bool pm = t.tm_hour >= 12;
      out += pm ? (c == 'A' ? 'P' : 'p') : (c == 'A' ? 'A' : 'a');
      i += 3;
      continue;
    }
    // Copies whatever is no ASCII letter, bytes of UTF-8 sequences included; from here on c is a
    // letter, so lower is its true lower case.
    if (c < 'A' || (c > 'Z' && c < 'a') || c > 'z') {
      out += c;
      ++i;
      continue;
    }
    const size_t n = RunLength(f, i);
    switch (lower) {
      case 'y':
        if (n <= 2)
          AppendNumber(out, (t.tm_year + 1900) % 100, 2);
        else
          AppendNumber(out, t.tm_year + 1900, 4);
        break;
      case 'm':
        if (last_letter == 'h' && n <= 2)
          AppendNumber(out, t.tm_min, static_cast<int>(n));
        else if (n <= 2)
          AppendNumber(out, t.tm_mon + 1, static_cast<int>(n));
        else
          out += n == 3 ? kMonthShort[Wrap(t.tm_mon, 12)] : kMonthLong[Wrap(t.tm_mon, 12)];
        break;
      case 'd':
        if (n <= 2)
          AppendNumber(out, t.tm_mday, static_cast<int>(n));
        else
          out += n == 3 ? kDayShort[Wrap(t.tm_wday, 7)] : kDayLong[Wrap(t.tm_wday, 7)];
        break;
      case 'h': {
        int hour = t.tm_hour;
        // Hours 0 and 12 both show as 12, and 13 shows as 1.
        if (twelve_hour) hour = hour % 12 == 0 ? 12 : hour % 12;
        AppendNumber(out, hour, n >= 2 ? 2 : 1);
        break;
      }
      case 'n':
        AppendNumber(out, t.tm_min, n >= 2 ? 2 : 1);
        break;
      case 's':
        AppendNumber(out, t.tm_sec, n >= 2 ? 2 : 1);
        break;
      case 'z':
        // 7 milliseconds give "007" for "zzz" but "7" for "z" or "zz".
        AppendNumber(out, millis, n >= 3 ? 3 : 1);
        break;
      default:
        // A letter without a meaning is copied with its whole run, so the "T" in "ddThh" comes out
        // as it is.
        out.append(f.substr(i, n));
        break;
    }
    last_letter = lower;
    i += n;
  }
  return out;
}

std::string LogUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDFFF) {
      if (c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
        // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
        // extra step of i skips the second half.
        c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
        ++i;
      } else {
        c = 0xFFFD;
      }
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      // The lead byte takes the top four bits and each following byte six: U+20AC becomes E2 82
      // AC.
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

namespace {

// "/opt/app/zor" with the kind "ERROR" gives "zor.ERROR.log", and with no kind "zor.log".
std::string FilePartFor(const std::string& app_file_name, std::string_view kind) {
  std::string part = FilePartOf(app_file_name);
  if (!kind.empty()) {
    part += '.';
    part += kind;
  }
  part += ".log";
  return part;
}

std::string LinePrefix(const std::string& date_format) {
  std::string prefix;
  if (LogThreadId.load(std::memory_order_relaxed)) {
    prefix = std::to_string(::gettid());
    prefix += '#';
  }
  if (!date_format.empty()) {
    using namespace std::chrono;
    // Seconds and milliseconds come from one reading of the clock; two readings could pair the
    // milliseconds of one second with the next.
    const auto now = system_clock::now();
    const time_t secs = system_clock::to_time_t(now);
    const int millis =
        static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm local{};
    ::localtime_r(&secs, &local);
    prefix += FormatLogDate(date_format, local, millis);
  }
  return prefix;
}

std::string ClassNameOf(const std::exception& e) {
  if (auto* own = dynamic_cast<const Exception*>(&e)) return own->ClassName();
  const char* mangled = typeid(e).name();
  int status = 0;
  // __cxa_demangle returns memory from malloc, hence std::free as the deleter; when it fails, the
  // mangled name is logged instead.
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

std::string MessageOf(const std::exception& e) {
  if (auto* own = dynamic_cast<const Exception*>(&e)) return own->Message();
  return e.what();
}

}  // namespace

namespace log_detail {

void Write(std::string_view text, std::string_view kind) noexcept {
  try {
    LogState& s = State();
    std::string date_format, app_file_name;
    {
      // Held only for the copies, so formatting the line keeps no other thread waiting; WriteLine
      // locks for itself.
      std::lock_guard<TZorCritSec> guard(s.lock);
      date_format = s.date_format;
      app_file_name = s.app_file_name;
    }
    std::string line = LinePrefix(date_format);
    line += text;
    line += "\r\n";
    WriteLine(FilePartFor(app_file_name, kind), std::move(line));
  } catch (...) {
    // Logging never raises; the line is lost.
  }
}

void Write(std::u16string_view text, std::u16string_view kind) noexcept {
  try {
    // The encoding allocates and may throw before the inner Write is entered, so this function
    // needs its own catch.
    Write(LogUtf8(text), LogUtf8(kind));
  } catch (...) {
  }
}

void WriteException(std::string_view text, const std::exception& e,
                    std::string_view kind) noexcept {
  if (!ExceptionLogging.load(std::memory_order_relaxed)) return;
  try {
    std::string line(text);
    line += " Exception! ";
    line += ClassNameOf(e);
    line += ": ";
    line += MessageOf(e);
    Write(line, kind);
  } catch (...) {
  }
}

void WriteException(std::u16string_view text, const std::exception& e,
                    std::u16string_view kind) noexcept {
  try {
    WriteException(LogUtf8(text), e, LogUtf8(kind));
  } catch (...) {
  }
}

void WriteException(std::string_view text, const std::exception_ptr& e,
                    std::string_view kind) noexcept {
  if (!ExceptionLogging.load(std::memory_order_relaxed)) return;
  try {
    // Throwing it again is the only way to see what the pointer holds. A null pointer must not be
    // rethrown; it falls through to the "unknown" line, as does an exception of another type.
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& x) {
    WriteException(text, x, kind);
    return;
  } catch (...) {
  }
  try {
    std::string line(text);
    line += " Exception! unknown: ";
    Write(line, kind);
  } catch (...) {
  }
}

}  // namespace log_detail

void SetLogFolderName(std::string name) {
  LogState& s = State();
  std::lock_guard<TZorCritSec> guard(s.lock);
  s.folder_name = std::move(name);
}

std::string GetLogFolderName() {
  LogState& s = State();
  std::lock_guard<TZorCritSec> guard(s.lock);
  return s.folder_name;
}

void SetLogDateFormat(std::string format) {
  LogState& s = State();
  std::lock_guard<TZorCritSec> guard(s.lock);
  s.date_format = std::move(format);
}

std::string GetLogDateFormat() {
  LogState& s = State();
  std::lock_guard<TZorCritSec> guard(s.lock);
  return s.date_format;
}

void SetAppFileName(std::string path) {
  LogState& s = State();
  std::lock_guard<TZorCritSec> guard(s.lock);
  // File names are built anew for each line, so the next line already goes to the new name, while
  // a folder computed earlier stays.
  s.app_file_name = std::move(path);
}

std::string GetAppFileName() {
  LogState& s = State();
  std::lock_guard<TZorCritSec> guard(s.lock);
  return s.app_file_name;
}

void SetLogFolder(std::string folder) {
  LogState& s = State();
  std::lock_guard<TZorCritSec> guard(s.lock);
  // An empty text must stay empty to mean "compute again"; WithSlash would turn it into "/".
  s.folder = folder.empty() ? std::string() : WithSlash(std::move(folder));
}

std::string GetLogFolder() {
  LogState& s = State();
  std::lock_guard<TZorCritSec> guard(s.lock);
  return s.folder;
}

std::string LogFileName(std::string_view kind) {
  LogState& s = State();
  std::lock_guard<TZorCritSec> guard(s.lock);
  // Uses ComputedFolder rather than EnsureFolder, so asking for a name touches no disk; a later
  // write may still move to the temporary folder if this one cannot be made.
  return ComputedFolder(s) + FilePartFor(s.app_file_name, kind);
}

void LogFlush() noexcept {
  try {
    LogState& s = State();
    std::lock_guard<TZorCritSec> guard(s.lock);
    FlushLocked(s);
  } catch (...) {
  }
}

void LogModuleStart() noexcept {
  try {
    std::string exe = ReadSelfExe();
    LogState& s = State();
    std::lock_guard<TZorCritSec> guard(s.lock);
    s.folder_name = kDefaultFolderName;
    s.date_format = kDefaultDateFormat;
    s.app_file_name = std::move(exe);
    // Dropped so that the next use computes it from the values just set. Buffered lines are left
    // as they are.
    s.folder.clear();
  } catch (...) {
  }
}

void LogModuleStop() noexcept {
  // Switched off first, so that new calls return at once while the rest is written out.
  LogActive = false;
  try {
    LogState& s = State();
    std::lock_guard<TZorCritSec> guard(s.lock);
    // Must come before the clearing below, since the flush still needs the folder and its name.
    FlushLocked(s);
    s.folder_name.clear();
    s.folder.clear();
    s.date_format.clear();
  } catch (...) {
  }
}

namespace {

// Module start when the program starts, module stop (writing out what is
// still buffered) when it ends.
struct LogModule {
  // Text settings made by a static constructor that ran earlier are replaced by the defaults here.
  LogModule() { LogModuleStart(); }
  ~LogModule() { LogModuleStop(); }
} log_module;

}  // namespace

}  // namespace zor
