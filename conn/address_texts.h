// The peer and local address texts a provider reports (address and port of
// each side), kept in one block of their own instead of four strings in the
// provider: an idle accepted connection pays one pointer and a block sized to
// its texts (48 bytes of heap for an IPv4 peer) where four std::string would
// take 128 bytes of the provider.
//
// Before anything is set the addresses read "0.0.0.0" and the ports "". A
// block, once made, is reused for later texts that fit it, so a listener
// that notes each datagram's sender allocates only when a longer text comes.
//
// Threads: as a field of its owner (one thread at a time).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zor {

class TZorAddressTexts {
 public:
  enum Which : uint8_t { kPeerAddr = 0, kPeerPort = 1, kLocalAddr = 2, kLocalPort = 3 };

  TZorAddressTexts() noexcept = default;
  TZorAddressTexts(const TZorAddressTexts& other);
  TZorAddressTexts& operator=(const TZorAddressTexts& other);
  ~TZorAddressTexts();

  // The text as it was set last; valid until the next Set.
  std::string_view View(Which which) const noexcept;
  std::string Get(Which which) const { return std::string(View(which)); }
  // Sets one text; the others keep theirs.
  void Set(Which which, std::string_view text);
  // Sets all four at once (one block at most).
  void SetAll(std::string_view peer_addr, std::string_view peer_port, std::string_view local_addr,
              std::string_view local_port);
  // Bytes the block can hold without being made again (tests).
  size_t Capacity() const noexcept;

 private:
  static constexpr int kTexts = 4;
  using Texts = std::array<std::string_view, kTexts>;
  // Lengths in 16 bits keep the header of a block at 10 bytes, so that an
  // IPv4 peer's four texts fit a 48-byte heap chunk; the four are cut to
  // 65535 bytes together (no address or port text comes near it).
  struct Block {
    uint16_t capacity;
    uint16_t length[kTexts];
    char* Chars() noexcept { return reinterpret_cast<char*>(this + 1); }
    const char* Chars() const noexcept { return reinterpret_cast<const char*>(this + 1); }
  };
  static Block* NewBlock(size_t capacity);
  static void FreeBlock(Block* block) noexcept;
  // Copies the texts to out one after another and notes their lengths.
  static void Pack(const Texts& texts, char* out, Block* block) noexcept;
  // The four texts as they read now.
  Texts Views() const noexcept;
  // Writes the texts into a block that can hold them: this one when they fit
  // (through a stage on the stack when some of them lie in it), else a new one.
  void Store(const Texts& texts);

  Block* block_ = nullptr;
};

}  // namespace zor
