/*
 * Holds one block of name/value text, in memory or in a temporary file, and turns it into a list
 * of named values and back on demand. Item access first runs Parse if text is pending, which uses
 * ListParse for a one-byte separator and MultipartParser for a longer boundary. Text access first
 * runs PrepareText, which rewrites the text after an item change. The flags needs_parse_ and
 * modified_ tell which form is stale, and temp_fd_ tells where the text lives. A multipart
 * boundary has to be set after Clear and before the text is added.
 */
#include "zor/model/http_values.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "zor/log/log_files.h"
#include "zor/platform/ascii_text.h"

namespace zor {

namespace {

constexpr const char* kWrongObjectType = "Fatal error! Wrong object type in HttpValues!";
constexpr const char* kTempCreateError = "Error creating a temporary file.";
// The file is ours and open; failing to write or read it means the disk is
// full or failing, and the text must not silently come out short.
constexpr const char* kTempWriteError = "Error writing a temporary file.";
constexpr const char* kTempReadError = "Error reading a temporary file.";

constexpr std::string_view kCrLf = "\r\n";

// Being noreturn lets value-returning functions such as ValueOf and CountOf end in a call to this
// without a return statement after it.
[[noreturn]] void Raise(std::string message) { throw EZorInfo(message); }

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Reads exactly len bytes at pos, or throws.
void ReadAt(int fd, int64_t pos, char* out, int64_t len) {
  while (len > 0) {
    // pread takes the position as an argument, as pwrite does in WriteTemp, so searching and
    // appending share one descriptor without a file offset to keep in step.
    ssize_t n = ::pread(fd, out, static_cast<size_t>(len), static_cast<off_t>(pos));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before len bytes were read, so it counts as an error just like a
    // negative result; without that the loop would never end.
    if (n <= 0) Raise(kTempReadError);
    out += n;
    pos += n;
    len -= n;
  }
}

// The text to parse, held in memory. Positions count from 0.
class MemorySource {
 public:
  explicit MemorySource(std::string_view text) : text_(text) {}
  int64_t Size() const { return static_cast<int64_t>(text_.size()); }
  int64_t Find(std::string_view what, int64_t from) const {
    size_t at = text_.find(what, static_cast<size_t>(from));
    // Both sources report "not found" as -1, so the parser can test for a negative position
    // whichever one it reads.
    return at == std::string_view::npos ? -1 : static_cast<int64_t>(at);
  }
  bool StartsWith(int64_t pos, std::string_view what) const {
    // The range test comes first because substr throws when the position lies past the end, and
    // the parser may probe near the end of a truncated text.
    return pos >= 0 && pos <= Size() && text_.substr(static_cast<size_t>(pos)).starts_with(what);
  }
  std::string Read(int64_t pos, int64_t len) const {
    return std::string(text_.substr(static_cast<size_t>(pos), static_cast<size_t>(len)));
  }

 private:
  std::string_view text_;
};

// The text to parse, held in the temporary file. Positions count from 0.
// Searching reads blocks of FileSearchBufferSize bytes plus the length of
// what is sought; consecutive blocks overlap by that length less one byte, so
// a match that straddles two blocks is still found.
class FileSource {
 public:
  FileSource(int fd, int64_t size) : fd_(fd), size_(size) {}
  int64_t Size() const { return size_; }
  int64_t Find(std::string_view what, int64_t from) {
    const int64_t wlen = static_cast<int64_t>(what.size());
    // The lower bound of 1 keeps the search moving when FileSearchBufferSize is set to zero or
    // less: a full block then still advances by two bytes.
    const int64_t block = std::max<int64_t>(1, FileSearchBufferSize.load()) + wlen;
    // The buffer only grows and is kept between calls, so the several searches made for each part
    // do not allocate again.
    if (static_cast<int64_t>(buffer_.size()) < block) buffer_.resize(static_cast<size_t>(block));
    int64_t pos = from;
    while (pos >= 0 && pos + wlen <= size_) {
      const int64_t n = std::min(block, size_ - pos);
      ReadAt(fd_, pos, buffer_.data(), n);
      size_t hit = std::string_view(buffer_.data(), static_cast<size_t>(n)).find(what);
      if (hit != std::string_view::npos) return pos + static_cast<int64_t>(hit);
      if (pos + n >= size_) break;
      // With a setting of 32000 and 40 bytes sought, a block is 32040 bytes and the next one
      // starts 32040 - 39 = 32001 bytes further on. A match at offset 32001 would need byte 32040,
      // just past the first block, and is the first thing the second block sees.
      pos += n - (wlen - 1);
    }
    return -1;
  }
  bool StartsWith(int64_t pos, std::string_view what) {
    const int64_t wlen = static_cast<int64_t>(what.size());
    if (pos < 0 || pos + wlen > size_) return false;
    small_.resize(what.size());
    ReadAt(fd_, pos, small_.data(), wlen);
    return small_ == what;
  }
  std::string Read(int64_t pos, int64_t len) {
    std::string out(static_cast<size_t>(len), '\0');
    ReadAt(fd_, pos, out.data(), len);
    return out;
  }

