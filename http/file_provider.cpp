#include "zor/http/file_provider.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <new>
#include <vector>

#include "zor/http/http_server.h"
#include "zor/http/mime_types.h"
#include "zor/http/open_file_cache.h"
#include "zor/platform/exact_cast.h"
#include "zor/platform/fd.h"
#include "zor/platform/thread_spare.h"

namespace zor {

namespace {

// O_NONBLOCK keeps open() from hanging on a FIFO someone left in the folder;
// regular files ignore it.
UniqueFd OpenRegularFile(const std::string& path, struct stat* info) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return fd;
  if (::fstat(fd.Get(), info) != 0 || !S_ISREG(info->st_mode)) fd.Reset();
  return fd;
}

}  // namespace

std::string DataFolderOf(std::string_view program_path) {
  const size_t slash = program_path.rfind('/');
  std::string folder(program_path.substr(0, slash == std::string_view::npos ? 0 : slash + 1));
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  return folder + "/data";
}

std::string DataFolder() {
  std::vector<char> buffer(4096);
  for (;;) {
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return std::string();
    if (static_cast<size_t>(length) < buffer.size())
      return DataFolderOf(std::string_view(buffer.data(), static_cast<size_t>(length)));
    buffer.resize(buffer.size() * 2);
  }
}

namespace {

// Expands path onto result, which holds an expanded path without its final
// "/" (or nothing): ".." cuts the result back to its last "/", "." and empty
// segments go, every other segment is appended after a "/".
void ExpandOnto(std::string& result, std::string_view path) {
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(pos, end - pos);
    if (segment == "..") {
      const size_t last = result.rfind('/');
      if (last != std::string::npos) result.resize(last);
    } else if (!segment.empty() && segment != ".") {
      result += '/';
      result += segment;
    }
    pos = end + 1;
  }
  if (result.empty() || (!path.empty() && path.back() == '/')) result += '/';
}

// The joined path of MapToDataFolder, kept unless a long path made it large.
using SpareJoinedPath = ThreadSpare<std::string, 4096, struct SpareJoinedPathTag>;

// The data folder is already in expanded form ("/" and names, no final "/"),
// as ExpandPath leaves it: then expanding folder + path expands the path
// onto the folder. Remembers the last folder seen on this thread.
bool IsExpandedFolder(std::string_view folder) {
  thread_local std::string known;
  if (!known.empty() && folder == known) return true;
  if (folder.empty() || folder.back() == '/' || ExpandPath(folder) != folder) return false;
  known.assign(folder);
  return true;
}

}  // namespace

std::string ExpandPath(std::string_view path) {
  // Built in place. The result is never longer than the path and a leading
  // and a trailing "/", so it is allocated once.
  std::string result;
  result.reserve(path.size() + 2);
  ExpandOnto(result, path);
  return result;
}

bool MapToDataFolderInto(std::string_view path, std::string_view data_folder, std::string& full) {
  full.clear();
  if (data_folder.empty() || path.find('\0') != std::string_view::npos) return false;
  if (!path.empty() && path[0] == '/' && path.find('\\') == std::string_view::npos &&
      IsExpandedFolder(data_folder)) {
    // The usual request path: the folder's part of the joined path would
    // expand to itself, so only the path is expanded, onto a copy of it.
    full.reserve(data_folder.size() + path.size() + 2);
    full.assign(data_folder);
    ExpandOnto(full, path);
  } else {
    // The joined path is only read by the expansion: one buffer per thread
    // serves every request.
    std::string joined;
    SpareJoinedPath::Take(joined);
    joined.assign(data_folder);
    joined += path;
    std::replace(joined.begin() + static_cast<std::ptrdiff_t>(data_folder.size()), joined.end(),
                 '\\', '/');
    full.reserve(joined.size() + 2);
    ExpandOnto(full, joined);
    SpareJoinedPath::Give(joined);
  }
  if (full.size() <= data_folder.size() || full.compare(0, data_folder.size(), data_folder) != 0 ||
      full[data_folder.size()] != '/') {
    full.clear();
    return false;
  }
  return true;
}

std::string MapToDataFolder(std::string_view path, std::string_view data_folder) {
  std::string full;
  MapToDataFolderInto(path, data_folder, full);
  return full;
}

