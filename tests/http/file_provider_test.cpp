#include "zor/http/file_provider.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "http/support/http_test_server.h"
#include "zor/http/http_server.h"
#include "zor/sockets/message_windows.h"
#include "zor/sockets/socket_threads.h"

namespace zor {
namespace {

TEST(DataFolderTest, IsTheFolderDataBesideTheProgram) {
  EXPECT_EQ(DataFolderOf("/usr/local/bin/lesson4"), "/usr/local/bin/data");
  EXPECT_EQ(DataFolderOf("/lesson4"), "/data");
  const std::string own = DataFolder();
  ASSERT_FALSE(own.empty());
  EXPECT_EQ(own.front(), '/');
  EXPECT_TRUE(own.ends_with("/data")) << own;
}

TEST(ExpandPathTest, ResolvesDotsLexically) {
  struct Case {
    const char* path;
    const char* expanded;
  };
  const Case cases[] = {
      {"/a/b/c", "/a/b/c"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/a/../../..", "/"},
      {"//a///b", "/a/b"},
      {"/a/b/", "/a/b/"},
      {"/", "/"},
      {"/a/..", "/"},
      {"/a/...", "/a/..."},
      {"/a/..b/c", "/a/..b/c"},
      {"/a/b/../../c/", "/c/"},
      {"/ab/../a", "/a"},
      {"a/b", "/a/b"},
      {"a/../..", "/"},
      {"", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(ExpandPath(c.path), c.expanded) << "path " << c.path;
}

TEST(MapToDataFolderTest, KeepsEveryPathInsideTheFolder) {
  const std::string folder = "/srv/zor/data";
  struct Case {
    std::string path;
    std::string mapped;  // empty: refused
  };
  const Case cases[] = {
      {"/index.html", "/srv/zor/data/index.html"},
      {"/sub/page.html", "/srv/zor/data/sub/page.html"},
      {"/sub\\page.html", "/srv/zor/data/sub/page.html"},
      {"\\sub\\page.html", "/srv/zor/data/sub/page.html"},
      {"/./sub/x/../page.html", "/srv/zor/data/sub/page.html"},
      {"//sub//page.html", "/srv/zor/data/sub/page.html"},
      {"/../data/f", "/srv/zor/data/f"},  // out and back in stays inside
      {"/", "/srv/zor/data/"},            // the folder itself, which is no file
      {"/../lesson4", ""},
      {"/../dataX/f", ""},  // a sibling whose name starts like the folder
      {"/../data", ""},
      {"/sub/../..", ""},
      {"/..\\..\\etc\\passwd", ""},
      {"/a/b/../../../../etc/passwd", ""},
      {"/../DATA/f", ""},  // the file system is case-sensitive, so is the test
      {"", ""},
      {"x", ""},  // joins to ".../datax"
      {std::string("/f\0/../../../../etc/passwd", 26), ""},
      {std::string("/f\0", 3), ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MapToDataFolder(c.path, folder), c.mapped) << "path \"" << c.path << "\"";
  EXPECT_EQ(MapToDataFolder("/f", ""), "");
}

// Random paths against the mapping spelt out: the joined path, "\\" read as
// "/", expanded whole, then kept only inside the folder. The folders include
// ones not in expanded form, which take the long way.
TEST(MapToDataFolderTest, MatchesExpandingTheJoinedPath) {
  const auto reference = [](const std::string& path, const std::string& folder) -> std::string {
    if (folder.empty() || path.find('\0') != std::string::npos) return "";
    std::string joined = path;
    std::replace(joined.begin(), joined.end(), '\\', '/');
    const std::string full = ExpandPath(folder + joined);
    if (full.size() <= folder.size() || full.compare(0, folder.size(), folder) != 0 ||
        full[folder.size()] != '/')
      return "";
    return full;
  };
  const char* const folders[] = {"/srv/zor/data", "/data", "/srv//zor/./data", "/srv/zor/data/"};
  const char* const segments[] = {"", ".", "..", "data", "DATA", "f", "a\\b", "x.txt", "zor"};
  std::mt19937 random(11);
  for (int i = 0; i < 4000; ++i) {
    std::string path = random() % 8 == 0 ? "" : (random() % 6 == 0 ? "\\" : "/");
    const int count = static_cast<int>(random() % 6);
    for (int j = 0; j < count; ++j) {
      if (j > 0) path += random() % 5 == 0 ? '\\' : '/';
      path += segments[random() % std::size(segments)];
    }
    const std::string folder = folders[random() % std::size(folders)];
    ASSERT_EQ(MapToDataFolder(path, folder), reference(path, folder))
        << "path \"" << path << "\" in " << folder;
  }
}

class FileOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zor_app_files_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    file_ = dir_ + "/ten.bin";
    std::ofstream(file_, std::ios::binary) << "0123456789";
    empty_ = dir_ + "/empty";
    std::ofstream(empty_, std::ios::binary).flush();
    fifo_ = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
    ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0700), 0);
  }
  void TearDown() override {
    for (const std::string& f : {file_, empty_, fifo_}) unlink(f.c_str());
    rmdir((dir_ + "/sub").c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_, file_, empty_, fifo_;
};

TEST_F(FileOperationsTest, OnlyRegularFilesAreReadable) {
  EXPECT_TRUE(FileIsReadable(file_));
  EXPECT_TRUE(FileIsReadable(empty_));
  EXPECT_FALSE(FileIsReadable(dir_ + "/sub"));
  EXPECT_FALSE(FileIsReadable(dir_ + "/missing"));
  EXPECT_FALSE(FileIsReadable(fifo_));  // and does not hang waiting for a writer
  EXPECT_FALSE(FileIsReadable(file_ + "/"));
}

TEST_F(FileOperationsTest, SizeIsMinusOneForWhatCannotBeOpened) {
  EXPECT_EQ(GetFileSize(file_), 10);
  EXPECT_EQ(GetFileSize(empty_), 0);
  EXPECT_EQ(GetFileSize(dir_ + "/sub"), -1);
  EXPECT_EQ(GetFileSize(dir_ + "/missing"), -1);
  EXPECT_EQ(GetFileSize(fifo_), -1);
}

TEST_F(FileOperationsTest, ReadsChunksAtAnOffset) {
  struct Case {
    int64_t size, offset;
    const char* bytes;
  };
  const Case cases[] = {
      {4, 0, "0123"}, {4, 6, "6789"},         {100, 7, "789"}, {-1, 0, "0123456789"},
      {-1, 8, "89"},  {3, -5, "012"},         {0, 0, ""},      {5, 10, ""},
      {5, 1000, ""},  {-7, -7, "0123456789"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ReadFileChunk(file_, c.size, c.offset), c.bytes)
        << "size " << c.size << " offset " << c.offset;
  EXPECT_EQ(ReadFileChunk(dir_ + "/missing", 4, 0), "");
  EXPECT_EQ(ReadFileChunk(dir_ + "/sub", 4, 0), "");
  EXPECT_EQ(ReadFileChunk(empty_, -1, 0), "");
}

TEST_F(FileOperationsTest, SeesAFileReplacedBetweenCalls) {
  EXPECT_EQ(GetFileSize(file_), 10);
  std::ofstream(file_, std::ios::binary | std::ios::trunc) << "abc";
  EXPECT_EQ(GetFileSize(file_), 3);
  EXPECT_EQ(ReadFileChunk(file_, 16000, 0), "abc");
}

// Runs the provider's events for one response the way the server does: one
// piece per event until it answers kNothing. Records the piece sizes.
std::vector<size_t> PieceSizes(const std::string& path, int64_t length, std::string* body,
                               bool with_cursor) {
  std::vector<size_t> sizes;
  int64_t out = 0;
  FileCursor cursor;
  for (int event = 0; event < 100; ++event) {
    FilePiece piece = NextFilePiece(path, length, out, with_cursor ? &cursor : nullptr);
    if (piece.action != FilePiece::kWrite) break;
    sizes.push_back(piece.bytes.size());
    out += static_cast<int64_t>(piece.bytes.size());
    *body += piece.bytes;
    // As the provider does: the next piece is read into this one's storage.
    if (with_cursor) cursor.Recycle(std::move(piece.bytes));
  }
  return sizes;
}

class FilePiecesTest : public FileOperationsTest {
 protected:
  std::string MakeFile(const std::string& name, size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
    const std::string path = dir_ + "/sub/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    made_.push_back(path);
    contents_ = bytes;
    return path;
  }
  void TearDown() override {
    for (const std::string& path : made_) unlink(path.c_str());
    FileOperationsTest::TearDown();
  }
  // What may happen to a file while it is served.
  enum Change { kNone, kReplacedSameSize, kGrown, kShrunk, kRemoved, kMoved, kUnreadable };
  void ChangeFile(const std::string& path, size_t size, Change change) {
    const std::string other = dir_ + "/sub/other";
    switch (change) {
      case kNone:
        break;
      case kReplacedSameSize:
        std::ofstream(other, std::ios::binary) << std::string(size, 'z');
        ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
        break;
      case kGrown:
        std::ofstream(path, std::ios::binary | std::ios::app) << "more";
        break;
      case kShrunk:
        ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size * 2 / 3)), 0);
        break;
      case kRemoved:
        unlink(path.c_str());
        break;
      case kMoved:
        ASSERT_EQ(rename(path.c_str(), other.c_str()), 0);
        made_.push_back(other);
        break;
      case kUnreadable:
        ASSERT_EQ(::chmod(path.c_str(), 0), 0);
        break;
    }
  }
  std::vector<std::string> made_;
  std::string contents_;
};

TEST_F(FilePiecesTest, SendsPiecesOfAtMost16000Bytes) {
  struct Case {
    size_t size;
    std::vector<size_t> pieces;
  };
  const Case cases[] = {
      {40000, {16000, 16000, 8000}}, {16000, {16000}}, {16001, {16000, 1}}, {1, {1}}, {0, {}},
      {32000, {16000, 16000}},
  };
  for (bool with_cursor : {false, true}) {
    for (const Case& c : cases) {
      const std::string path = MakeFile("f" + std::to_string(c.size), c.size);
      std::string body;
      EXPECT_EQ(PieceSizes(path, static_cast<int64_t>(c.size), &body, with_cursor), c.pieces)
          << c.size << (with_cursor ? " kept open" : " reopened");
      EXPECT_EQ(body, contents_) << c.size;
    }
  }
}

TEST_F(FilePiecesTest, DisconnectsWhenTheFileChanges) {
  for (bool with_cursor : {false, true}) {
    FileCursor kept;
    FileCursor* cursor = with_cursor ? &kept : nullptr;
    const std::string path = MakeFile("changing", 40000);
    FilePiece first = NextFilePiece(path, 40000, 0, cursor);
    ASSERT_EQ(first.action, FilePiece::kWrite);
    std::ofstream(path, std::ios::binary | std::ios::app) << "more";
    EXPECT_EQ(NextFilePiece(path, 40000, 16000, cursor).action, FilePiece::kDisconnect);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "";
    EXPECT_EQ(NextFilePiece(path, 40000, 16000, cursor).action, FilePiece::kDisconnect);
    unlink(path.c_str());
    EXPECT_EQ(NextFilePiece(path, 40000, 16000, cursor).action, FilePiece::kDisconnect);
    // Everything handed over: nothing to do, whatever became of the file.
    EXPECT_EQ(NextFilePiece(path, 40000, 40000, cursor).action, FilePiece::kNothing);
  }
}

// A file kept open between pieces still follows the path: a file of the same
// size put in its place is read from, as a reopen for every piece would.
TEST_F(FilePiecesTest, KeptFileFollowsAReplacementOfTheSameSize) {
  const std::string path = MakeFile("replaced", 32000);
  FileCursor cursor;
  ASSERT_EQ(NextFilePiece(path, 32000, 0, &cursor).action, FilePiece::kWrite);
  const std::string other = dir_ + "/sub/other";
  std::ofstream(other, std::ios::binary) << std::string(32000, 'z');
  ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
  FilePiece second = NextFilePiece(path, 32000, 16000, &cursor);
  ASSERT_EQ(second.action, FilePiece::kWrite);
  EXPECT_EQ(second.bytes, std::string(16000, 'z'));
}

// The spans of a file, event by event, read back through the descriptor each
// carries (appended to body); their lengths.
std::vector<size_t> SpanSizes(const std::string& path, int64_t size, FileCursor& cursor,
                              int64_t join, std::string* body) {
  std::vector<size_t> sizes;
  int64_t out = 0;
  for (int event = 0; event < 100; ++event) {
    FileSpan span = NextFileSpan(path, size, out, cursor, join);
    if (span.action != FilePiece::kWrite) {
      EXPECT_EQ(span.action, FilePiece::kNothing) << size;
      break;
    }
    EXPECT_TRUE(span.file && span.file->Valid());
    if (!span.file) break;
    EXPECT_EQ(span.offset, out);
    std::string bytes(static_cast<size_t>(span.length), '\0');
    EXPECT_EQ(pread(span.file->Get(), bytes.data(), bytes.size(), span.offset),
              static_cast<ssize_t>(bytes.size()));
    sizes.push_back(bytes.size());
    *body += bytes;
    out += span.length;
  }
  return sizes;
}

// The pieces handed on as spans of the open file: read back through the
// descriptor each span carries, they are the file, in the same pieces.
TEST_F(FilePiecesTest, SpansCoverTheFileInTheSamePieces) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{15999}, size_t{16000}, size_t{16001},
                      size_t{40000}, size_t{1} << 20}) {
    const std::string path = MakeFile("s" + std::to_string(size), size);
    std::string expected_body;
    const std::vector<size_t> expected =
        PieceSizes(path, static_cast<int64_t>(size), &expected_body, false);
    FileCursor cursor;
    std::string body;
    const std::vector<size_t> sizes = SpanSizes(path, static_cast<int64_t>(size), cursor, 0, &body);
    EXPECT_EQ(sizes, expected) << size;
    EXPECT_TRUE(body == contents_) << size;
  }
}