 private:
  int fd_;
  int64_t size_;
  std::vector<char> buffer_;
  std::string small_;
};

// Cuts the first double-quoted text out of rest: the text between the first
// two double quotes; rest becomes what follows, trimmed.
std::string_view TakeQuoted(std::string_view& rest) {
  size_t open = rest.find('"');
  if (open == std::string_view::npos)
    Raise("Parameter names have to be in quotes. Missing opening <\"> in Multipart text");
  rest.remove_prefix(open + 1);
  size_t close = rest.find('"');
  if (close == std::string_view::npos)
    Raise("Parameter names have to be in quotes. Missing closing <\"> in Multipart text");
  std::string_view inner = rest.substr(0, close);
  rest = TrimControls(rest.substr(close + 1));
  return inner;
}

// Parses a part's disposition line:
//   Content-Disposition: form-data; name="x"[; filename="y"]
struct Disposition {
  std::string name;
  std::string file_name;
};

// Works from left to right, cutting each recognised piece off the front of rest. The order is
// fixed: the form-data type, then name, then optionally filename. Keywords match in any ASCII case
// with surrounding blanks ignored, and anything else raises EZorInfo.
Disposition ParseDisposition(std::string_view line) {
  if (line.empty()) Raise("Missing field name in Multipart text.");
  std::string_view rest = line;
  size_t at = rest.find(':');
  if (at == std::string_view::npos)
    Raise("Missing \":\" (after \"Content-disposition\"?) in Multipart text");
  if (AsciiUpper(TrimControls(rest.substr(0, at))) != "CONTENT-DISPOSITION")
    Raise("Missing \"Content-disposition\" in Multipart data");
  rest.remove_prefix(at + 1);

  at = rest.find(';');
  if (at == std::string_view::npos)
    Raise("Missing \";\" (after \"form-data\"?) in Multipart text.");
  std::string_view kind = rest.substr(0, at);
  if (AsciiUpper(TrimControls(kind)) != "FORM-DATA")
    Raise("Invalid disposition type " + Quoted(kind) +
          ", expecting \"FORM-DATA\" in Multipart text");
  rest.remove_prefix(at + 1);

  at = rest.find('=');
  if (at == std::string_view::npos) Raise("Missing \"=\" (after \"name\"?) in Multipart text.");
  std::string_view param = rest.substr(0, at);
  if (AsciiUpper(TrimControls(param)) != "NAME")
    Raise("Invalid disposition param " + Quoted(param) + ", expecting \"NAME\" in Multipart text");
  rest.remove_prefix(at + 1);

  Disposition out;
  out.name = std::string(TakeQuoted(rest));
  // TakeQuoted has trimmed what follows the name, so trailing blanks alone count as nothing and
  // the part is a text field.
  if (rest.empty()) return out;

  at = rest.find(';');
  if (at == std::string_view::npos)
    Raise("Error. Data after content disposition param: " + Quoted(rest) + ".");
  rest.remove_prefix(at + 1);
  at = rest.find('=');
  if (at == std::string_view::npos) Raise("Missing \"=\" (after \"filename\"?) in Multipart text.");
  param = rest.substr(0, at);
  if (AsciiUpper(TrimControls(param)) != "FILENAME")
    Raise("Invalid disposition param " + Quoted(param) +
          ", expecting \"FILENAME\" in Multipart text");
  rest.remove_prefix(at + 1);
  out.file_name = std::string(TakeQuoted(rest));
  if (!rest.empty()) Raise("Error. Data after content disposition param: " + Quoted(rest) + ".");
  return out;
}

}  // namespace

// The multipart parse, the same over memory and over the file. P stands at
// the two dashes that begin a boundary line; every pass moves it forward, so
// the loop ends on any input.
template <class Source>
class MultipartParser {
 public:
  MultipartParser(TZorHttpValues& values, Source& source)
      : values_(values),
        source_(source),
        boundary_(values.delimiter_),
        dash_boundary_("--" + boundary_),
        crlf_dash_boundary_("\r\n--" + boundary_) {}

