/*
 * Points TMPDIR at a new folder before each test and saves two global settings that a test may
 * then change; afterwards puts those and TMPDIR back and removes the folder.
 */
#include "model/support/temp_dir.h"

#include <stdlib.h>

#include "zor/model/http_values.h"

namespace zor::model_test {

void TempDirTest::SetUp() {
  char tmpl[] = "/tmp/zor_model_test_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  // The old value is copied before setenv, which may invalidate the pointer getenv returned. The
  // flag keeps an unset TMPDIR apart from an empty one.
  const char* old = std::getenv("TMPDIR");
  had_tmpdir_ = old != nullptr;
  if (had_tmpdir_) old_tmpdir_ = old;
  ::setenv("TMPDIR", dir_.c_str(), 1);
  old_memory_limit_ = FormDataMemoryLimit;
  old_search_size_ = FileSearchBufferSize;
}

void TempDirTest::TearDown() {
  FormDataMemoryLimit = old_memory_limit_;
  FileSearchBufferSize = old_search_size_;
  if (had_tmpdir_) {
    ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  // Every test also checks that nothing it made was left behind.
  EXPECT_TRUE(Files().empty()) << "temporary files left in " << dir_;
  // With an error code, a filesystem error here does not throw out of TearDown.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::vector<std::string> TempDirTest::Files() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

}  // namespace zor::model_test