// A span keeps its file open: a piece still waiting to go out reads the file
// it was checked against, while the next span follows the path to the
// replacement; a change of size or a vanished file ends the transfer.
TEST_F(FilePiecesTest, SpansFollowThePathAndKeepTheirOwnFile) {
  const std::string path = MakeFile("spanned", 48000);
  const std::string original = contents_;
  FileCursor cursor;
  FileSpan first = NextFileSpan(path, 48000, 0, cursor);
  ASSERT_EQ(first.action, FilePiece::kWrite);
  const std::string other = dir_ + "/sub/other";
  std::ofstream(other, std::ios::binary) << std::string(48000, 'z');
  ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
  FileSpan second = NextFileSpan(path, 48000, 16000, cursor);
  ASSERT_EQ(second.action, FilePiece::kWrite);
  EXPECT_NE(second.file, first.file);
  std::string old_bytes(16000, '\0'), new_bytes(16000, '\0');
  ASSERT_EQ(pread(first.file->Get(), old_bytes.data(), 16000, 0), 16000);
  ASSERT_EQ(pread(second.file->Get(), new_bytes.data(), 16000, 16000), 16000);
  EXPECT_TRUE(old_bytes == original.substr(0, 16000));
  EXPECT_EQ(new_bytes, std::string(16000, 'z'));

  std::ofstream(path, std::ios::binary | std::ios::app) << "more";
  EXPECT_EQ(NextFileSpan(path, 48000, 32000, cursor).action, FilePiece::kDisconnect);
  unlink(path.c_str());
  EXPECT_EQ(NextFileSpan(path, 48000, 32000, cursor).action, FilePiece::kDisconnect);
  EXPECT_EQ(NextFileSpan(path, 48000, 48000, cursor).action, FilePiece::kNothing);
}