  // Example with boundary X: in `--X`, CRLF, `Content-Disposition: form-data; name="a"`, CRLF,
  // CRLF, `1`, CRLF, `--X--`, the boundary is found at 2, so p starts at 0. The disposition line
  // runs from 5 to 45, the blank line is at 47 and the data starts at 49. The closing match is at
  // 50, giving length 1, and p moves to 52 for the next pass, which sees the final dashes and
  // returns.
  void Run() {
    const int64_t size = source_.Size();
    const int64_t blen = static_cast<int64_t>(boundary_.size());
    const int64_t first = source_.Find(boundary_, 0);
    // Covers both a boundary that does not occur (-1) and one with no room for two dashes before
    // it. Neither is an error; the text just yields no items.
    if (first < 2) return;
    int64_t p = first - 2;
    for (;;) {
      if (!source_.StartsWith(p + 2, boundary_)) return;
      // Two more bytes must follow the boundary, either the closing dashes or a CRLF. A text that
      // ends sooner ends the parse quietly.
      if (p + 2 + blen + 2 > size) return;
      // Only the first pass can fail here, since the first search looks for the bare boundary;
      // later passes arrive at positions already matched with their dashes.
      if (!source_.StartsWith(p, "--"))
        Raise("Missing \"--\" at the beginning of a new Multipart data");
      p += 2 + blen;
      if (source_.StartsWith(p, "--")) return;
      if (!source_.StartsWith(p, kCrLf)) Raise("Missing <CRLF> after Delimiter in Multipart text");

      const int64_t line_start = p + 2;
      int64_t crlf = source_.Find(kCrLf, line_start);
      if (crlf < 0) Raise("Missing <CRLF> in Multipart text");
      const Disposition part = ParseDisposition(source_.Read(line_start, crlf - line_start));

      p = crlf + 2;
      // A boundary right after the disposition line means the part has no blank line and no data,
      // so nothing is stored for its name.
      if (source_.StartsWith(p, dash_boundary_)) continue;
      // Further part headers (a content type, ...) are skipped up to the
      // blank line.
      crlf = source_.Find(kCrLf, p);
      if (crlf < 0) Raise("Missing <CRLF> after content disposition param.");
      bool at_boundary = false;
      // A CRLF found exactly at p is the blank line that ends the headers. Otherwise p steps over
      // one header line and the search repeats.
      while (crlf != p) {
        p = crlf + 2;
        if (source_.StartsWith(p, dash_boundary_)) {
          at_boundary = true;
          break;
        }
        crlf = source_.Find(kCrLf, p);
        if (crlf < 0) Raise("Missing <CRLF> after content header.");
      }
      if (at_boundary) continue;

      p += 2;
      // Here the blank line's own CRLF is what precedes the boundary, so the part has no data
      // section and is dropped. With one more CRLF, the search below matches at p itself and an
      // empty value is stored.
      if (source_.StartsWith(p, dash_boundary_)) continue;
      const int64_t end = source_.Find(crlf_dash_boundary_, p);
      if (end < 0) Raise("Delimiter missing after Multipart data.");
      // A part with `filename=""` takes the text branch and keeps its data as a value. For a named
      // file only the position and length are recorded, so its data is not copied.
      if (!part.file_name.empty()) {
        values_.StoreUpload(part.name, part.file_name, p, end - p);
      } else {
        values_.StoreTextValue(part.name, source_.Read(p, end - p));
      }
      // Skips only the CRLF that closes the data, leaving p on the dashes of the next boundary as
      // the loop expects.
      p = end + 2;
    }
  }

