#include "app/template_engine.h"

#include <algorithm>
#include <utility>

namespace zor {

namespace {

constexpr std::string_view kBeginMarker = "<!--BEGIN ";
constexpr std::string_view kMarkerClose = " -->";
constexpr std::string_view kEndMarker = "<!--END ";

char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualNoCase(const char* a, std::string_view b) {
  for (size_t i = 0; i < b.size(); ++i)
    if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
  return true;
}

size_t FindPlaceholder(const std::string& text, std::string_view key, size_t from) {
  const size_t length = key.size() + 2;
  for (size_t at = text.find('{', from); at != std::string::npos && text.size() - at >= length;
       at = text.find('{', at + 1)) {
    if (text[at + length - 1] == '}' && EqualNoCase(text.data() + at + 1, key)) return at;
  }
  return std::string::npos;
}

// Replaces the placeholder of each key of the table by the key's newest value,
// in key order. A key put several times is replaced once: text put in by a
// replacement is not searched again for the same key. Passing over the key
// again would re-expand a value that holds its own placeholder once per
// entry (each row appended adds one), doubling the page each time.
void ReplaceKeys(std::string& text, const THashTable& table) {
  for (const THashItem* item : table.NewestEntries())
    ReplacePlaceholder(text, item->key, item->value);
}

}  // namespace

THashTable::THashTable(size_t buckets) : buckets_(buckets > 0 ? buckets : 1) {}

THashTable::~THashTable() { Clear(); }

uint32_t THashTable::HashOf(std::string_view key) const {
  uint32_t h = 0;
  for (char c : key) h = ((h << 2) | (h >> 30)) ^ static_cast<unsigned char>(c);
  return h;
}

void THashTable::Put(std::string key, std::string value) {
  auto item = std::make_unique<THashItem>();
  item->key = std::move(key);
  item->value = std::move(value);
  const size_t b = BucketOf(item->key);
  auto& head = buckets_[b];
  if (!head) used_buckets_.insert(std::lower_bound(used_buckets_.begin(), used_buckets_.end(), b), b);
  item->next = std::move(head);
  head = std::move(item);
}

THashItem* THashTable::Find(std::string_view key) {
  for (THashItem* item = buckets_[BucketOf(key)].get(); item; item = item->next.get())
    if (item->key == key) return item;
  return nullptr;
}

const std::string& THashTable::Get(std::string_view key) const {
  static const std::string kEmpty;
  for (const THashItem* item = buckets_[BucketOf(key)].get(); item; item = item->next.get())
    if (item->key == key) return item->value;
  return kEmpty;
}

std::vector<std::string> THashTable::Keys() const {
  std::vector<std::string> keys;
  for (size_t b : used_buckets_)
    for (const THashItem* item = buckets_[b].get(); item; item = item->next.get())
      keys.push_back(item->key);
  return keys;
}

std::vector<const THashItem*> THashTable::NewestEntries() const {
  // Equal keys share a bucket, so a key is new when no newer entry of its
  // own chain has it. A chain holds few distinct keys (a key put once per
  // row repeats, distinct keys spread over the buckets), so they are kept in
  // a short list.
  // Only the buckets that hold entries are walked, in bucket order: a page
  // renders with a few dozen names in a table of 256 buckets, and walking
  // every bucket for each row was most of the work of rendering one.
  std::vector<const THashItem*> entries;
  entries.reserve(used_buckets_.size());
  for (size_t b : used_buckets_) {
    const size_t chain_start = entries.size();
    for (const THashItem* item = buckets_[b].get(); item; item = item->next.get()) {
      bool seen = false;
      for (size_t i = chain_start; i < entries.size() && !seen; ++i)
        seen = entries[i]->key == item->key;
      if (!seen) entries.push_back(item);
    }
  }
  return entries;
}

void THashTable::Clear() {
  // Unlinks one entry at a time: letting a long chain's owners destroy each
  // other would recurse once per entry.
  for (size_t b : used_buckets_) {
    auto& head = buckets_[b];
    while (head) head = std::move(head->next);
  }
  used_buckets_.clear();
}

void ReplacePlaceholder(std::string& text, std::string_view key, std::string_view value) {
  size_t at = FindPlaceholder(text, key, 0);
  if (at == std::string::npos) return;
  const size_t length = key.size() + 2;
  std::string out;
  out.reserve(text.size() + value.size());
  size_t from = 0;
  while (at != std::string::npos) {
    out.append(text, from, at - from);
    out.append(value);
    from = at + length;
    at = FindPlaceholder(text, key, from);
  }
  out.append(text, from, std::string::npos);
  text.swap(out);
}

void TTemplate::LoadTemplate(std::string_view text) {
  template_text_.assign(text);
  std::string& t = template_text_;
  for (;;) {
    const size_t begin = t.find(kBeginMarker);
    // The first " -->" anywhere closes the begin marker, even one that ends
    // an earlier comment.
    const size_t close = t.find(kMarkerClose);
    if (begin == std::string::npos || close == std::string::npos || begin >= close) return;
    const size_t name_at = begin + kBeginMarker.size();
    // "<!--BEGIN -->" shares its blank with " -->": a block with an empty name.
    std::string name = close > name_at ? t.substr(name_at, close - name_at) : std::string();
    std::string end_marker;
    end_marker.reserve(kEndMarker.size() + name.size() + kMarkerClose.size());
    end_marker.append(kEndMarker).append(name).append(kMarkerClose);
    const size_t body_at = close + kMarkerClose.size();
    const size_t end = t.find(end_marker);
    // A missing end marker, or one that leaves no body, stops the extraction
    // and leaves the rest of the text as it stands.
    if (end == std::string::npos || end <= body_at) return;
    std::string body = t.substr(body_at, end - body_at);
    std::string placeholder = "{" + name + "}";
    t.replace(begin, end + end_marker.size() - begin, placeholder);
    blocks_.Put(std::move(name), std::move(body));
  }
}

void TTemplate::SetValue(std::string name, std::string value) {
  values_.Put(std::move(name), std::move(value));
}

void TTemplate::SetBlockValue(std::string name, std::string value) {
  block_values_.Put(std::move(name), std::move(value));
}

void TTemplate::AppendBlock(std::string_view name) {
  std::string row = blocks_.Get(name);
  ReplaceKeys(row, block_values_);
  ReplaceKeys(row, values_);
  // The rows so far are only ever read through their newest entry, so the
  // row is added to that entry: a new entry per row would copy and keep every
  // shorter list of rows as well, which grows with the square of the rows.
  if (THashItem* rows = rendered_blocks_.Find(name))
    rows->value += row;
  else
    rendered_blocks_.Put(std::string(name), std::move(row));
}

std::string TTemplate::Render() const {
  std::string text = template_text_;
  ReplaceKeys(text, rendered_blocks_);
  ReplaceKeys(text, values_);
  return text;
}

}  // namespace zor