// The file opened when the request is accepted serves the first piece only
// after the path has been looked at again, as every later piece does: what
// happens to the path in between is seen as if the first piece opened it.
TEST_F(FilePiecesTest, AFileOpenedAtAcceptIsCheckedAgainByItsFirstPiece) {
  struct Case {
    Change change;
    FilePiece::Action action;
    char first_byte;  // of the span, for kWrite
  };
  const Case cases[] = {
      {kNone, FilePiece::kWrite, 0},
      {kReplacedSameSize, FilePiece::kWrite, 'z'},
      {kGrown, FilePiece::kDisconnect, 0},
      {kRemoved, FilePiece::kDisconnect, 0},
  };
  for (const Case& c : cases) {
    const std::string path = MakeFile("opened", 20000);
    FileCursor cursor;
    ASSERT_EQ(cursor.Open(path), 20000) << c.change;
    ASSERT_NO_FATAL_FAILURE(ChangeFile(path, 20000, c.change)) << c.change;
    FileSpan span = NextFileSpan(path, 20000, 0, cursor);
    EXPECT_EQ(span.action, c.action) << c.change;
    if (span.action != FilePiece::kWrite) continue;
    char first = 1;
    ASSERT_EQ(pread(span.file->Get(), &first, 1, 0), 1);
    EXPECT_EQ(first, c.change == kNone ? contents_[0] : c.first_byte) << c.change;
    EXPECT_EQ(span.length, 16000);
  }
  // What cannot be served is not kept: the answers of FileIsReadable and
  // GetFileSize in one look.
  FileCursor cursor;
  EXPECT_EQ(cursor.Open(dir_ + "/sub"), -1);
  EXPECT_EQ(cursor.Open(dir_ + "/sub/missing"), -1);
  EXPECT_EQ(NextFileSpan(dir_ + "/sub/missing", 1, 0, cursor).action, FilePiece::kDisconnect);
}

