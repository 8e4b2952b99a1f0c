/*
 * Maps a file name to a content type by cutting out the text after its last dot, lowering its
 * ASCII letters into a small stack buffer and looking the result up in a sorted constant table.
 * Each thread remembers its latest lookup, so a repeated extension skips the search and no lock is
 * needed. Names without a usable extension leave early with the default type and do not touch that
 * memory.
 */
#include "zor/http/mime_types.h"

#include <algorithm>
#include <array>

namespace zor {

namespace {

struct MimeType {
  std::string_view extension;  // lower case, without the "."
  std::string_view type;
};

// Sorted by extension for the binary search below.
constexpr std::array kMimeTypes{
    MimeType{"7z", "application/x-7z-compressed"},
    MimeType{"avif", "image/avif"},
    MimeType{"bmp", "image/bmp"},
    MimeType{"css", "text/css; charset=utf-8"},
    MimeType{"csv", "text/csv; charset=utf-8"},
    MimeType{"gif", "image/gif"},
    MimeType{"gz", "application/gzip"},
    MimeType{"htm", "text/html; charset=utf-8"},
    MimeType{"html", "text/html; charset=utf-8"},
    MimeType{"ico", "image/vnd.microsoft.icon"},
    MimeType{"jpeg", "image/jpeg"},
    MimeType{"jpg", "image/jpeg"},
    MimeType{"js", "text/javascript; charset=utf-8"},
    MimeType{"json", "application/json"},
    MimeType{"m4a", "audio/mp4"},
    MimeType{"map", "application/json"},
    MimeType{"md", "text/markdown; charset=utf-8"},
    MimeType{"mjs", "text/javascript; charset=utf-8"},
    MimeType{"mp3", "audio/mpeg"},
    MimeType{"mp4", "video/mp4"},
    MimeType{"oga", "audio/ogg"},
    MimeType{"ogg", "audio/ogg"},
    MimeType{"ogv", "video/ogg"},
    MimeType{"otf", "font/otf"},
    MimeType{"pdf", "application/pdf"},
    MimeType{"png", "image/png"},
    MimeType{"svg", "image/svg+xml"},
    MimeType{"svgz", "image/svg+xml"},
    MimeType{"tar", "application/x-tar"},
    MimeType{"tif", "image/tiff"},
    MimeType{"tiff", "image/tiff"},
    MimeType{"ttf", "font/ttf"},
    MimeType{"txt", "text/plain; charset=utf-8"},
    MimeType{"wasm", "application/wasm"},
    MimeType{"wav", "audio/wav"},
    MimeType{"webm", "video/webm"},
    MimeType{"webmanifest", "application/manifest+json"},
    MimeType{"webp", "image/webp"},
    MimeType{"woff", "font/woff"},
    MimeType{"woff2", "font/woff2"},
    MimeType{"xhtml", "application/xhtml+xml"},
    MimeType{"xml", "application/xml"},
    MimeType{"zip", "application/zip"},
};

// Compares neighbours with a strict less-than, so a duplicate extension fails as well as a
// misplaced one. A prefix sorts first: "htm" before "html".
constexpr bool SortedByExtension() {
  for (size_t i = 1; i < kMimeTypes.size(); ++i)
    if (!(kMimeTypes[i - 1].extension < kMimeTypes[i].extension)) return false;
  return true;
}
static_assert(SortedByExtension(), "kMimeTypes must stay sorted by extension");

// Sizes both stack and thread buffers. A table entry longer than this could never be found,
// because such names are turned away before the search; the longest now, "webmanifest", has 11
// characters.
constexpr size_t kLongestExtension = 16;

}  // namespace

std::string_view ContentTypeOf(std::string_view file_name) {
  const size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return kDefaultContentType;
  const std::string_view extension = file_name.substr(dot + 1);
  // "name." leaves an empty extension. The upper bound also keeps the loop below inside its
  // buffer.
  if (extension.empty() || extension.size() > kLongestExtension) return kDefaultContentType;
  char lower[kLongestExtension];
  for (size_t i = 0; i < extension.size(); ++i) {
    const char c = extension[i];
    // A "." in a folder's name is no extension of the file.
    if (c == '/' || c == '\\') return kDefaultContentType;
    lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string_view key(lower, extension.size());
  // A thread serves the same few kinds of file over and over: the last
  // extension it looked up answers without the search.
  thread_local char last[kLongestExtension];
  // Zero matches no key, since empty extensions have already returned, so the first call on a
  // thread always searches.
  thread_local size_t last_size = 0;
  // May outlive the call because it views string literals, not the caller's name.
  thread_local std::string_view last_type;
  if (last_size == key.size() && std::string_view(last, last_size) == key) return last_type;
  const auto* found = std::lower_bound(
      kMimeTypes.begin(), kMimeTypes.end(), key,
      [](const MimeType& entry, std::string_view k) { return entry.extension < k; });
  // The search yields the first entry not below the key, which may be another extension: "jpe"
  // lands on "jpeg". The end test must come first, as "zzz" has no entry to read.
  const std::string_view type =
      found == kMimeTypes.end() || found->extension != key ? kDefaultContentType : found->type;
  // Misses are remembered too, with the default type.
  std::copy(key.begin(), key.end(), last);
  last_size = key.size();
  last_type = type;
  return type;
}

}  // namespace zor