bool FileIsReadable(const std::string& path) {
  struct stat info;
  return OpenRegularFile(path, &info).Valid();
}

int64_t GetFileSize(const std::string& path) {
  struct stat info;
  if (!OpenRegularFile(path, &info)) return -1;
  return static_cast<int64_t>(info.st_size);
}

std::string ReadFileChunk(const std::string& path, int64_t size, int64_t offset) {
  struct stat info;
  UniqueFd fd = OpenRegularFile(path, &info);
  if (!fd) return std::string();
  if (offset < 0) offset = 0;
  const int64_t available = static_cast<int64_t>(info.st_size) - offset;
  if (available <= 0) return std::string();
  const int64_t wanted = size < 0 ? available : std::min(size, available);
  std::string bytes(static_cast<size_t>(wanted), '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::pread(fd.Get(), bytes.data() + done, bytes.size() - done,
                                static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // the file shrank under us: hand over what was there
    done += static_cast<size_t>(got);
  }
  bytes.resize(done);
  return bytes;
}

int64_t FileCursor::Open(const std::string& path, bool first_piece_follows) {
  CachedFile found = OpenFileCache::OfThisThread().Open(path);
  if (!found.file) return -1;
  fd_ = std::move(found.file);
  open_checked_ = first_piece_follows;
  return found.size;
}

std::shared_ptr<const UniqueFd> FileCursor::Check(const std::string& path, int64_t content_length) {
  if (open_checked_ && fd_) {
    // The look of the open, made in this same dispatch with nothing in
    // between, is this piece's look: its size is the announced one.
    open_checked_ = false;
    return fd_;
  }
  open_checked_ = false;
  // One look at the path: the file kept for it while that shows the same
  // file, else the one the path names now (as a reopen would find it).
  CachedFile now = OpenFileCache::OfThisThread().Open(path);
  fd_ = std::move(now.file);
  if (!fd_ || now.size != content_length) return nullptr;
  return fd_;
}

