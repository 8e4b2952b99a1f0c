#include "zor/http/open_file_cache.h"

#include <errno.h>
#include <fcntl.h>

#include <algorithm>

namespace zor {

namespace {

// O_NONBLOCK keeps open() from hanging on a FIFO someone left in the folder;
// regular files ignore it. *err: why nothing was opened.
UniqueFd OpenRegular(const std::string& path, struct stat* info, int* err) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  *err = fd ? 0 : errno;
  if (fd && (::fstat(fd.Get(), info) != 0 || !S_ISREG(info->st_mode))) {
    *err = EISDIR;
    fd.Reset();
  }
  return fd;
}

}  // namespace

OpenFileCache::OpenFileCache(size_t capacity) : capacity_(capacity) { entries_.reserve(capacity_); }

OpenFileCache& OpenFileCache::OfThisThread() {
  thread_local OpenFileCache cache;
  return cache;
}

OpenFileCache::Identity OpenFileCache::IdentityOf(const struct stat& info) {
  Identity id;
  id.device = static_cast<uint64_t>(info.st_dev);
  id.inode = static_cast<uint64_t>(info.st_ino);
  id.size = static_cast<int64_t>(info.st_size);
  id.mtime_s = static_cast<int64_t>(info.st_mtim.tv_sec);
  id.mtime_ns = static_cast<int64_t>(info.st_mtim.tv_nsec);
  id.ctime_s = static_cast<int64_t>(info.st_ctim.tv_sec);
  id.ctime_ns = static_cast<int64_t>(info.st_ctim.tv_nsec);
  id.mode = static_cast<uint32_t>(info.st_mode);
  id.uid = static_cast<uint32_t>(info.st_uid);
  id.gid = static_cast<uint32_t>(info.st_gid);
  return id;
}

OpenFileCache::Entry* OpenFileCache::Find(const std::string& path) {
  for (Entry& entry : entries_)
    if (entry.path == path) return &entry;
  return nullptr;
}

CachedFile OpenFileCache::Answer(Entry& entry) {
  CachedFile answer;
  answer.file = entry.file;
  answer.size = entry.identity.size;
  answer.device = entry.identity.device;
  answer.inode = entry.identity.inode;
  return answer;
}

CachedFile OpenFileCache::Open(const std::string& path) {
  Entry* entry = Find(path);
  if (entry == nullptr) return OpenAnew(path, nullptr);
  struct stat now;
  if (::stat(path.c_str(), &now) != 0 || !S_ISREG(now.st_mode)) {
    // Gone, out of reach, or no longer a file: refused as an open would be.
    entries_.erase(entries_.begin() + (entry - entries_.data()));
    return CachedFile();
  }
  if (IdentityOf(now) != entry->identity) return OpenAnew(path, entry);
  entry->used = ++uses_;
  return Answer(*entry);
}

CachedFile OpenFileCache::OpenAnew(const std::string& path, Entry* entry) {
  struct stat info;
  int err = 0;
  ++opens_;
  UniqueFd fd = OpenRegular(path, &info, &err);
  if (!fd && (err == EMFILE || err == ENFILE) && !entries_.empty()) {
    // The kept files may be what fills the descriptor table: let them go
    // (those in use stay open with their pieces) and try once more.
    entries_.clear();
    entry = nullptr;
    fd = OpenRegular(path, &info, &err);
  }
  if (!fd) {
    if (entry != nullptr) entries_.erase(entries_.begin() + (entry - entries_.data()));
    return CachedFile();
  }
  if (capacity_ == 0) {
    Entry passing{path, std::make_shared<const UniqueFd>(std::move(fd)), IdentityOf(info), 0};
    return Answer(passing);
  }
  if (entry == nullptr) {
    if (entries_.size() < capacity_) {
      entry = &entries_.emplace_back();
      entry->path = path;
    } else {
      entry = &*std::min_element(entries_.begin(), entries_.end(),
                                 [](const Entry& a, const Entry& b) { return a.used < b.used; });
      entry->path = path;
    }
  }
  entry->file = std::make_shared<const UniqueFd>(std::move(fd));
  entry->identity = IdentityOf(info);
  entry->used = ++uses_;
  return Answer(*entry);
}

}  // namespace zor
