// The static file provider: a data provider that answers a request whose
// path names a readable regular file inside its data folder with that file,
// piece by piece; and its file side: where a data folder is, how a request
// path maps into it, and the file operations that serve it.
//
// TZorFileProvider is placed on an HTTP server like any provider (SetServer)
// and owned by its owner. Its settings are set before the server listens and
// read by the connections' threads afterwards. The requests it takes run on
// the thread of their connection; the file of a response is owned by its
// request (closed with it).
//
// The free functions: any thread; no state. Each file operation opens the
// file, does its work and closes it again, so a file may be replaced while
// it is being served. A FileCursor is used by one thread at a time (that of
// its request's events), and looks at files through that thread's
// OpenFileCache.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "zor/datasrv/data_server.h"
#include "zor/platform/fd.h"

namespace zor {

// The folder "data" beside the program file (taken from /proc/self/exe),
// without a trailing "/". Empty when the program's path cannot be read.
std::string DataFolder();

// The folder "data" beside the given program file path.
std::string DataFolderOf(std::string_view program_path);

// Lexical full-path expansion of an absolute path: collapses repeated "/",
// resolves "." and ".." (".." at the root stays at the root) without looking
// at the file system, and keeps a trailing "/".
std::string ExpandPath(std::string_view path);

// The full file path for a request path, or empty when it leads outside
// data_folder. "\" counts as "/"; the containment test is case-sensitive, as
// the file system is, and needs a "/" right after data_folder, so neither the
// folder itself nor a sibling such as "dataX" is inside. A path holding a NUL
// byte is refused: the system calls would see only its beginning.
std::string MapToDataFolder(std::string_view path, std::string_view data_folder);
// The same into full (its storage reused): false, and full empty, when the
// path leads outside data_folder.
bool MapToDataFolderInto(std::string_view path, std::string_view data_folder, std::string& full);

// The path names a regular file that can be opened for reading. A folder,
// a device or a pipe cannot.
bool FileIsReadable(const std::string& path);

// The size of the regular file, or -1 when it cannot be opened as one.
int64_t GetFileSize(const std::string& path);

// Up to size bytes of the file from offset (a negative offset counts as 0; a
// negative size means up to the end); fewer when the file ends first; empty
// when it cannot be opened or the offset cannot be reached.
std::string ReadFileChunk(const std::string& path, int64_t size, int64_t offset);

// The largest piece of a file written in one event: a piece is read only when
// the previous one has gone out, so a large file never fills the send buffers.
inline constexpr int64_t kFilePieceSize = 16000;

// What the file provider does on one event of a file's response, given the
// announced size (content_length) and the body bytes handed over so far.
struct FilePiece {
  enum Action { kNothing, kWrite, kDisconnect };
  Action action = kNothing;
  std::string bytes;  // the piece, for kWrite
};

// The file of a response being served, kept open between its pieces (and
// across requests, in the thread's OpenFileCache). Every piece still looks at
// the path itself (its size, and which file it names now), so a file replaced
// or changed while it is served is seen exactly as if every piece opened it
// anew; only the opens and closes are saved.
class FileCursor {
 public:
  FileCursor() = default;
  FileCursor(const FileCursor&) = delete;
  FileCursor& operator=(const FileCursor&) = delete;
  FileCursor(FileCursor&&) = default;
  FileCursor& operator=(FileCursor&&) = default;

  // The regular file the path names, kept; answers its size, or -1 when it
  // cannot be opened as one (nothing is kept then). One look that answers
  // what FileIsReadable and GetFileSize would. With first_piece_follows the
  // caller promises that the next Check comes in the same dispatch, nothing
  // in between: that Check takes this look as its own. Any other Check looks
  // at the path again and follows it to another file.
  int64_t Open(const std::string& path, bool first_piece_follows = false);
  // The next Check looks at the path after all (the first piece was put off).
  void ForgetOpenCheck() { open_checked_ = false; }

