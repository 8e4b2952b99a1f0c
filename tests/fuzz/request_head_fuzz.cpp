// Fuzz target: request and response heads as they come off the wire, the
// request fix-up over them, and URL decoding.
//
// Input: one byte of fix-up switches (bit 0 RemovePrefix, 1 DecodeFileName,
// 2 DecodeQuery, 3 UpperCaseFileName), then the head text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zor/model/convert_error.h"
#include "zor/model/http_header.h"
#include "zor/model/url_fixup.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "request_head fuzz: %s\n", what);
    std::abort();
  }
}

template <class Record>
void ReadBack(Record& record) {
  const int32_t count = record.FieldCount();
  for (int32_t i = 0; i <= count; ++i) {
    const std::string name = record.FieldName(i);
    record.FieldValue(i);
    Check(i < count || name.empty(), "field beyond the count");
  }
  record.GetHeader("HOST");
  record.ContentType();
  try {
    record.ContentLength();
  } catch (const zor::EConvertError&) {
  }
  try {
    zor::TZorHttpValues& cookies = record.Cookies();
    for (int32_t i = 0; i < cookies.ItemCount(); ++i) cookies.Value(cookies.ItemName(i));
  } catch (const zor::EZorInfo&) {
  }
  record.HeaderText();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || data == nullptr) return 0;
  const uint8_t mode = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  zor::TZorServerRequest request;
  request.SetHeaderText(text);
  zor::TZorServerRequestFixup fixup;
  fixup.RemovePrefix = (mode & 1) != 0;
  fixup.DecodeFileName = (mode & 2) != 0;
  fixup.DecodeQuery = (mode & 4) != 0;
  fixup.UpperCaseFileName = (mode & 8) != 0;
  try {
    zor::ApplyFixup(fixup, request);
  } catch (const zor::EZorInfo&) {
  }
  if (fixup.UpperCaseFileName)
    for (char c : request.FileName) Check(c < 'a' || c > 'z', "lower-case letter left in path");
  request.Method();
  try {
    zor::TZorHttpValues& query = request.Query();
    for (int32_t i = 0; i < query.ItemCount(); ++i) query.ValueAt(query.ItemName(i), 0);
    query.Text();
  } catch (const zor::EZorInfo&) {
  }
  ReadBack(request);
  request.Clear();
  request.SetHeaderText(text);

  zor::TZorServerResponse response;
  response.SetHeaderText(text);
  ReadBack(response);

  // Lenient decoding never fails and never grows the text; strict decoding
  // either fails or agrees with it.
  const std::string lenient = zor::DecodeUrl(text, false);
  Check(lenient.size() <= text.size(), "decoding made the text longer");
  if (text.find_first_of("%+") == std::string_view::npos)
    Check(lenient == text, "text without escapes changed");
  try {
    Check(zor::DecodeUrl(text, true) == lenient, "strict and lenient decoding differ");
  } catch (const zor::EConvertError&) {
  }
  return 0;
}
