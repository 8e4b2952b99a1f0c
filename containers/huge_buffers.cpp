/*
 * Collects bytes as a chain of pieces and joins them into one text on request, so appending does
 * not move what was collected before. Small appends are copied into the last piece's spare room or
 * a new piece; a long string can be taken over whole. Pieces sit in fixed blocks, the filled ones
 * in full_ and the newest in current_. The joins walk the blocks in order of arrival and check the
 * bytes found against the running size_.
 */
#include "zor/containers/huge_buffers.h"

#include <cstring>

#include "zor/platform/exception.h"

namespace zor {

SharedBuffer SharedBuffer::Copy(const void* data, size_t n) {
  if (n == 0) return SharedBuffer();
  auto storage = std::make_shared_for_overwrite<char[]>(n);
  std::memcpy(storage.get(), data, n);
  const char* p = storage.get();
  return SharedBuffer(std::move(storage), p, n);
}

SharedBuffer SharedBuffer::Adopt(std::string&& text) {
  if (text.empty()) return SharedBuffer();
  auto owner = std::make_shared<std::string>(std::move(text));
  // Read from the moved-to string: a short text lies inside the string object itself, so a pointer
  // taken from the argument would not follow it.
  const char* p = owner->data();
  size_t n = owner->size();
  return SharedBuffer(std::move(owner), p, n);
}

// The first block is made by the first append: a connection keeps several
// buffers that most requests never fill, and an idle connection should not
// pay a block for each of them.
HugeBufferBase::HugeBufferBase() = default;

HugeBufferBase::~HugeBufferBase() = default;

// Hands out the next slot and counts it at once; the caller fills in owner, data and used.
HugeBufferBase::Piece& HugeBufferBase::NewPiece() {
  if (current_ == nullptr) {
    current_ = std::make_unique<Block>();
    used_pieces_ = 0;
  } else if (used_pieces_ == kPiecesPerBlock) {
    if (!full_) full_ = std::make_unique<std::vector<std::unique_ptr<Block>>>();
    // This and the new block are allocated before current_ is moved, so a failed allocation leaves
    // the blocks as they were.
    if (full_->size() == full_->capacity()) full_->reserve(full_->size() + 16);
    auto fresh = std::make_unique<Block>();
    full_->push_back(std::move(current_));
    current_ = std::move(fresh);
    used_pieces_ = 0;
  }
  Piece& piece = current_->pieces[used_pieces_];
  ++used_pieces_;
  return piece;
}

void HugeBufferBase::AppendCopy(const char* data, size_t n) {
  if (n == 0) return;
  size_ += static_cast<int64_t>(n);
  // spare_ is the room left in the last piece only. With 5 bytes spare, an append of 8 opens a new
  // piece and those 5 stay unfilled.
  if (n <= spare_) {
    Piece& last = current_->pieces[used_pieces_ - 1];
    std::memcpy(last.data + last.used, data, n);
    last.used += static_cast<uint32_t>(n);
    spare_ -= static_cast<uint32_t>(n);
    return;
  }
  Piece& piece = NewPiece();
  const size_t room = n < kSmallPieceRoom + 1 ? kSmallPieceRoom : n;
  auto storage = std::make_shared_for_overwrite<char[]>(room);
  piece.data = storage.get();
  piece.owner = std::move(storage);
  std::memcpy(piece.data, data, n);
  piece.used = static_cast<uint32_t>(n);
  spare_ = static_cast<uint32_t>(room - n);
}

void HugeBufferBase::AppendAdopted(std::string&& text) {
  const size_t n = text.size();
  size_ += static_cast<int64_t>(n);
  Piece& piece = NewPiece();
  auto owner = std::make_shared<std::string>(std::move(text));
  piece.data = owner->data();
  piece.owner = std::move(owner);
  piece.used = static_cast<uint32_t>(n);
  // No later append may write into the adopted string, so the next one opens its own piece.
  spare_ = 0;
}

// Passes sink each piece with its offset: pieces of 5, 3 and 4 bytes come at 0, 5 and 8, and 12 is
// returned. Blocks in full_ were moved there when full, so all their slots count.
template <class Sink>
size_t HugeBufferBase::CopyPieces(Sink sink) const {
  size_t copied = 0;
  auto put = [&](const Piece& p) {
    sink(copied, p.data, p.used);
    copied += p.used;
  };
  if (full_) {
    for (const auto& block : *full_) {
      for (const Piece& p : block->pieces) put(p);
    }
  }
  for (int i = 0; i < used_pieces_; ++i) put(current_->pieces[i]);
  return copied;
}

SharedBuffer HugeBufferBase::Join(bool share_single_piece, const char* internal_error) const {
  if (used_pieces_ == 0) return SharedBuffer();
  // used_pieces_ counts the current block alone, so full_ must be absent too for this to be the
  // only piece.
  if (!full_ && used_pieces_ == 1) {
    const Piece& only = current_->pieces[0];
    // A piece filled this far has no spare room left, so later appends cannot touch the shared
    // bytes. A smaller one is copied.
    if (share_single_piece && only.used >= kSmallPieceRoom) {
      return SharedBuffer(only.owner, only.data, only.used);
    }
    return SharedBuffer::Copy(only.data, only.used);
  }
  const size_t total = static_cast<size_t>(size_);
  auto storage = std::make_shared_for_overwrite<char[]>(total);
  char* out = storage.get();
  size_t copied = CopyPieces([&](size_t at, const char* data, uint32_t n) {
    // Keeps a wrong size_ from writing past the end: with a total of 10 and two pieces of 6, the
    // second is skipped, copied reaches 12 and the check below throws.
    if (at + n <= total) std::memcpy(out + at, data, n);
  });
  if (copied != total) throw Exception(internal_error);
  return SharedBuffer(std::move(storage), out, total);
}

void HugeBufferBase::JoinAppend(std::string& out, const char* internal_error) const {
  if (used_pieces_ == 0) return;
  const size_t base = out.size();
  const size_t total = static_cast<size_t>(size_);
  out.resize(base + total);
  size_t copied = CopyPieces([&](size_t at, const char* data, uint32_t n) {
    if (at + n <= total) std::memcpy(out.data() + base + at, data, n);
  });
  if (copied != total) {
    // Gives the caller's text back at its old length before throwing.
    out.resize(base);
    throw Exception(internal_error);
  }
}

std::string HugeBufferBase::JoinToString(const char* internal_error) const {
  std::string out;
  if (used_pieces_ == 0) return out;
  const size_t total = static_cast<size_t>(size_);
  out.resize(total);
  size_t copied = CopyPieces([&](size_t at, const char* data, uint32_t n) {
    if (at + n <= total) std::memcpy(out.data() + at, data, n);
  });
  if (copied != total) throw Exception(internal_error);
  return out;
}

// The current block goes too: buffers of idle connections (a response's
// collected body, a socket's send queue) are cleared after every use, and
// keeping a block each would cost every idle keep-alive connection.
void HugeBufferBase::Clear() {
  full_.reset();
  current_.reset();
  used_pieces_ = 0;
  // Must go to 0 with the blocks, or the next short append would write through the null current_.
  spare_ = 0;
  size_ = 0;
}

void TZorHugeByteArray::AddEx(std::span<const uint8_t> bytes, int64_t length) {
  size_t n = bytes.size();
  // -1 takes everything, other lengths below 1 nothing. Of 10 bytes, length 4 adds 4 and length 20
  // adds 10.
  if (length != -1) {
    if (length <= 0) return;
    if (static_cast<uint64_t>(length) < n) n = static_cast<size_t>(length);
  }
  AppendCopy(reinterpret_cast<const char*>(bytes.data()), n);
}

void TZorHugeByteArray::Add(std::string_view text, int64_t length) {
  AddEx(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
        length);
}

SharedBuffer TZorHugeByteArray::GetEx() const {
  return Join(true, "TZorHugeByteArray.GetEx: Internal Error.");
}

std::string TZorHugeByteArray::Get() const {
  return JoinToString("TZorHugeByteArray.Get: Internal Error.");
}

void TZorHugeByteArray::AppendTo(std::string& out) const {
  JoinAppend(out, "TZorHugeByteArray.Get: Internal Error.");
}

void TZorHugeString::Add(std::string text, int64_t length) {
  // Unlike AddEx, any negative length takes the whole text.
  if (length == 0) return;
  if (length > 0 && static_cast<uint64_t>(length) < text.size()) {
    text.resize(static_cast<size_t>(length));
  }
  if (text.size() > kSmallPieceRoom) {
    AppendAdopted(std::move(text));
  } else {
    AppendCopy(text.data(), text.size());
  }
}

SharedBuffer TZorHugeString::Get() const {
  return Join(true, "TZorHugeString.Get: Internal error.");
}

}  // namespace zor
