// Growable buffers: collect bytes from many small or large appends without
// ever moving what they already hold, and join them once when the whole
// content is asked for.
//
// Data goes into pieces: an append of fewer than 255 bytes goes into the spare
// room of the last piece, or starts a piece with room for 254 bytes; an append
// of 255 bytes or more becomes a piece of exactly its own size. Pieces are kept
// in blocks of 16. Joining copies every byte once, except that a single piece
// of 254 bytes or more is handed out as it is (a SharedBuffer sharing the
// piece's storage), by TZorHugeByteArray::GetEx and TZorHugeString::Get.
// TZorHugeString also keeps a large text as the caller's own string (moved in,
// its bytes not copied).
//
// Joining does not empty a buffer; a consumer calls Clear afterwards. Neither
// class has a lock of its own: each buffer belongs to one owner, which
// serialises its use. A SharedBuffer handed out stays valid and unchanged
// whatever the buffer does afterwards; it may be passed to other threads.
//
// Errors: a join whose copied byte count differs from the size throws
// zor::Exception ("TZorHugeByteArray.GetEx: Internal Error.",
// "TZorHugeByteArray.Get: Internal Error.", "TZorHugeString.Get: Internal
// error."); it marks a broken size count and cannot happen otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zor {

// An immutable, shared run of bytes. Copies share the storage; the bytes are
// freed with the last copy. Any thread may read it.
class SharedBuffer {
 public:
  SharedBuffer() = default;
  SharedBuffer(std::shared_ptr<const void> owner, const char* data, size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}

  // Copies n bytes into a new buffer.
  static SharedBuffer Copy(const void* data, size_t n);
  // Takes over the string's storage; its bytes are not copied (short strings
  // held inside the string object itself aside).
  static SharedBuffer Adopt(std::string&& text);

  const char* data() const { return data_; }
  const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(data_); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const char* begin() const { return data_; }
  const char* end() const { return data_ + size_; }
  char operator[](size_t i) const { return data_[i]; }
  std::string_view view() const { return {data_, size_}; }
  operator std::string_view() const { return view(); }
  std::span<const uint8_t> span() const { return {bytes(), size_}; }
  std::string str() const { return std::string(data_, size_); }

  friend bool operator==(const SharedBuffer& a, std::string_view b) { return a.view() == b; }

 private:
  std::shared_ptr<const void> owner_;
  const char* data_ = "";
  size_t size_ = 0;
};

// The piece and block bookkeeping both buffers share. Not used directly.
class HugeBufferBase {
 public:
  static constexpr int kPiecesPerBlock = 16;
  static constexpr uint32_t kSmallPieceRoom = 254;  // appends below 255 bytes share pieces

  HugeBufferBase();
  HugeBufferBase(const HugeBufferBase&) = delete;
  HugeBufferBase& operator=(const HugeBufferBase&) = delete;
  ~HugeBufferBase();

  // Number of bytes added since the last Clear.
  int64_t Size() const { return size_; }
  // Forgets everything; the current block stays for reuse.
  void Clear();

  // Piece accounting, for tests and diagnostics.
  int64_t PieceCount() const {
    return static_cast<int64_t>(FullBlockCount()) * kPiecesPerBlock + used_pieces_;
  }
  size_t FullBlockCount() const { return full_ ? full_->size() : 0; }
  uint32_t SpareRoom() const { return spare_; }

 protected:
  struct Piece {
    std::shared_ptr<const void> owner;  // keeps the storage alive
    char* data = nullptr;
    uint32_t used = 0;
  };
  struct Block {
    Piece pieces[kPiecesPerBlock];
  };

  // Appends n bytes, copying them.
  void AppendCopy(const char* data, size_t n);
  // Appends a whole text of 255 bytes or more as its own piece, not copied.
  void AppendAdopted(std::string&& text);
  // The content as one buffer; a single piece of 254 bytes or more is handed
  // out without copying when share_single_piece is set.
  SharedBuffer Join(bool share_single_piece, const char* internal_error) const;
  // The content copied into a string.
  std::string JoinToString(const char* internal_error) const;
  // The content appended to out.
  void JoinAppend(std::string& out, const char* internal_error) const;

 private:
  Piece& NewPiece();
  template <class Sink>
  size_t CopyPieces(Sink sink) const;

  int64_t size_ = 0;
  // The blocks before the current one, made when the first block fills: a
  // connection holds several buffers, most of which never get that far.
  std::unique_ptr<std::vector<std::unique_ptr<Block>>> full_;
  std::unique_ptr<Block> current_;
  int used_pieces_ = 0;  // in current_; 0 without it
  uint32_t spare_ = 0;  // room left after the last piece's used bytes
};

// Byte buffer: the send queue, the request reader's content buffer, the HTTP
// server's write buffer. No lock of its own.
class TZorHugeByteArray : public HugeBufferBase {
 public:
  // Appends the first `length` bytes; -1 means all of them, any other length
  // of 0 or below adds nothing, a length beyond the bytes given is cut to them.
  void AddEx(std::span<const uint8_t> bytes, int64_t length = -1);
  // The same for the bytes of a text.
  void Add(std::string_view text, int64_t length = -1);
  // Appends n bytes (no length convention).
  void Append(const void* data, size_t n) { AppendCopy(static_cast<const char*>(data), n); }

  // Everything added, in order; a single piece of 254 bytes or more is shared,
  // not copied.
  SharedBuffer GetEx() const;
  // Everything added, copied into a text.
  std::string Get() const;
  // Everything added, appended to out (whose storage is reused).
  void AppendTo(std::string& out) const;
};

// 8-bit text buffer. No lock of its own.
class TZorHugeString : public HugeBufferBase {
 public:
  // Appends the first `length` bytes of the text; any negative length means
  // the whole text, 0 adds nothing. A text of 255 bytes or more is kept as it
  // is (move it in to avoid any copy).
  void Add(std::string text, int64_t length = -1);
  // Everything added, in order; a single piece of 254 bytes or more is shared,
  // not copied.
  SharedBuffer Get() const;
};

}  // namespace zor
