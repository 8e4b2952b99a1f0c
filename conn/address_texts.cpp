#include "zor/conn/address_texts.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <utility>

namespace zor {
namespace {

// The four texts together, as the 16-bit lengths can count them.
constexpr size_t kMaxText = 0xFFFF;
// The heap hands out chunks of 16-byte steps with 8 bytes of them its own;
// a block takes the whole chunk its texts need, at least 32 bytes.
constexpr size_t kHeapStep = 16;
constexpr size_t kHeapOverhead = 8;
constexpr size_t kSmallestChunk = 32;
// Texts that the block they come from can take again are staged here.
constexpr size_t kStageSize = 256;

// text lies inside [begin, end).
bool Inside(std::string_view text, const char* begin, const char* end) {
  if (text.empty()) return false;
  const std::less<const char*> before;
  return !before(text.data(), begin) && before(text.data(), end);
}

}  // namespace

TZorAddressTexts::Block* TZorAddressTexts::NewBlock(size_t capacity) {
  size_t bytes = sizeof(Block) + capacity;
  size_t chunk =
      std::max(kSmallestChunk, (bytes + kHeapOverhead + kHeapStep - 1) / kHeapStep * kHeapStep);
  bytes = std::min(chunk - kHeapOverhead, sizeof(Block) + kMaxText);
  void* raw = ::operator new(bytes);
  auto* block = new (raw) Block{};
  block->capacity = static_cast<uint16_t>(bytes - sizeof(Block));
  return block;
}

void TZorAddressTexts::FreeBlock(Block* block) noexcept {
  if (block == nullptr) return;
  block->~Block();
  ::operator delete(static_cast<void*>(block));
}

TZorAddressTexts::TZorAddressTexts(const TZorAddressTexts& other) {
  if (other.block_ != nullptr) Store(other.Views());
}

TZorAddressTexts& TZorAddressTexts::operator=(const TZorAddressTexts& other) {
  if (this == &other) return *this;
  if (other.block_ == nullptr)
    FreeBlock(std::exchange(block_, nullptr));
  else
    Store(other.Views());
  return *this;
}

TZorAddressTexts::~TZorAddressTexts() { FreeBlock(block_); }

std::string_view TZorAddressTexts::View(Which which) const noexcept {
  if (block_ == nullptr) return which == kPeerAddr || which == kLocalAddr ? "0.0.0.0" : "";
  size_t offset = 0;
  for (int i = 0; i < which; ++i) offset += block_->length[i];
  return {block_->Chars() + offset, block_->length[which]};
}

size_t TZorAddressTexts::Capacity() const noexcept { return block_ ? block_->capacity : 0; }

TZorAddressTexts::Texts TZorAddressTexts::Views() const noexcept {
  return {View(kPeerAddr), View(kPeerPort), View(kLocalAddr), View(kLocalPort)};
}

void TZorAddressTexts::Set(Which which, std::string_view text) {
  Texts texts = Views();
  texts[which] = text;
  Store(texts);
}

void TZorAddressTexts::SetAll(std::string_view peer_addr, std::string_view peer_port,
                              std::string_view local_addr, std::string_view local_port) {
  Store({peer_addr, peer_port, local_addr, local_port});
}

void TZorAddressTexts::Pack(const Texts& texts, char* out, Block* block) noexcept {
  for (int i = 0; i < kTexts; ++i) {
    if (!texts[i].empty()) std::memcpy(out, texts[i].data(), texts[i].size());
    out += texts[i].size();
    block->length[i] = static_cast<uint16_t>(texts[i].size());
  }
}

void TZorAddressTexts::Store(const Texts& given) {
  Texts texts;
  size_t total = 0;
  for (int i = 0; i < kTexts; ++i) {
    texts[i] = given[i].substr(0, kMaxText - total);
    total += texts[i].size();
  }
  Block* target = block_ != nullptr && total <= block_->capacity ? block_ : nullptr;
  if (target != nullptr) {
    const char* begin = target->Chars();
    const char* end = begin + target->capacity;
    bool aliased = false;
    for (const auto& t : texts) aliased = aliased || Inside(t, begin, end);
    if (aliased && total <= kStageSize) {
      // Texts kept from this block (Set keeps three of them) are put
      // together on the stack first, then copied back in one piece.
      char stage[kStageSize];
      Pack(texts, stage, target);
      if (total != 0) std::memcpy(target->Chars(), stage, total);
      return;
    }
    if (aliased) target = nullptr;
  }
  if (target == nullptr) target = NewBlock(total);
  Pack(texts, target->Chars(), target);
  if (target != block_) FreeBlock(std::exchange(block_, target));
}

}  // namespace zor
