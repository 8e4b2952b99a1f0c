// Compact texts for settings that many objects hold the same value of.
//
// TZorSharedText: an immutable text that the objects it is copied to share.
// A listener's address and port settings are copied into every accepted
// connection's component, provider and socket; as std::string each copy
// costs 32 bytes of the object even when the text is short, as a shared
// text it costs one pointer, and copying it counts a reference instead of
// copying characters. Assigning a new text to one object gives it a new
// block; the objects it was copied to or from keep theirs. It reads as a
// const std::string&, so callers that read the text are unchanged.
//
// Threads: the count is atomic (a copy made on the listener's thread goes
// away on its connection's thread); reading and assigning one object at
// once from two threads is not allowed, as with any field.
#pragma once

#include <atomic>
#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace zor {

class TZorSharedText {
 public:
  TZorSharedText() noexcept = default;
  explicit TZorSharedText(std::string_view text) : block_(Make(text)) {}
  TZorSharedText(const TZorSharedText& other) noexcept : block_(other.block_) {
    if (block_) block_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  TZorSharedText(TZorSharedText&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  TZorSharedText& operator=(const TZorSharedText& other) noexcept {
    TZorSharedText(other).swap(*this);
    return *this;
  }
  TZorSharedText& operator=(TZorSharedText&& other) noexcept {
    TZorSharedText(std::move(other)).swap(*this);
    return *this;
  }
  // Takes a new text (the other holders keep the one they have).
  TZorSharedText& operator=(std::string_view text) {
    TZorSharedText(text).swap(*this);
    return *this;
  }
  ~TZorSharedText() { Drop(); }

  const std::string& str() const noexcept { return block_ ? block_->text : Empty(); }
  operator const std::string&() const noexcept { return str(); }  // NOLINT: reads as a string
  operator std::string_view() const noexcept { return str(); }    // NOLINT: as std::string
  const char* c_str() const noexcept { return str().c_str(); }
  const char* data() const noexcept { return str().data(); }
  size_t size() const noexcept { return str().size(); }
  bool empty() const noexcept { return block_ == nullptr; }
  void clear() noexcept { Drop(); }
  // Holds the very same block as other (tests and diagnostics).
  bool Shares(const TZorSharedText& other) const noexcept { return block_ == other.block_; }
  void swap(TZorSharedText& other) noexcept { std::swap(block_, other.block_); }

  friend bool operator==(const TZorSharedText& a, const TZorSharedText& b) noexcept {
    return a.block_ == b.block_ || a.str() == b.str();
  }
  friend bool operator==(const TZorSharedText& a, std::string_view b) noexcept {
    return std::string_view(a.str()) == b;
  }
  friend std::ostream& operator<<(std::ostream& out, const TZorSharedText& text) {
    return out << text.str();
  }

 private:
  struct Block {
    explicit Block(std::string_view t) : text(t) {}
    std::atomic<long> refs{1};
    const std::string text;
  };
  // The empty text has no block, so that clearing never allocates.
  static Block* Make(std::string_view text) { return text.empty() ? nullptr : new Block(text); }
  static const std::string& Empty() noexcept {
    static const std::string kEmpty;
    return kEmpty;
  }
  void Drop() noexcept {
    if (block_ && block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete block_;
    block_ = nullptr;
  }

  Block* block_ = nullptr;
};

}  // namespace zor