  // Up to size bytes from offset of the regular file the path names now, if
  // its size is still content_length (*size_differs set otherwise, nothing
  // read).
  std::string Read(const std::string& path, int64_t content_length, int64_t size, int64_t offset,
                   bool* size_differs);
  // The open regular file the path names now, if its size is still
  // content_length; null otherwise. The same look at the path as Read. The
  // descriptor is shared: a piece handed on with it keeps it open after the
  // cursor has moved to another file or is gone.
  std::shared_ptr<const UniqueFd> Check(const std::string& path, int64_t content_length);
  // Takes back a piece's string once its bytes have been written, so the
  // next piece is read into the same storage (no allocation, no clearing).
  void Recycle(std::string&& bytes) { spare_ = std::move(bytes); }

 private:
  std::string spare_;
  std::shared_ptr<const UniqueFd> fd_;
  bool open_checked_ = false;  // the open's look stands for the next Check
};

// kNothing once everything has been handed over; kDisconnect when the file's
// size is no longer the announced one (it changed or vanished, and the client
// would get a body that is not the file); otherwise the next piece of at most
// kFilePieceSize bytes. With a cursor the file stays open between pieces.
FilePiece NextFilePiece(const std::string& path, int64_t content_length, int64_t content_out,
                        FileCursor* cursor = nullptr);

// The next piece as a span of the open file rather than its bytes: the same
// verdicts as NextFilePiece with a cursor, and for kWrite the file, the
// offset and the length (at most kFilePieceSize) to send from it.
struct FileSpan {
  FilePiece::Action action = FilePiece::kNothing;
  std::shared_ptr<const UniqueFd> file;
  int64_t offset = 0;
  int64_t length = 0;
};
//
// join_rest: when the socket sends what it is given at once (nothing waits)
// and the rest of the file is at most this many bytes, the pieces after the
// first are checked right behind it, each by its own look at the path as its
// own event would, and the span covers every piece that showed the same file
// and size: the rest of a small file goes out by one send, without a send and
// a report per piece. A piece whose look shows a change ends the span before
// it; its own event looks again and decides as it always does.
FileSpan NextFileSpan(const std::string& path, int64_t content_length, int64_t content_out,
                      FileCursor& cursor, int64_t join_rest = 0);

// The rest of a file that may go out as one span (see NextFileSpan): four
// pieces, so that a file of up to 64 000 bytes costs one send. The provider
// joins the pieces of such small files only; a larger one goes a piece per
// event to its end.
inline constexpr int64_t kJoinedFileRest = 4 * kFilePieceSize;

// The provider's place among the others when none is set: after the pages of
// a program (CheckOrder 0), which may answer paths a file could also have.
inline constexpr int32_t kFileProviderCheckOrder = 900;

class TZorFileProvider : public TZorDataProvider {
  ZOR_COMPONENT(TZorFileProvider)

 public:
  // The check order is kFileProviderCheckOrder and the folder empty: it
  // takes no request until it is given one.
  explicit TZorFileProvider(TZorComponent* owner = nullptr);

  // The folder served: an absolute path without a trailing "/" (the path
  // request paths are compared with; see MapToDataFolder). Owner's thread,
  // before the server listens.
  const std::string& Folder() const { return folder_; }
  void SetFolder(std::string folder) { folder_ = std::move(folder); }

  // The provider's events; public so that a program can call them from its
  // own handlers (or a test without a connection). The check takes the
  // request when its path maps to a readable regular file in the folder and
  // writes the head (the file's content type by its name, its size): sent
  // at once while the request's body is still on its way, else with the
  // first piece, which follows in the same dispatch. Every later
  // data-received and data-sent event of the request sends the next piece,
  // until the announced size is out; where the socket sends at once, the
  // rest of a file of up to kJoinedFileRest bytes goes with it, every piece
  // of it looked at first (NextFileSpan). A file whose size changes while it is served closes the
  // connection.
  void FileCheckRequest(TZorConnection* Sender);
  void FileDataReceived(TZorConnection* Sender);

 private:
  std::string folder_;
};

}  // namespace zor