// Where the socket sends at once, the rest of a small file goes as one span,
// each piece of it behind its own look at the path; a larger file goes in
// pieces until its rest is that small. Read back, the spans are the file.
TEST_F(FilePiecesTest, JoinedSpansCoverTheRestOfASmallFile) {
  struct Case {
    size_t size;
    std::vector<size_t> spans;
  };
  const Case cases[] = {
      {30000, {30000}},
      {static_cast<size_t>(kJoinedFileRest), {static_cast<size_t>(kJoinedFileRest)}},
      {static_cast<size_t>(kJoinedFileRest) + 1, {16000, 48001}},
      {100000, {16000, 16000, 16000, 52000}},
      {16000, {16000}},
      {27, {27}},
  };
  for (const Case& c : cases) {
    const std::string path = MakeFile("j" + std::to_string(c.size), c.size);
    FileCursor cursor;
    ASSERT_EQ(cursor.Open(path, true), static_cast<int64_t>(c.size));
    std::string body;
    const std::vector<size_t> spans =
        SpanSizes(path, static_cast<int64_t>(c.size), cursor, kJoinedFileRest, &body);
    EXPECT_EQ(spans, c.spans) << c.size;
    EXPECT_TRUE(body == contents_) << c.size;
  }
}

// A file changed between the head's look and the joined pieces' looks, in
// the same dispatch: the first piece has the head's look as its check and
// goes out from the file opened then; the changed piece is left out of the
// span, and its own event decides as it always does (the replacement of the
// same size is served from, any other change ends the transfer).
TEST_F(FilePiecesTest, AFileChangedBetweenJoinedPiecesEndsTheSpanBeforeTheChange) {
  struct Case {
    Change change;
    FilePiece::Action next;  // of the changed piece's own event
  };
  const Case cases[] = {
      {kReplacedSameSize, FilePiece::kWrite},
      {kGrown, FilePiece::kDisconnect},
      {kShrunk, FilePiece::kDisconnect},
      {kRemoved, FilePiece::kDisconnect},
      {kMoved, FilePiece::kDisconnect},
      // Reopened after the change of mode: served on only where the process
      // may still read it (as root), from the file opened anew.
      {kUnreadable, FilePiece::kWrite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    const std::string path = MakeFile("joined", 30000);
    const std::string original = contents_;
    FileCursor cursor;
    ASSERT_EQ(cursor.Open(path, true), 30000);
    ASSERT_NO_FATAL_FAILURE(ChangeFile(path, 30000, c.change));
    const bool readable = c.change != kUnreadable || ::access(path.c_str(), R_OK) == 0;
    FileSpan first = NextFileSpan(path, 30000, 0, cursor, kJoinedFileRest);
    ASSERT_EQ(first.action, FilePiece::kWrite);
    EXPECT_EQ(first.offset, 0);
    EXPECT_EQ(first.length, 16000);
    std::string bytes(16000, '\0');
    ASSERT_EQ(pread(first.file->Get(), bytes.data(), bytes.size(), 0), 16000);
    EXPECT_TRUE(bytes == original.substr(0, 16000));
    FileSpan next = NextFileSpan(path, 30000, 16000, cursor, kJoinedFileRest);
    EXPECT_EQ(next.action, readable ? c.next : FilePiece::kDisconnect);
    if (next.action != FilePiece::kWrite) continue;
    EXPECT_EQ(next.length, 14000);
    EXPECT_NE(next.file, first.file);
    ASSERT_EQ(pread(next.file->Get(), bytes.data(), 14000, 16000), 14000);
    EXPECT_TRUE(bytes.substr(0, 14000) ==
                (c.change == kUnreadable ? original.substr(16000) : std::string(14000, 'z')));
  }
}

// The provider on a real server, in every transport: files of its folder in
// pieces with their type and size, nothing outside the folder, no folder,
// and a folder set later than the server was made.
class FileProviderTest : public FilePiecesTest,
                         public ::testing::WithParamInterface<test::Transport> {};

TEST_P(FileProviderTest, ServesTheFilesOfItsFolderOnly) {
  // Over 64 000 bytes: a piece per event to the end, where the big one's
  // pieces are joined into one send.
  const std::string larger = MakeFile("larger.bin", 5 * static_cast<size_t>(kFilePieceSize) + 9);
  const std::string larger_contents = contents_;
  const std::string big = MakeFile("big.html", 3 * static_cast<size_t>(kFilePieceSize) + 17);
  test::HttpTestEnv env;
  TZorComponent owner(nullptr);
  auto* server = new TZorHttpServer(&owner);
  auto* files = new TZorFileProvider(&owner);
  EXPECT_EQ(files->CheckOrder(), kFileProviderCheckOrder);
  files->SetServer(server);
  files->SetFolder(dir_);
  std::atomic<int> port{0};
  server->ServerAddr = "127.0.0.1";
  server->ServerPort = "0";
  server->SetMultiThreaded(GetParam() == test::Transport::kMultiThreaded);
  server->SetBlocking(GetParam() == test::Transport::kBlocking);
  server->OnListenStart() = [&](TZorConnection* sender) { port = std::stoi(sender->LocalPort()); };
  server->OnRequestNotAccepted() = [](TZorConnection* sender) {
    auto* connection = static_cast<TZorHttpServer*>(sender);
    if (!connection->Request().Complete || connection->Response().HeaderSent) return;
    connection->Response().StatusCode = 404;
    connection->Response().StatusText = "Not Found";
    connection->Write("none");
  };
  server->Listen();
  ASSERT_TRUE(test::PumpUntil(env.Loop(), [&] { return port != 0; }));

  struct Case {
    std::string path;
    int status;
    std::string type;
    std::string body;
  };
  const Case cases[] = {
      {"/ten.bin", 200, "application/octet-stream", "0123456789"},
      {"/sub/big.html", 200, "text/html; charset=utf-8", contents_},
      {"/sub/larger.bin", 200, "application/octet-stream", larger_contents},
      {"/sub/../ten.bin", 200, "application/octet-stream", "0123456789"},
      {"/empty", 200, "application/octet-stream", ""},
      {"/../" + dir_.substr(dir_.rfind('/') + 1) + "/ten.bin", 200, "application/octet-stream",
       "0123456789"},
      {"/sub", 404, "", "none"},
      {"/fifo", 404, "", "none"},
      {"/missing", 404, "", "none"},
      {"/../../etc/passwd", 404, "", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    test::RawClient client(env.Loop(), port);
    ASSERT_TRUE(client.Connected());
    client.Send("GET " + c.path + " HTTP/1.1\r\nHost: t\r\n\r\n");
    const std::string& response = client.ReadResponses(1, 10000);
    ASSERT_EQ(test::CountResponses(response), 1u) << "no answer, or the connection closed";
    EXPECT_EQ(response.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status));
    if (!c.type.empty()) {
      EXPECT_NE(response.find("CONTENT-TYPE: " + c.type + "\r\n"), std::string::npos) << response;
    }
    const size_t body = response.find("\r\n\r\n") + 4;
    EXPECT_EQ(response.size() - body, c.body.size());
    EXPECT_TRUE(response.compare(body, std::string::npos, c.body) == 0);
  }
  server->StopListen();
  EXPECT_TRUE(test::PumpUntil(env.Loop(), [] {
    return TZorConnection::ServerConnectionCount() == 0 && RegisteredSocketCount() == 0 &&
           LiveSocketThreads() == 0;
  }));
}

INSTANTIATE_TEST_SUITE_P(Transports, FileProviderTest,
                         ::testing::Values(test::Transport::kMainLoop,
                                           test::Transport::kMultiThreaded,
                                           test::Transport::kBlocking),
                         [](const auto& param_info) {
                           std::string name = test::TransportName(param_info.param);
                           for (char& c : name)
                             if (c == ' ' || c == '-') c = '_';
                           return name;
                         });

}  // namespace
}  // namespace zor
