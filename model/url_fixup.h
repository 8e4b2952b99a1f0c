// URL decoding and the request fix-up: what the HTTP reader does to a request
// once its head is complete, as the data server's settings ask (strip an
// absolute "http://host" form from the path, decode %XX escapes in the path
// and the query, upper-case the path), so that handlers can compare paths
// simply.
//
// Threads: ApplyFixup runs on the connection's thread, on that connection's
// request. A settings object is copied into every per-connection server when
// it is made and only read afterwards.
#pragma once

#include <string>
#include <string_view>

#include "zor/model/http_header.h"

namespace zor {

// The fix-up settings of a data server; all off when created. Copying copies
// the four settings and nothing else.
class TZorServerRequestFixup {
 public:
  TZorServerRequestFixup() = default;
  TZorServerRequestFixup(const TZorServerRequestFixup&) = default;
  TZorServerRequestFixup& operator=(const TZorServerRequestFixup&) = default;
  virtual ~TZorServerRequestFixup() = default;

  void Assign(const TZorServerRequestFixup& source) { *this = source; }

  // A path in absolute form, beginning with "HTTP://" or "HTTPS://" in any
  // letter case, is cut down to the part from the first "/" after the server.
  bool RemovePrefix = false;
  // %XX escapes and "+" in the request's FileName are decoded.
  bool DecodeFileName = false;
  // %XX escapes and "+" in the names and values of the request's Query are
  // decoded (after it is split, so an encoded "&", ";" or "=" stays data).
  bool DecodeQuery = false;
  // The request's FileName is upper-cased (ASCII letters).
  bool UpperCaseFileName = false;
};

// Applies the settings to the request: RemovePrefix, DecodeFileName,
// DecodeQuery, UpperCaseFileName, in this order. Never raises for any path
// or query text (it decodes leniently); a query whose temporary file cannot
// be read passes on the EZorInfo of the values object.
void ApplyFixup(const TZorServerRequestFixup& settings, TZorRequest& request);

// Decodes %XX escapes and "+" (a blank). An invalid escape raises
// EConvertError "Error decoding URL: " + text when strict; otherwise its bytes
// are kept as they stand. The decoded bytes are not checked as any encoding.
std::string DecodeUrl(std::string_view text, bool strict);

}  // namespace zor
