// The open files of one thread, kept across requests by their full path, so
// that a file asked for again costs one look at its path instead of an open,
// a look and a close.
//
// Every Open still looks at the file by its full path (one stat): the file
// kept is handed out only while that look shows the same file as when it
// was opened (device, inode, size, modification and change time, mode and
// owner). A file replaced, moved away, deleted or resized is therefore seen
// exactly as by an open of the path: a file under the path now is opened
// anew, none is refused. A change of mode, owner or access list (each moves
// the change time) reopens the file, so a file that has become unreadable for
// this process is refused as an open would refuse it.
//
// At most Capacity() files are kept; the one used longest ago goes first.
// A descriptor handed out is shared: a piece of a response that holds it
// keeps it open after the cache has let it go.
//
// Threads: own thread only. OfThisThread() is the cache of the calling
// thread, freed with it; other instances (tests) belong to their creator.
// Errors: nothing raises; what cannot be opened is an empty answer.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zor/platform/fd.h"

namespace zor {

// What the cache hands out for a path: the open regular file it names now,
// with that file's size and identity; no file (size -1) when the path names
// none that can be opened for reading.
struct CachedFile {
  std::shared_ptr<const UniqueFd> file;
  int64_t size = -1;
  uint64_t device = 0;
  uint64_t inode = 0;
};

class OpenFileCache {
 public:
  // Files kept per thread by default: descriptors held by no request count
  // against the process's limit, once per thread that serves files.
  static constexpr size_t kDefaultCapacity = 16;

  explicit OpenFileCache(size_t capacity = kDefaultCapacity);
  OpenFileCache(const OpenFileCache&) = delete;
  OpenFileCache& operator=(const OpenFileCache&) = delete;

  // The calling thread's cache.
  static OpenFileCache& OfThisThread();

  // The open regular file the path names now (see above). A path whose look
  // fails, or names no regular file, drops what was kept for it.
  CachedFile Open(const std::string& path);

  // Lets every kept file go (their descriptors close once no piece holds them).
  void Clear() { entries_.clear(); }

  size_t Capacity() const { return capacity_; }
  size_t Size() const { return entries_.size(); }
  // Files opened so far (kept or not): what a test counts to tell a file
  // handed out again from one opened anew.
  uint64_t Opens() const { return opens_; }

 private:
  // What a look at the path shows of the file, compared whole.
  struct Identity {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t mtime_s = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_s = 0;
    int64_t ctime_ns = 0;
    uint32_t mode = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    bool operator==(const Identity&) const = default;
  };
  static Identity IdentityOf(const struct stat& info);

  struct Entry {
    std::string path;
    std::shared_ptr<const UniqueFd> file;
    Identity identity;
    uint64_t used = 0;  // the use count when it was last handed out
  };

  Entry* Find(const std::string& path);
  // Opens the path and keeps the file, in place of what entry held or of the
  // entry used longest ago when the cache is full.
  CachedFile OpenAnew(const std::string& path, Entry* entry);
  static CachedFile Answer(Entry& entry);

  size_t capacity_;
  uint64_t uses_ = 0;
  uint64_t opens_ = 0;
  std::vector<Entry> entries_;
};

}  // namespace zor
