// A fresh temporary folder per test, made the process's TMPDIR for the test's
// length, so that the values' temporary files can be counted and checked.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zor::model_test {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The names of the files in the folder.
  std::vector<std::string> Files() const;
  const std::filesystem::path& Dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  bool had_tmpdir_ = false;
  std::string old_tmpdir_;
  int32_t old_memory_limit_ = 0;
  int32_t old_search_size_ = 0;
};

}  // namespace zor::model_test
