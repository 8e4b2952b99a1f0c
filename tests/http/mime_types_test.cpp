/*
 * Checks how a file name is turned into a Content-Type: one table pairs names with expected types,
 * and a loop passes each name to ContentTypeOf. The rows fix that letter case is ignored, that the
 * last dot decides, so "/a.tar.gz" is gzip, and that an unknown extension gives
 * application/octet-stream.
 */
#include "zor/http/mime_types.h"

#include <gtest/gtest.h>

namespace zor {
namespace {

TEST(MimeTypes, ContentTypeByExtension) {
  struct Case {
    const char* name;
    const char* type;
  };
  // An extension is looked for in the last path segment alone, with both slash and backslash as
  // separators: "/dir.css\\file" has no dot after the backslash and gets the fallback. "/.html"
  // still counts, though nothing stands before its dot.
  const Case cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/a.htm", "text/html; charset=utf-8"},
      {"/INDEX.HTML", "text/html; charset=utf-8"},
      {"/s/style.Css", "text/css; charset=utf-8"},
      {"/app.js", "text/javascript; charset=utf-8"},
      {"/mod.mjs", "text/javascript; charset=utf-8"},
      {"/d.json", "application/json"},
      {"/readme.txt", "text/plain; charset=utf-8"},
      {"/feed.xml", "application/xml"},
      {"/logo.svg", "image/svg+xml"},
      {"/p.png", "image/png"},
      {"/p.jpg", "image/jpeg"},
      {"/p.JPEG", "image/jpeg"},
      {"/p.gif", "image/gif"},
      {"/p.webp", "image/webp"},
      {"/favicon.ico", "image/vnd.microsoft.icon"},
      {"/m.wasm", "application/wasm"},
      {"/doc.pdf", "application/pdf"},
      {"/a.zip", "application/zip"},
      {"/a.tar.gz", "application/gzip"},
      {"/v.mp4", "video/mp4"},
      {"/v.webm", "video/webm"},
      {"/s.mp3", "audio/mpeg"},
      {"/f.woff", "font/woff"},
      {"/f.woff2", "font/woff2"},
      {"/f.ttf", "font/ttf"},
      {"/f.otf", "font/otf"},
      // Not in the table, or no extension at all.
      {"/a.exe", "application/octet-stream"},
      {"/Makefile", "application/octet-stream"},
      {"/trailing.", "application/octet-stream"},
      {"/.html", "text/html; charset=utf-8"},
      {"/dir.html/file", "application/octet-stream"},
      {"/dir.css\\file", "application/octet-stream"},
      {"/a.htmlx", "application/octet-stream"},
      {"/a.averyveryverylongextension", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(ContentTypeOf(c.name), c.type) << "name " << c.name;
}

}  // namespace
}  // namespace zor