std::string FileCursor::Read(const std::string& path, int64_t content_length, int64_t size,
                             int64_t offset, bool* size_differs) {
  const std::shared_ptr<const UniqueFd> file = Check(path, content_length);
  if (!file) {
    *size_differs = true;
    return std::string();
  }
  // A recycled piece already has the room: resizing it within its length
  // neither allocates nor clears, and the read overwrites what it covers.
  std::string bytes = std::move(spare_);
  spare_ = std::string();
  bytes.resize(static_cast<size_t>(size));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::pread(file->Get(), bytes.data() + done, bytes.size() - done,
                                static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  bytes.resize(done);
  return bytes;
}

FilePiece NextFilePiece(const std::string& path, int64_t content_length, int64_t content_out,
                        FileCursor* cursor) {
  FilePiece piece;
  if (content_length <= content_out) return piece;
  const int64_t size = std::min(kFilePieceSize, content_length - content_out);
  if (cursor != nullptr) {
    bool size_differs = false;
    piece.bytes = cursor->Read(path, content_length, size, content_out, &size_differs);
    if (size_differs) {
      piece.action = FilePiece::kDisconnect;
      return piece;
    }
  } else {
    if (GetFileSize(path) != content_length) {
      piece.action = FilePiece::kDisconnect;
      return piece;
    }
    piece.bytes = ReadFileChunk(path, size, content_out);
  }
  // The file can still shrink between the size check and the read. An empty
  // piece would send nothing, so no data-sent event would ever come to end the
  // transfer; and a short one only delays the same verdict by one event.
  if (static_cast<int64_t>(piece.bytes.size()) != size) {
    piece.bytes.clear();
    piece.action = FilePiece::kDisconnect;
    return piece;
  }
  piece.action = FilePiece::kWrite;
  return piece;
}

namespace {

// Every piece after the span's gets its own look at the path before it
// joins; the first that shows another file (or none, or another size) stays
// out. Kept out of line: most spans are a single piece.
[[gnu::noinline]] void JoinFurtherPieces(const std::string& path, int64_t content_length,
                                         FileCursor& cursor, FileSpan& span) {
  while (span.offset + span.length < content_length) {
    if (cursor.Check(path, content_length) != span.file) break;
    span.length += std::min(kFilePieceSize, content_length - span.offset - span.length);
  }
}

}  // namespace

FileSpan NextFileSpan(const std::string& path, int64_t content_length, int64_t content_out,
                      FileCursor& cursor, int64_t join_rest) {
  FileSpan span;
  if (content_length <= content_out) return span;
  span.file = cursor.Check(path, content_length);
  if (!span.file) {
    span.action = FilePiece::kDisconnect;
    return span;
  }
  span.action = FilePiece::kWrite;
  span.offset = content_out;
  span.length = std::min(kFilePieceSize, content_length - content_out);
  if (span.length < content_length - content_out && content_length - content_out <= join_rest)
    JoinFurtherPieces(path, content_length, cursor, span);
  return span;
}

TZorFileProvider::TZorFileProvider(TZorComponent* owner) : TZorDataProvider(owner) {
  SetCheckOrder(kFileProviderCheckOrder);
  OnCheckRequest = ZorMethod<&TZorFileProvider::FileCheckRequest>(this);
  OnDataReceived = ZorMethod<&TZorFileProvider::FileDataReceived>(this);
  OnDataSent = ZorMethod<&TZorFileProvider::FileDataReceived>(this);
}

namespace {

// The storage of the OpenFile objects a thread frees, kept for the ones it
// makes next: one is made and freed with every file request. Bounded, and
// freed with the thread; an object freed on another thread than the one
// that made it joins that thread's blocks.
//
// Under the address sanitizer nothing is kept, so that a use of a freed
// record is still caught.
#if defined(__SANITIZE_ADDRESS__)
#define ZOR_KEEP_OPEN_FILE_BLOCKS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZOR_KEEP_OPEN_FILE_BLOCKS 0
#endif
#endif
#ifndef ZOR_KEEP_OPEN_FILE_BLOCKS
#define ZOR_KEEP_OPEN_FILE_BLOCKS 1
#endif
struct SpareOpenFileBlocks {
  static constexpr size_t kKept = ZOR_KEEP_OPEN_FILE_BLOCKS ? 16 : 0;
  void* blocks[kKept > 0 ? kKept : 1] = {};
  size_t count = 0;
  // Up once the thread's blocks are gone (thread end): an object freed after
  // that, by another thread-end destructor, goes back to the heap.
  bool closed = false;

  ~SpareOpenFileBlocks() {
    for (size_t i = 0; i < count; ++i) ::operator delete(blocks[i]);
    count = 0;
    closed = true;
  }
  static SpareOpenFileBlocks& Mine() {
    thread_local SpareOpenFileBlocks spares;
    return spares;
  }
};

// The open file of a response being served, as a named object of its request,
// with what every piece needs of the request besides the path (read from the
// request's "fname" for every piece): its announced size (fixed when the
// request was accepted) and the server as the HTTP server it is.
struct OpenFile : TZorInfoObject {
  FileCursor cursor;
  int64_t content_length = 0;
  TZorHttpServer* http = nullptr;

  static void* operator new(size_t size) {
    SpareOpenFileBlocks& spares = SpareOpenFileBlocks::Mine();
    if (size == sizeof(OpenFile) && spares.count > 0 && !spares.closed)
      return spares.blocks[--spares.count];
    return ::operator new(size);
  }
  static void operator delete(void* block, size_t size) {
    SpareOpenFileBlocks& spares = SpareOpenFileBlocks::Mine();
    if (size == sizeof(OpenFile) && spares.count < SpareOpenFileBlocks::kKept && !spares.closed) {
      spares.blocks[spares.count++] = block;
      return;
    }
    ::operator delete(block);
  }
};

// The full path of a request, mapped into storage kept per thread (the
// request's "fname" copies it).
using SpareMappedPath = ThreadSpare<std::string, 4096, struct SpareMappedPathTag>;

class MappedPath {
 public:
  MappedPath() { SpareMappedPath::Take(path); }
  ~MappedPath() { SpareMappedPath::Give(path); }
  MappedPath(const MappedPath&) = delete;
  MappedPath& operator=(const MappedPath&) = delete;
  std::string path;
};

const std::string kNoPath;

}  // namespace

void TZorFileProvider::FileCheckRequest(TZorConnection* Sender) {
  // Every Sender is a per-connection copy of the provider's server.
  TZorDataServer& server = *static_cast<TZorDataServer*>(Sender);
  MappedPath mapped;
  const std::string& path = mapped.path;
  if (!MapToDataFolderInto(server.Request().FileName, folder_, mapped.path)) return;
  // One look tells whether the file can be read and its size. A complete
  // request gets its first piece in this same dispatch, with nothing in
  // between: that look is the piece's check, and the head waits to leave
  // with the piece's bytes in one send. A request whose body is still on its
  // way has its head sent now, and its first piece looks at the path again.
  const bool piece_follows = server.Request().Complete;
  FileCursor cursor;
  const int64_t size = cursor.Open(path, piece_follows);
  if (size < 0) return;
  server.Accept();
  TZorInfo& info = server.Request().Info();
  info.SetText("fname", path);
  server.Response().SetHeaderUpper("CONTENT-TYPE", ContentTypeOf(path));
  server.Response().SetContentLength(size);
  if (size > 0) {  // an empty file's head completes the response: no piece follows
    auto made = std::make_unique<OpenFile>();
    made->cursor = std::move(cursor);
    made->content_length = size;  // what the field says, without reading it back
    made->http = ExactFirstCast<TZorHttpServer>(&server);
    info.SetObj("fcursor", std::move(made));
  }
  server.WriteHeader(size == 0 || !piece_follows);
}

void TZorFileProvider::FileDataReceived(TZorConnection* Sender) {
  TZorDataServer& server = *static_cast<TZorDataServer*>(Sender);
  // Every byte the head announced handed over (the data-sent event of the
  // last piece, or a head that went out alone): nothing left to send.
  if (server.Response().Sent) return;
  TZorInfo& info = server.Request().Info();
  auto* open_file = static_cast<OpenFile*>(info.Obj("fcursor"));
  if (!server.Request().Complete) {
    // The first piece comes in a later dispatch: it looks at the path itself.
    if (open_file != nullptr) open_file->cursor.ForgetOpenCheck();
    return;
  }
  TZorServerResponse& response = server.Response();
  // The file stays open with the request between its pieces; the request's
  // Info owns it, so it is let go with the request.
  if (open_file == nullptr) {
    auto made = std::make_unique<OpenFile>();
    open_file = made.get();
    open_file->content_length = response.ContentLength();
    open_file->http = ExactFirstCast<TZorHttpServer>(&server);
    info.SetObj("fcursor", std::move(made));
  }
  // Without a "fname" no file is named: the empty path fails the check.
  const std::string* named = info.TextRef("fname");
  const std::string& path = named != nullptr ? *named : kNoPath;
  // Where the connection's socket sends from files, the piece is handed on
  // as a span of the open file: its bytes never pass through here.
  TZorHttpServer* http = open_file->http;
  if (http != nullptr && http->WritesFiles()) {
    // What the socket sends at once may cover the rest of a small file (of
    // more than one piece: the socket is asked only then). A larger file
    // keeps a piece per event to its end.
    const int64_t rest = open_file->content_length - response.ContentOut;
    const int64_t join = rest > kFilePieceSize && open_file->content_length <= kJoinedFileRest &&
                                 http->WritesFilesAtOnce()
                             ? kJoinedFileRest
                             : 0;
    FileSpan span =
        NextFileSpan(path, open_file->content_length, response.ContentOut, open_file->cursor, join);
    if (span.action == FilePiece::kDisconnect)
      server.Disconnect();
    else if (span.action == FilePiece::kWrite)
      http->WriteFile(span.file, span.offset, span.length);
    return;
  }
  FilePiece piece =
      NextFilePiece(path, open_file->content_length, response.ContentOut, &open_file->cursor);
  if (piece.action == FilePiece::kDisconnect)
    server.Disconnect();
  else if (piece.action == FilePiece::kWrite)
    server.WriteEx(piece.bytes);
  open_file->cursor.Recycle(std::move(piece.bytes));
}

}  // namespace zor
