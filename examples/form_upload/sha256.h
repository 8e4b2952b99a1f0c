// SHA-256 (FIPS 180-4), fed in pieces: Update as often as needed, then
// HexDigest once. One owner; no state beyond the object.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class Sha256 {
 public:
  Sha256();
  void Update(std::string_view bytes);
  // The digest of everything given, as 64 lower-case hex digits. Ends the
  // object's use: call it once.
  std::string HexDigest();

 private:
  void Block(const unsigned char* block);

  std::array<uint32_t, 8> state_;
  std::array<unsigned char, 64> pending_{};
  size_t pending_size_ = 0;
  uint64_t total_bytes_ = 0;
};
