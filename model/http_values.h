// Query and form values: a text of named values (a=1&b=2, or a multipart
// form-data body) and the list of names, each with one or more values, that
// it parses into. The request record keeps one for the query of the request
// target (Query), one for the request body (FormValues) and one for the
// cookie field (Cookies).
//
// Text and items take turns as the authoritative form: adding text marks the
// items stale (NeedsParse), changing items marks the text stale (Modified);
// each is rebuilt lazily from the other, at most once per change.
//
// Text of FormDataMemoryLimit bytes or more lives in a temporary file (name
// prefix "ZOR", mode 0600, in $TMPDIR or /tmp) instead of memory. The file
// belongs to this object alone: it is deleted by Clear, by destruction, and
// when a list parse moves the text back into memory. A multipart part that
// names a file is recorded by position and length in the text; the file name
// it gives is data only and is never used as a path.
//
// Errors: malformed multipart text, a temporary file that cannot be made or
// written, and an unexpected value object raise EZorInfo (fixed English
// texts). After a parse error the entries found so far remain and the text is
// not parsed again until more text is added.
//
// Threads: one owner thread at a time (the connection's thread); no locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zor/containers/fast_lists.h"
#include "zor/platform/exception.h"
#include "zor/platform/fd.h"

namespace zor {

// Exceptions of the value records.
class EZorInfo : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const override { return "EZorInfo"; }
};

// Bytes of text held in memory before it moves into a temporary file.
inline std::atomic<int32_t> FormDataMemoryLimit{16000};
// Bytes read at a time when searching the temporary file.
inline std::atomic<int32_t> FileSearchBufferSize{32000};

// The values given for one name, in the order given.
class TStringArray : public FastListObject {
 public:
  void Add(std::string value) { items_.push_back(std::move(value)); }
  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  // Empty text outside the range.
  std::string Item(int32_t index) const;
  // Empty text when there is none.
  std::string Last() const { return items_.empty() ? std::string() : items_.back(); }
  // A non-empty value replaces the last item (or is added when there is
  // none); an empty value removes the last item, if any.
  void SetLast(std::string value);

 private:
  std::vector<std::string> items_;
};

// A multipart part that named a file: where its data stands in the values'
// text. DataStart counts from 0 in the text as Text gives it, whether that
// text is held in memory or in the temporary file.
class TUploadFileObject : public FastListObject {
 public:
  std::string FileName;
  int64_t DataStart = 0;
  int64_t DataLength = 0;
};

class TZorHttpValues {
 public:
  TZorHttpValues();
  TZorHttpValues(const TZorHttpValues&) = delete;
  TZorHttpValues& operator=(const TZorHttpValues&) = delete;
  virtual ~TZorHttpValues();

  // The whole text: rebuilt from the items when they were changed, read from
  // the temporary file when one is in use.
  virtual std::string Text();
  // Up to length bytes of Text from start (both clamped to the text), read
  // from the temporary file alone when one is in use: an upload's data
  // (DataStart, DataLength) can be read piece by piece without the whole
  // text in memory. Raises EZorInfo when the file cannot be read.
  std::string TextPart(int64_t start, int64_t length);
  // Clear, then AddText.
  virtual void SetText(std::string_view text);
  // Appends text; moves the text into a temporary file once it reaches
  // FormDataMemoryLimit. Raises EZorInfo when no temporary file can be made
  // or written; the text of that call is then not kept.
  void AddText(std::string_view text);

  // The list separator or multipart boundary; "&" when none is set or found.
  std::string Delimiter();
  void SetDelimiter(std::string_view delimiter);

  int32_t ItemCount();
  std::string ItemName(int32_t index);
  std::string ItemValue(int32_t index);
  void SetItemName(int32_t index, std::string_view name);
  void SetItemValue(int32_t index, std::string_view value);

  // By name, without regard to ASCII letter case.
  std::string Value(std::string_view name);
  int32_t ValueCount(std::string_view name);
  std::string ValueAt(std::string_view name, int32_t index);
  // The upload record of a file part, or null.
  const TUploadFileObject* UploadFile(std::string_view name);

  virtual void Clear();

  // True while the values were neither taken apart into items nor changed
  // since they were last emptied: text added then gives the same text and
  // items as setting the joined text anew.
  bool Unparsed() const { return !modified_ && delimiter_.empty() && items_.Count() == 0; }
  // No text is held (in memory or in the file); meaningful while not Modified.
  bool HoldsNoText() const { return !temp_fd_ && memory_text_.empty(); }

  bool Modified() const { return modified_; }
  bool NeedsParse() const { return needs_parse_; }
  int64_t TempFileSize() const { return temp_file_size_; }
  const std::string& TempFileName() const { return temp_file_name_; }

 private:
  using ItemList = tZorFastStrObjList;

  void PrepareText();
  void Parse();
  void EnsureParsed() {
    if (needs_parse_) Parse();
  }
  void ListParse(std::string_view delimiter);
  template <class Source>
  void MultipartParse(Source& source);
  void StoreTextValue(std::string_view name, std::string value);
  void StoreUpload(std::string_view name, std::string_view file_name, int64_t start,
                   int64_t length);
  void DestroyItems() noexcept;
  void DeleteTempFile() noexcept;
  void CreateTempFile();
  void WriteTemp(std::string_view data);
  std::string ReadTempFile() const;
  FastListObject* ObjectOf(std::string_view name);

  bool modified_ = false;
  bool needs_parse_ = false;
  ItemList items_;
  std::string delimiter_;
  std::string memory_text_;
  int64_t temp_file_size_ = 0;
  std::string temp_file_name_;
  // Kept open while the file is in use: the file is only ever reached through
  // the descriptor that created it, never reopened by name.
  UniqueFd temp_fd_;

  template <class Source>
  friend class MultipartParser;
};

}  // namespace zor
