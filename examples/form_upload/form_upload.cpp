// form_upload [--port N]: GET / shows a form; its multipart POST to /upload
// answers a table of the fields and, for each uploaded file, its name, size
// and SHA-256. A body past FormDataMemoryLimit waits in a temporary file
// (in $TMPDIR or /tmp) that goes with the request.
#include <zor/http/html_text.h>
#include <zor/http/http_server.h>
#include <zor/runtime/runtime.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "sha256.h"

namespace {

constexpr std::string_view kFormPage =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Upload</title></head><body>\n"
    "<form method=\"post\" action=\"/upload\" enctype=\"multipart/form-data\">\n"
    "<p>Title <input name=\"title\"></p>\n"
    "<p>Note <textarea name=\"note\"></textarea></p>\n"
    "<p>Files <input type=\"file\" name=\"file1\"> <input type=\"file\" name=\"file2\"></p>\n"
    "<p><button>Upload</button></p>\n</form>\n</body></html>\n";

zor::TZorHttpServer& Http(zor::TZorConnection* sender) {
  return *static_cast<zor::TZorHttpServer*>(sender);
}

// Text from the request (field names, values, file names) goes into the page escaped.
std::string Escaped(std::string_view text) {
  std::string out;
  zor::AppendHtmlEscaped(out, text);
  return out;
}

// [guide:upload-read]
// The SHA-256 of an uploaded file, read from the form values piece by piece:
// a large upload lives in the values' temporary file, never whole in memory.
std::string UploadDigest(zor::TZorHttpValues& values, const zor::TUploadFileObject& file) {
  constexpr int64_t kPiece = 64 * 1024;
  Sha256 digest;
  for (int64_t done = 0; done < file.DataLength; done += kPiece)
    digest.Update(values.TextPart(file.DataStart + done, std::min(kPiece, file.DataLength - done)));
  return digest.HexDigest();
}

void Row(std::string& page, std::string_view field, std::string_view value, std::string_view size,
         std::string_view sha256) {
  page += "<tr><td>" + Escaped(field) + "</td><td>" + Escaped(value) + "</td><td>" +
          std::string(size) + "</td><td>" + std::string(sha256) + "</td></tr>\n";
}

// Each data-received event hands over the body bytes that came; the form
// values collect them (spilling to their temporary file past
// FormDataMemoryLimit) and are parsed once the request is complete.
void UploadDataReceived(zor::TZorConnection* sender) {
  zor::TZorHttpServer& http = Http(sender);
  zor::TZorHttpValues& values = http.Request().FormValues();
  try {
    values.AddText(http.ReadEx());
    if (!http.Request().Complete) return;
    std::string page =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Uploaded</title></head>"
        "<body>\n<table>\n<tr><th>field</th><th>value or file name</th><th>size</th>"
        "<th>SHA-256</th></tr>\n";
    for (int32_t i = 0; i < values.ItemCount(); ++i) {
      const std::string name = values.ItemName(i);
      if (const zor::TUploadFileObject* file = values.UploadFile(name))
        Row(page, name, file->FileName, std::to_string(file->DataLength),
            UploadDigest(values, *file));
      else
        for (int32_t k = 0; k < values.ValueCount(name); ++k)
          Row(page, name, values.ValueAt(name, k), "", "");
    }
    page += "</table>\n</body></html>\n";
    // The temporary file goes now, not when the connection's next request
    // clears the record.
    values.Clear();
    http.Response().SetHeaderUpper("CONTENT-TYPE", "text/html; charset=utf-8");
    http.Write(page);
  } catch (const zor::EZorInfo& e) {
    // A malformed form, or no room for its temporary file: refused, and the
    // connection closes (the rest of the body is not read).
    values.Clear();
    if (http.Response().HeaderSent) return;
    http.Response().StatusCode = 400;
    http.Response().StatusText = "Bad Request";
    http.Request().Close = true;
    http.Response().SetHeaderUpper("CONTENT-TYPE", "text/plain; charset=utf-8");
    http.Write(std::string(e.what()) + "\n");
  }
}
// [/guide:upload-read]

}  // namespace

int main(int argc, char** argv) {
  zor::Runtime runtime;
  zor::TZorHttpServer server;
  server.ServerPort = argc == 3 && std::string_view(argv[1]) == "--port" ? argv[2] : "8080";
  server.SetRequestTimeouts(zor::kHeadTimeoutS, zor::kKeepAliveTimeoutS);
  // [guide:upload-limits]
  server.MaxBodySize = 256 * 1024 * 1024;  // larger bodies: 413, and the connection closes
  // [/guide:upload-limits]
  server.OnRequestNotAccepted() = [](zor::TZorConnection* sender) {
    zor::TZorHttpServer& http = Http(sender);
    if (!http.Request().Complete || http.Response().HeaderSent) return;
    http.Response().StatusCode = 404;
    http.Response().StatusText = "Not Found";
    http.Write("Not Found\n");
  };
  // [guide:invalid-request]
  server.OnInvalidRequest() = [](zor::TZorConnection* sender) {
    // The reader chose the status (413 for a body past MaxBodySize, say).
    zor::TZorHttpServer& http = Http(sender);
    if (http.Response().HeaderSent) return;
    if (http.Response().StatusCode == 200) {
      http.Response().StatusCode = 400;
      http.Response().StatusText = "Bad Request";
    }
    http.Request().Close = true;
    http.Write(http.Response().StatusText + "\n");
  };
  // [/guide:invalid-request]

  zor::TZorDataProvider form;
  form.SetServer(&server);
  form.OnCheckRequest = [](zor::TZorConnection* sender) {
    const zor::TZorServerRequest& request = Http(sender).Request();
    if (request.Method() == "GET" && request.FileName == "/") Http(sender).Accept();
  };
  form.OnDataReceived = [](zor::TZorConnection* sender) {
    if (!Http(sender).Request().Complete) return;
    Http(sender).Response().SetHeaderUpper("CONTENT-TYPE", "text/html; charset=utf-8");
    Http(sender).Write(std::string(kFormPage));
  };
  // [guide:upload-provider]
  zor::TZorDataProvider upload;
  upload.SetServer(&server);
  upload.OnCheckRequest = [](zor::TZorConnection* sender) {
    const zor::TZorServerRequest& request = Http(sender).Request();
    if (request.Method() == "POST" && request.FileName == "/upload") Http(sender).Accept();
  };
  upload.OnDataReceived = UploadDataReceived;
  // [/guide:upload-provider]

  runtime.Serve(server);
  server.Listen();
  return runtime.Run();
}
