// Fuzz target: query, cookie and form texts, list form and multipart form,
// parsed from memory and from the temporary file.
//
// Input: one mode byte, then (multipart modes) the boundary up to the first
// LF, then the text. Mode bits: 0-1 the delimiter (0 found by itself, 1 ";",
// 2 the boundary from the input, 3 the fixed boundary "b0und"); 2 add the
// text in pieces rather than at once; 3-7 the piece size.
//
// Each text is parsed twice: with the default limits (held in memory) and
// with a tiny memory limit and search block (held in the temporary file,
// found across block edges). Both must give the same entries or the same
// message, upload records must point into the text just before a boundary,
// the text must read back as it was added, and no temporary file may stay
// behind.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zor/model/http_values.h"

namespace {

constexpr int32_t kTinyMemoryLimit = 48;
constexpr int32_t kTinySearchBlock = 5;
constexpr int32_t kMaxValuesShown = 16;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "http_values fuzz: %s\n", what);
    std::abort();
  }
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

struct Input {
  bool multipart = false;
  std::string_view delimiter;
  bool pieces = false;
  size_t piece = 1;
  std::string_view text;
};

std::string Outcome(const Input& in, int32_t memory_limit, int32_t search_block) {
  zor::FormDataMemoryLimit = memory_limit;
  zor::FileSearchBufferSize = search_block;
  std::string out, temp_name;
  {
    zor::TZorHttpValues values;
    if (!in.delimiter.empty()) values.SetDelimiter(in.delimiter);
    if (in.pieces) {
      for (size_t at = 0; at < in.text.size(); at += in.piece)
        values.AddText(in.text.substr(at, in.piece));
    } else {
      values.AddText(in.text);
    }
    temp_name = values.TempFileName();
    if (static_cast<int64_t>(in.text.size()) >= memory_limit)
      Check(!temp_name.empty(), "large text not moved into a temporary file");

    try {
      values.ItemCount();
    } catch (const zor::EZorInfo& e) {
      out = std::string("error: ") + e.what() + "\n";
    }
    const std::string text = values.Text();
    Check(text == in.text, "text does not read back as added");
    const std::string boundary = "\r\n--" + values.Delimiter();

    const int32_t count = values.ItemCount();
    for (int32_t i = 0; i < count; ++i) {
      const std::string name = values.ItemName(i);
      out += name + "=" + values.ItemValue(i) + ":";
      if (const zor::TUploadFileObject* up = values.UploadFile(name)) {
        Check(up->DataStart >= 0 && up->DataLength >= 0 &&
                  up->DataStart + up->DataLength <= static_cast<int64_t>(text.size()),
              "upload record outside the text");
        Check(text.compare(static_cast<size_t>(up->DataStart + up->DataLength), boundary.size(),
                           boundary) == 0,
              "upload data not followed by a boundary");
        out += "<" + up->FileName + "@" + std::to_string(up->DataStart) + "+" +
               std::to_string(up->DataLength) + ">";
      }
      const int32_t n = values.ValueCount(name);
      out += std::to_string(n);
      for (int32_t k = 0; k < n && k < kMaxValuesShown; ++k) out += "|" + values.ValueAt(name, k);
      out += "\n";
    }

    // The items changed: the text is rebuilt from them and parses again.
    if (count > 0) {
      values.SetItemValue(0, "v");
      values.SetItemName(count - 1, "renamed");
      const std::string rebuilt = values.Text();
      zor::TZorHttpValues again;
      if (in.multipart) again.SetDelimiter(values.Delimiter());
      again.AddText(rebuilt);
      try {
        again.ItemCount();
      } catch (const zor::EZorInfo&) {
      }
    }
    if (!values.TempFileName().empty()) temp_name = values.TempFileName();
    values.Clear();
    Check(temp_name.empty() || !FileExists(temp_name), "temporary file left after Clear");
    values.AddText(in.text);
    if (!values.TempFileName().empty()) temp_name = values.TempFileName();
  }
  Check(temp_name.empty() || !FileExists(temp_name), "temporary file left after destruction");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || data == nullptr) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const uint8_t mode = data[0];
  Input in;
  in.pieces = (mode & 4) != 0;
  in.piece = 1 + (mode >> 3);
  switch (mode & 3) {
    case 1:
      in.delimiter = ";";
      break;
    case 2: {
      const size_t lf = rest.find('\n');
      if (lf == std::string_view::npos || lf < 2) return 0;
      in.delimiter = rest.substr(0, lf);
      rest.remove_prefix(lf + 1);
      in.multipart = true;
      break;
    }
    case 3:
      in.delimiter = "b0und";
      in.multipart = true;
      break;
  }
  in.text = rest;

  const int32_t memory_limit = zor::FormDataMemoryLimit;
  const int32_t search_block = zor::FileSearchBufferSize;
  const std::string in_memory = Outcome(in, memory_limit, search_block);
  const std::string in_file = Outcome(in, kTinyMemoryLimit, kTinySearchBlock);
  zor::FormDataMemoryLimit = memory_limit;
  zor::FileSearchBufferSize = search_block;
  if (in_memory != in_file) {
    std::fprintf(stderr, "memory:\n%s\nfile:\n%s\n", in_memory.c_str(), in_file.c_str());
    Check(false, "memory and temporary file parse differently");
  }
  return 0;
}