 private:
  TZorHttpValues& values_;
  Source& source_;
  const std::string& boundary_;
  const std::string dash_boundary_;
  const std::string crlf_dash_boundary_;
};

std::string TStringArray::Item(int32_t index) const {
  if (index < 0 || index >= Count()) return {};
  return items_[static_cast<size_t>(index)];
}

void TStringArray::SetLast(std::string value) {
  if (!value.empty()) {
    if (items_.empty()) {
      items_.push_back(std::move(value));
    } else {
      items_.back() = std::move(value);
    }
  } else if (!items_.empty()) {
    items_.pop_back();
  }
}

TZorHttpValues::TZorHttpValues() = default;

TZorHttpValues::~TZorHttpValues() {
  try {
    DeleteTempFile();
    DestroyItems();
  } catch (const std::exception& e) {
    if (LogExceptions) LogException("TZorHttpValues.Destroy", e, "ERROR");
  }
}

std::string TZorHttpValues::Text() {
  PrepareText();
  if (temp_fd_) return ReadTempFile();
  return memory_text_;
}

std::string TZorHttpValues::TextPart(int64_t start, int64_t length) {
  PrepareText();
  const int64_t size = temp_fd_ ? temp_file_size_ : static_cast<int64_t>(memory_text_.size());
  // Start is clamped first because it sets the upper limit for length. In a text of 100 bytes,
  // start 90 and length 50 give the last 10 bytes.
  start = std::clamp<int64_t>(start, 0, size);
  length = std::clamp<int64_t>(length, 0, size - start);
  if (!temp_fd_) return memory_text_.substr(static_cast<size_t>(start), static_cast<size_t>(length));
  std::string out(static_cast<size_t>(length), '\0');
  ReadAt(temp_fd_.Get(), start, out.data(), length);
  return out;
}

void TZorHttpValues::SetText(std::string_view text) {
  // Clear also drops the delimiter, so a boundary set earlier is lost here. To load a multipart
  // body, call Clear, SetDelimiter and then AddText.
  Clear();
  AddText(text);
}

void TZorHttpValues::AddText(std::string_view text) {
  // Pending item changes must be written into the text before anything is appended, or the new
  // text would follow an outdated one.
  PrepareText();
  if (temp_fd_) {
    // Once a file is in use, further text goes there whatever its size. The limit is inclusive:
    // with the default of 16000, holding 10000 bytes and adding 6000 moves the text to the file.
    WriteTemp(text);
  } else if (static_cast<int64_t>(memory_text_.size()) + static_cast<int64_t>(text.size()) >=
             FormDataMemoryLimit.load()) {
    // memory_text_ is emptied only after both writes succeed. If either throws, the file is
    // removed and the object still holds the text it had before the call.
    CreateTempFile();
    try {
      WriteTemp(memory_text_);
      WriteTemp(text);
    } catch (...) {
      DeleteTempFile();
      throw;
    }
    memory_text_.clear();
  } else {
    memory_text_.append(text);
  }
  needs_parse_ = true;
}

std::string TZorHttpValues::Delimiter() {
  // Parsing comes first because it may pick the separator from the text itself.
  EnsureParsed();
  return delimiter_.empty() ? std::string("&") : delimiter_;
}

void TZorHttpValues::SetDelimiter(std::string_view delimiter) {
  // Text already held is parsed with the old delimiter first, and the change then makes
  // PrepareText write it out with the new one: `a=1&b=2` after setting `;` reads back as
  // `a=1;b=2`.
  EnsureParsed();
  if (delimiter_ == delimiter) return;
  delimiter_ = std::string(delimiter);
  modified_ = true;
}

int32_t TZorHttpValues::ItemCount() {
  EnsureParsed();
  return items_.Count();
}

std::string TZorHttpValues::ItemName(int32_t index) {
  EnsureParsed();
  if (index < 0 || index >= items_.Count()) return {};
  return std::string(items_.GetName(index));
}

namespace {

// A name with several values yields its last one, and a file part yields its file name. A null
// object is a name without values and yields empty text.
std::string ValueOf(const FastListObject* obj) {
  if (obj == nullptr) return {};
  if (auto* arr = dynamic_cast<const TStringArray*>(obj)) return arr->Last();
  if (auto* up = dynamic_cast<const TUploadFileObject*>(obj)) return up->FileName;
  Raise(kWrongObjectType);
}

int32_t CountOf(const FastListObject* obj) {
  if (obj == nullptr) return 0;
  if (auto* arr = dynamic_cast<const TStringArray*>(obj)) return arr->Count();
  if (dynamic_cast<const TUploadFileObject*>(obj) != nullptr) return 1;
  Raise(kWrongObjectType);
}

std::string ValueAtOf(const FastListObject* obj, int32_t index) {
  if (obj == nullptr) return {};
  if (auto* arr = dynamic_cast<const TStringArray*>(obj)) return arr->Item(index);
  if (auto* up = dynamic_cast<const TUploadFileObject*>(obj)) return up->FileName;
  Raise(kWrongObjectType);
}

}  // namespace

std::string TZorHttpValues::ItemValue(int32_t index) {
  EnsureParsed();
  if (index < 0 || index >= items_.Count()) return {};
  return ValueOf(items_.GetObject(index));
}

void TZorHttpValues::SetItemName(int32_t index, std::string_view name) {
  EnsureParsed();
  if (index < 0 || index >= items_.Count()) return;
  // An unchanged name must not set modified_, so that the original text is kept byte for byte
  // instead of being rebuilt.
  if (items_.GetName(index) == name) return;
  items_.SetName(index, std::string(name));
  modified_ = true;
}

void TZorHttpValues::SetItemValue(int32_t index, std::string_view value) {
  EnsureParsed();
  if (index < 0 || index >= items_.Count()) return;
  FastListObject* obj = items_.GetObject(index);
  if (obj == nullptr) {
    if (value.empty()) return;
    auto arr = std::make_unique<TStringArray>();
    arr->Add(std::string(value));
    items_.SetObject(index, arr.release());
    modified_ = true;
  } else if (auto* arr = dynamic_cast<TStringArray*>(obj)) {
    arr->SetLast(std::string(value));
    if (arr->Count() == 0) {
      // An array never stays behind empty: the name remains in the list with a null object, the
      // same state the first branch starts from. The slot is cleared before the delete so that it
      // does not point at freed memory.
      items_.SetObject(index, nullptr);
      delete arr;
    }
    modified_ = true;
  } else if (auto* up = dynamic_cast<TUploadFileObject*>(obj)) {
    if (up->FileName == value) return;
    up->FileName = std::string(value);
    modified_ = true;
  } else {
    Raise(kWrongObjectType);
  }
}

FastListObject* TZorHttpValues::ObjectOf(std::string_view name) {
  EnsureParsed();
  int32_t index = items_.Find(name);
  // An absent name and a name with a null object both give null, so Value and ValueCount cannot
  // tell them apart.
  return index < 0 ? nullptr : items_.GetObject(index);
}

std::string TZorHttpValues::Value(std::string_view name) { return ValueOf(ObjectOf(name)); }

int32_t TZorHttpValues::ValueCount(std::string_view name) { return CountOf(ObjectOf(name)); }

std::string TZorHttpValues::ValueAt(std::string_view name, int32_t index) {
  return ValueAtOf(ObjectOf(name), index);
}

const TUploadFileObject* TZorHttpValues::UploadFile(std::string_view name) {
  // Null for an absent name and for one that holds text values. The record belongs to this object
  // and is freed by Clear, so callers must not keep the pointer beyond that.
  return dynamic_cast<const TUploadFileObject*>(ObjectOf(name));
}

void TZorHttpValues::Clear() {
  needs_parse_ = false;
  modified_ = false;
  DeleteTempFile();
  delimiter_.clear();
  memory_text_.clear();
  DestroyItems();
}

void TZorHttpValues::PrepareText() {
  if (!modified_) return;
  modified_ = false;
  const std::string d = delimiter_.empty() ? std::string("&") : delimiter_;
  memory_text_.clear();
  // The items are now the text: a temporary file still holding the text they
  // were parsed from would otherwise be given out in place of the changes.
  DeleteTempFile();
  const int32_t count = items_.Count();
  if (count == 0) return;
  auto for_each_value = [&](int32_t i, auto&& emit) {
    const FastListObject* obj = items_.GetObject(i);
    // A null object counts as 0 and still emits once, with empty text, so a name without values is
    // written as `name=` and not lost. Two or more values are written one by one in their stored
    // order.
    if (CountOf(obj) < 2) {
      emit(ValueOf(obj));
    } else {
      for (int32_t k = 0; k < CountOf(obj); ++k) emit(ValueAtOf(obj, k));
    }
  };
  // The length of the delimiter alone selects the format: one byte is a list separator, anything
  // longer a multipart boundary. Parse applies the same test.
  if (d.size() == 1) {
    for (int32_t i = 0; i < count; ++i) {
      const std::string_view name = items_.GetName(i);
      for_each_value(i, [&](const std::string& v) {
        // Each pair adds at least its "=", so the text is empty only before the first pair and no
        // separator is written there.
        if (!memory_text_.empty()) memory_text_ += d;
        memory_text_.append(name).append("=").append(v);
      });
    }
  } else {
    for (int32_t i = 0; i < count; ++i) {
      const std::string_view name = items_.GetName(i);
      for_each_value(i, [&](const std::string& v) {
        memory_text_.append("--").append(d).append(kCrLf);
        memory_text_.append("Content-Disposition: form-data; name=\"").append(name).append("\"");
        memory_text_.append(kCrLf).append(kCrLf).append(v).append(kCrLf);
      });
    }
    memory_text_.append("--").append(d).append("--").append(kCrLf);
  }
}

void TZorHttpValues::Parse() {
  needs_parse_ = false;
  if (memory_text_.empty() && !temp_fd_) {
    // Clear also drops the delimiter and any items left from earlier text.
    Clear();
    return;
  }
  // The list parse and the separator detection below work on memory_text_. The file is deleted
  // only after the read succeeds, so a failed read does not lose the text.
  if (delimiter_.size() <= 1 && temp_fd_) {
    memory_text_ = ReadTempFile();
    DeleteTempFile();
  }
  if (temp_fd_) {
    FileSource source(temp_fd_.Get(), temp_file_size_);
    MultipartParser<FileSource>(*this, source).Run();
    return;
  }
  if (delimiter_.empty()) {
    const size_t semi = memory_text_.find(';');
    const size_t amp = memory_text_.find('&');
    // The separator that occurs first wins. npos is the largest size_t, so one that is missing
    // loses the comparison: in `a=1;b=2` semi is 3 and amp is npos, giving `;`. With neither
    // present, delimiter_ stays empty and `&` is used below.
    if (semi != std::string::npos || amp != std::string::npos) delimiter_ = semi < amp ? ";" : "&";
  }
  const std::string d = delimiter_.empty() ? std::string("&") : delimiter_;
  if (d.size() == 1) {
    ListParse(d);
  } else {
    MemorySource source(memory_text_);
    MultipartParser<MemorySource>(*this, source).Run();
  }
}

// Splits memory_text_ at each separator; the delimiter must not be empty. Names are trimmed,
// values are kept exactly as written, and an item without "=" is skipped. Only the first "="
// divides, so `a=b=c` gives the value `b=c`.
void TZorHttpValues::ListParse(std::string_view delimiter) {
  const std::string_view text = memory_text_;
  const char d = delimiter[0];
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(d, start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view item = text.substr(start, end - start);
    // For the last item end is the text size, so start becomes size + 1 and the loop condition
    // fails.
    start = end + 1;
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    StoreTextValue(TrimControls(item.substr(0, eq)), std::string(item.substr(eq + 1)));
  }
}

// A repeated name collects its values in one array in order of arrival, so `a=1&a=2` gives one
// item with two values. A name already held by a file part cannot also take text.
void TZorHttpValues::StoreTextValue(std::string_view name, std::string value) {
  const int32_t index = items_.Find(name);
  if (index < 0) {
    auto arr = std::make_unique<TStringArray>();
    arr->Add(std::move(value));
    // The pointer is released only after Add returns, so the array is still freed if Add throws.
    items_.Add(std::string(name), arr.get());
    arr.release();
    return;
  }
  FastListObject* obj = items_.GetObject(index);
  if (obj == nullptr) {
    auto arr = std::make_unique<TStringArray>();
    arr->Add(std::move(value));
    items_.SetObject(index, arr.release());
  } else if (auto* arr = dynamic_cast<TStringArray*>(obj)) {
    arr->Add(std::move(value));
  } else if (dynamic_cast<TUploadFileObject*>(obj) != nullptr) {
    Raise("Duplicate value for " + Quoted(name) + " in Multipart text");
  } else {
    Raise(kWrongObjectType);
  }
}

// Records where the data stands without reading it. A second file under the same name overwrites
// the first record, while a name that already holds text raises an error.
void TZorHttpValues::StoreUpload(std::string_view name, std::string_view file_name, int64_t start,
                                 int64_t length) {
  auto fill = [&](TUploadFileObject& up) {
    up.FileName = std::string(file_name);
    up.DataStart = start;
    up.DataLength = length;
  };
  const int32_t index = items_.Find(name);
  if (index < 0) {
    auto up = std::make_unique<TUploadFileObject>();
    fill(*up);
    items_.Add(std::string(name), up.get());
    up.release();
    return;
  }
  FastListObject* obj = items_.GetObject(index);
  if (obj == nullptr) {
    auto up = std::make_unique<TUploadFileObject>();
    fill(*up);
    items_.SetObject(index, up.release());
  } else if (auto* up = dynamic_cast<TUploadFileObject*>(obj)) {
    fill(*up);
  } else if (dynamic_cast<TStringArray*>(obj) != nullptr) {
    Raise("Duplicate value for " + Quoted(name) + " in Multipart text");
  } else {
    Raise(kWrongObjectType);
  }
}

void TZorHttpValues::DestroyItems() noexcept {
  // The list holds plain pointers that this class owns, so the objects have to be deleted before
  // the list is cleared. Deleting a null entry does nothing.
  for (int32_t i = 0; i < items_.Count(); ++i) delete items_.GetObject(i);
  items_.Clear();
}

// Resets the descriptor, name and size together, because temp_fd_ is what the other methods test
// to decide where the text is. Harmless when no file is in use.
void TZorHttpValues::DeleteTempFile() noexcept {
  if (!temp_file_name_.empty()) ::unlink(temp_file_name_.c_str());
  temp_fd_.Reset();
  temp_file_name_.clear();
  temp_file_size_ = 0;
}

void TZorHttpValues::CreateTempFile() {
  const char* dir = std::getenv("TMPDIR");
  std::string path = (dir != nullptr && *dir != '\0') ? dir : "/tmp";
  if (path.back() != '/') path += '/';
  // mkostemp overwrites the six X characters in place, so path holds the real file name
  // afterwards, ready for the later unlink. With TMPDIR set to `/var/tmp` the template is
  // `/var/tmp/ZORXXXXXX`.
  path += "ZORXXXXXX";
  // mkostemp makes the file new (O_EXCL) with mode 0600, so no other user can
  // read the request's text or have planted a file or link under the name.
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) Raise(kTempCreateError);
  temp_fd_.Reset(fd);
  temp_file_name_ = std::move(path);
  temp_file_size_ = 0;
}

// Appends at temp_file_size_, continuing after short writes and interrupted calls.
void TZorHttpValues::WriteTemp(std::string_view data) {
  const int64_t start = temp_file_size_;
  const char* p = data.data();
  size_t left = data.size();
  int64_t pos = start;
  while (left > 0) {
    ssize_t n = ::pwrite(temp_fd_.Get(), p, left, static_cast<off_t>(pos));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Nothing of this call is kept: the file goes back to what it held.
      [[maybe_unused]] const int rc = ::ftruncate(temp_fd_.Get(), static_cast<off_t>(start));
      Raise(kTempWriteError);
    }
    p += n;
    left -= static_cast<size_t>(n);
    pos += n;
  }
  // The size moves only once all bytes are written, so after a failure it still marks the end of
  // the earlier text.
  temp_file_size_ = pos;
}

std::string TZorHttpValues::ReadTempFile() const {
  std::string out(static_cast<size_t>(temp_file_size_), '\0');
  ReadAt(temp_fd_.Get(), 0, out.data(), temp_file_size_);
  return out;
}

}  // namespace zor
