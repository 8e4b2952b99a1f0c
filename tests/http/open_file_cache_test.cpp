#include "zor/http/open_file_cache.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "zor/http/file_provider.h"

namespace zor {
namespace {

void Put(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string ReadAll(const CachedFile& f) {
  std::string bytes(static_cast<size_t>(f.size), '\0');
  const ssize_t got = ::pread(f.file->Get(), bytes.data(), bytes.size(), 0);
  bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return bytes;
}

class OpenFileCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zor_file_cache_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/page.html";
    Put(path_, "first");
  }
  void TearDown() override {
    // Whatever a case left (files and the folder of a moved file).
    std::string rm = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(std::system(rm.c_str()), 0);
  }
  std::string dir_, path_;
};

TEST_F(OpenFileCacheTest, AFileUnchangedIsHandedOutAgainWithoutAnOpen) {
  OpenFileCache cache;
  const CachedFile a = cache.Open(path_);
  ASSERT_TRUE(a.file);
  EXPECT_EQ(a.size, 5);
  const CachedFile b = cache.Open(path_);
  EXPECT_EQ(b.file, a.file);
  EXPECT_EQ(cache.Opens(), 1u);
  EXPECT_EQ(cache.Size(), 1u);
}

// Each change is made between two looks at the path; the second look must
// answer what an open of the path would: the file under it now, or none.
TEST_F(OpenFileCacheTest, EveryLookSeesThePathAsAnOpenWould) {
  struct Case {
    const char* name;
    void (*change)(const std::string& dir, const std::string& path);
    const char* content;  // nullptr: refused
  };
  const Case cases[] = {
      {"replaced by a rename",
       [](const std::string& dir, const std::string& path) {
         Put(dir + "/new", "other");  // the same size, another file
         ASSERT_EQ(::rename((dir + "/new").c_str(), path.c_str()), 0);
       },
       "other"},
      {"moved away",
       [](const std::string& dir, const std::string& path) {
         ASSERT_EQ(::rename(path.c_str(), (dir + "/moved").c_str()), 0);
       },
       nullptr},
      {"moved away and another moved in",
       [](const std::string& dir, const std::string& path) {
         ASSERT_EQ(::rename(path.c_str(), (dir + "/moved").c_str()), 0);
         Put(path, "third!");
       },
       "third!"},
      {"deleted", [](const std::string&, const std::string& path) { ::unlink(path.c_str()); },
       nullptr},
      {"grown in place",
       [](const std::string&, const std::string& path) {
         std::ofstream(path, std::ios::binary | std::ios::app) << "+more";
       },
       "first+more"},
      {"shrunk in place", [](const std::string&, const std::string& path) { Put(path, "fi"); },
       "fi"},
      {"turned into a folder",
       [](const std::string&, const std::string& path) {
         ::unlink(path.c_str());
         ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(path_, "first");
    OpenFileCache cache;
    ASSERT_TRUE(cache.Open(path_).file);
    c.change(dir_, path_);
    const CachedFile now = cache.Open(path_);
    if (c.content == nullptr) {
      EXPECT_FALSE(now.file);
      EXPECT_EQ(now.size, -1);
      EXPECT_EQ(cache.Size(), 0u) << "a refused path keeps nothing";
    } else {
      ASSERT_TRUE(now.file);
      EXPECT_EQ(ReadAll(now), c.content);
      EXPECT_EQ(cache.Opens(), 2u);
    }
    std::string rm = "rm -rf '" + path_ + "' '" + dir_ + "/moved'";
    ASSERT_EQ(std::system(rm.c_str()), 0);
  }
}

TEST_F(OpenFileCacheTest, AChangeOfModeReopensTheFile) {
  OpenFileCache cache;
  ASSERT_TRUE(cache.Open(path_).file);
  ASSERT_EQ(::chmod(path_.c_str(), 0), 0);
  // Whether it opens now is the process's own right to it (root reads it
  // still); what counts is that the open is made again, not the old one used.
  const CachedFile now = cache.Open(path_);
  EXPECT_EQ(cache.Opens(), 2u);
  EXPECT_EQ(now.file != nullptr, ::access(path_.c_str(), R_OK) == 0);
}

// Run where the process is not root, so that a file without read rights is
// unreadable for it: in a fresh process that drops to "nobody" when root.
TEST_F(OpenFileCacheTest, AFileBecomeUnreadableIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string dir = dir_;
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        char tmpl[] = "/tmp/zor_file_cache_nobody_XXXXXX";
        if (mkdtemp(tmpl) == nullptr) ::_exit(4);
        const std::string path = std::string(tmpl) + "/f";
        Put(path, "secret");
        OpenFileCache cache;
        const bool served = cache.Open(path).file != nullptr;
        ::chmod(path.c_str(), 0);
        const bool refused = cache.Open(path).file == nullptr;
        ::unlink(path.c_str());
        ::rmdir(tmpl);
        ::_exit(served && refused ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(OpenFileCacheTest, KeepsAtMostItsCapacityAndLetsTheLeastUsedGo) {
  OpenFileCache cache(3);
  std::string paths[4];
  for (int i = 0; i < 4; ++i) {
    paths[i] = dir_ + "/f" + std::to_string(i);
    Put(paths[i], std::string(static_cast<size_t>(i + 1), 'x'));
  }
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(cache.Open(paths[i]).file);
  ASSERT_TRUE(cache.Open(paths[0]).file);  // f1 is now the one used longest ago
  const std::weak_ptr<const UniqueFd> f1 = cache.Open(paths[1]).file;
  ASSERT_TRUE(cache.Open(paths[2]).file);
  ASSERT_TRUE(cache.Open(paths[0]).file);
  EXPECT_EQ(cache.Opens(), 3u);
  ASSERT_TRUE(cache.Open(paths[3]).file);
  EXPECT_EQ(cache.Size(), 3u);
  EXPECT_TRUE(f1.expired()) << "the file let go is closed";
  EXPECT_EQ(cache.Opens(), 4u);
  ASSERT_TRUE(cache.Open(paths[0]).file);
  ASSERT_TRUE(cache.Open(paths[2]).file);
  EXPECT_EQ(cache.Opens(), 4u) << "the others were kept";
  ASSERT_TRUE(cache.Open(paths[1]).file);
  EXPECT_EQ(cache.Opens(), 5u);
  EXPECT_EQ(cache.Size(), 3u);

  OpenFileCache none(0);  // keeps nothing, still answers
  EXPECT_EQ(none.Open(paths[2]).size, 3);
  EXPECT_EQ(none.Open(paths[2]).size, 3);
  EXPECT_EQ(none.Opens(), 2u);
  EXPECT_EQ(none.Size(), 0u);
}

TEST_F(OpenFileCacheTest, AFileHandedOutStaysOpenAfterTheCacheLetsItGo) {
  OpenFileCache cache;
  const CachedFile held = cache.Open(path_);
  ASSERT_TRUE(held.file);
  cache.Clear();
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  EXPECT_EQ(ReadAll(held), "first");
  EXPECT_FALSE(cache.Open(path_).file);
}

TEST_F(OpenFileCacheTest, EachThreadHasItsOwn) {
  OpenFileCache& mine = OpenFileCache::OfThisThread();
  mine.Clear();
  const uint64_t opens = mine.Opens();
  ASSERT_TRUE(mine.Open(path_).file);
  const OpenFileCache* theirs = nullptr;
  uint64_t their_opens = 0;
  size_t their_size_before = 1;
  std::thread other([&] {
    OpenFileCache& cache = OpenFileCache::OfThisThread();
    theirs = &cache;
    their_size_before = cache.Size();
    const uint64_t before = cache.Opens();
    if (cache.Open(path_).file) their_opens = cache.Opens() - before;
  });
  other.join();
  EXPECT_NE(theirs, &mine);
  EXPECT_EQ(their_size_before, 0u);
  EXPECT_EQ(their_opens, 1u) << "the other thread opens the file for itself";
  ASSERT_TRUE(mine.Open(path_).file);
  EXPECT_EQ(mine.Opens(), opens + 1) << "and this one keeps its own";
  mine.Clear();
}

// The first piece of a response may take the look of the open made for its
// head in the same dispatch; any other piece looks at the path itself.
TEST_F(OpenFileCacheTest, OnlyAPieceRightBehindItsOpenSkipsItsOwnLook) {
  for (const bool follows : {true, false}) {
    SCOPED_TRACE(follows ? "first piece follows" : "first piece later");
    Put(path_, "first");
    FileCursor cursor;
    ASSERT_EQ(cursor.Open(path_, follows), 5);
    Put(path_, "resized");
    EXPECT_EQ(cursor.Check(path_, 5) != nullptr, follows);
    EXPECT_EQ(cursor.Check(path_, 5), nullptr) << "the next piece looks again";
  }
  Put(path_, "first");
  FileCursor put_off;
  ASSERT_EQ(put_off.Open(path_, true), 5);
  put_off.ForgetOpenCheck();
  Put(path_, "resized");
  EXPECT_EQ(put_off.Check(path_, 5), nullptr);
  OpenFileCache::OfThisThread().Clear();
}

}  // namespace
}  // namespace zor
