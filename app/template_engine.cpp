#include "zor/app/template_engine.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "zor/platform/ascii_text.h"
#include "zor/platform/thread_spare.h"

namespace zor {

namespace {

constexpr std::string_view kBeginMarker = "<!--BEGIN ";
constexpr std::string_view kMarkerClose = " -->";
constexpr std::string_view kEndMarker = "<!--END ";

size_t FindPlaceholder(const std::string& text, std::string_view key, size_t from) {
  const size_t length = key.size() + 2;
  for (size_t at = text.find('{', from); at != std::string::npos && text.size() - at >= length;
       at = text.find('{', at + 1)) {
    if (text[at + length - 1] == '}' &&
        EqualsNoCase(std::string_view(text).substr(at + 1, key.size()), key))
      return at;
  }
  return std::string::npos;
}

constexpr size_t kValueBuckets = 256;

uint32_t HashOfKey(std::string_view key) {
  uint32_t h = 0;
  for (char c : key) h = ((h << 2) | (h >> 30)) ^ static_cast<unsigned char>(c);
  return h;
}

constexpr uint64_t kByteOnes = 0x0101010101010101ULL;
constexpr uint64_t kByteHighs = 0x8080808080808080ULL;

// Eight bytes hold a brace: a byte of the word XOR the brace is zero.
bool WordHoldsBrace(const char* at) {
  uint64_t word;
  std::memcpy(&word, at, sizeof word);
  const uint64_t open = word ^ (kByteOnes * '{');
  const uint64_t close = word ^ (kByteOnes * '}');
  return ((((open - kByteOnes) & ~open) | ((close - kByteOnes) & ~close)) & kByteHighs) != 0;
}

bool HoldsBrace(std::string_view text) {
  // Names and cell values are a few bytes: they are looked at eight at a
  // time (the last eight overlapping), which costs less than two searches.
  const size_t n = text.size();
  const char* p = text.data();
  if (n < 8) {
    for (size_t i = 0; i < n; ++i)
      if (p[i] == '{' || p[i] == '}') return true;
    return false;
  }
  if (n <= 16) return WordHoldsBrace(p) || WordHoldsBrace(p + n - 8);
  if (n > 64) return std::memchr(p, '{', n) != nullptr || std::memchr(p, '}', n) != nullptr;
  for (size_t i = 0; i + 8 < n; i += 8)
    if (WordHoldsBrace(p + i)) return true;
  return WordHoldsBrace(p + n - 8);
}

// Bucket arrays of tables that are gone, every bucket empty, kept per thread
// for the next table of the same size: a page's table of 256 buckets cost an
// allocation and its release, each of more than a page row's rendering.
constexpr size_t kKeptBuckets = 1024;
std::vector<THashItem*>& SpareBuckets() {
  thread_local std::vector<THashItem*> spare;
  return spare;
}

// The first place of a marker text at or after from, as text.find(what,
// from) answers it. The markers begin with "<" or " ", which a page holds at
// every tag and word; their second byte ("!", "-") is rare, so the search
// goes by that one.
size_t FindMarker(const std::string& text, std::string_view what, size_t from) {
  if (what.size() < 2) return text.find(what, from);
  const size_t n = text.size();
  for (size_t at = from + 1; at < n;) {
    const void* hit = std::memchr(text.data() + at, what[1], n - at);
    if (hit == nullptr) break;
    const size_t start = static_cast<size_t>(static_cast<const char*>(hit) - text.data()) - 1;
    if (n - start >= what.size() && std::memcmp(text.data() + start, what.data(), what.size()) == 0)
      return start;
    at = start + 2;
  }
  return std::string::npos;
}

// The first "<!--END " + name + " -->" at or after from.
size_t FindEndMarker(const std::string& text, std::string_view name, size_t from) {
  for (size_t at = FindMarker(text, kEndMarker, from); at != std::string::npos;
       at = FindMarker(text, kEndMarker, at + 1)) {
    const std::string_view rest = std::string_view(text).substr(at + kEndMarker.size());
    if (rest.size() >= name.size() + kMarkerClose.size() && rest.starts_with(name) &&
        rest.substr(name.size()).starts_with(kMarkerClose))
      return at;
  }
  return std::string::npos;
}

}  // namespace

THashTable::THashTable(size_t buckets) {
  const size_t count = buckets > 0 ? buckets : 1;
  std::vector<THashItem*>& spare = SpareBuckets();
  if (spare.size() == count)
    buckets_.swap(spare);
  else
    buckets_.assign(count, nullptr);
}

THashTable::~THashTable() {
  Clear();
  // Clear left every bucket empty.
  std::vector<THashItem*>& spare = SpareBuckets();
  if (spare.empty() && buckets_.size() <= kKeptBuckets) buckets_.swap(spare);
}

uint32_t THashTable::HashOf(std::string_view key) const { return HashOfKey(key); }

void THashTable::Put(std::string key, std::string value) {
  auto item = std::make_unique<THashItem>();
  item->key = std::move(key);
  item->value = std::move(value);
  const size_t b = BucketOf(item->key);
  THashItem*& head = buckets_[b];
  if (head == nullptr)
    used_buckets_.insert(std::lower_bound(used_buckets_.begin(), used_buckets_.end(), b), b);
  item->next.reset(head);
  head = item.release();
}

THashItem* THashTable::Find(std::string_view key) {
  for (THashItem* item = buckets_[BucketOf(key)]; item; item = item->next.get())
    if (item->key == key) return item;
  return nullptr;
}

const std::string& THashTable::Get(std::string_view key) const {
  static const std::string kEmpty;
  for (const THashItem* item = buckets_[BucketOf(key)]; item; item = item->next.get())
    if (item->key == key) return item->value;
  return kEmpty;
}

std::vector<std::string> THashTable::Keys() const {
  std::vector<std::string> keys;
  for (size_t b : used_buckets_)
    for (const THashItem* item = buckets_[b]; item; item = item->next.get())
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
    for (const THashItem* item = buckets_[b]; item; item = item->next.get()) {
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
    std::unique_ptr<THashItem> item(std::exchange(buckets_[b], nullptr));
    while (item) item = std::move(item->next);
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

// ---- TTemplate::TValueList ----

namespace {
// Entry lists of templates that are gone, emptied, kept per thread: a page
// makes a few lists and drops them again.
constexpr size_t kKeptLists = 4;
constexpr size_t kKeptListEntries = 64;
template <class Entry>
std::vector<std::vector<Entry>>& SpareLists() {
  thread_local std::vector<std::vector<Entry>> spare;
  return spare;
}
}  // namespace

TTemplate::TValueList::TValueList() {
  auto& spare = SpareLists<Entry>();
  if (!spare.empty()) {
    entries_.swap(spare.back());
    spare.pop_back();
  }
}

TTemplate::TValueList::~TValueList() {
  if (entries_.capacity() == 0 || entries_.capacity() > kKeptListEntries) return;
  auto& spare = SpareLists<Entry>();
  if (spare.size() >= kKeptLists) return;
  entries_.clear();
  if (spare.capacity() < kKeptLists) {
    try {
      spare.reserve(kKeptLists);
    } catch (const std::bad_alloc&) {
      return;
    }
  }
  spare.push_back(std::move(entries_));
}

std::vector<TTemplate::TValueList::Entry>::iterator TTemplate::TValueList::BucketStart(
    uint32_t bucket) {
  return std::lower_bound(entries_.begin(), entries_.end(), bucket,
                          [](const Entry& e, uint32_t b) { return e.bucket < b; });
}

void TTemplate::TValueList::Note(Entry& entry, bool key_braced, bool value_braced) {
  const bool was = entry.key_braced || entry.value_braced;
  entry.key_braced = key_braced;
  entry.value_braced = value_braced;
  const bool is = key_braced || value_braced;
  if (is && !was) ++braced_;
  if (was && !is) --braced_;
}

void TTemplate::TValueList::Set(std::string&& key, std::string&& value) {
  // A page sets a handful of names.
  if (entries_.empty()) entries_.reserve(4);
  uint32_t bucket = 0;
  auto first = entries_.end();
  auto it = entries_.end();
  if (entries_.size() <= kDirectLook) {
    // Most names are set again for every row: in a short list the entry is
    // found without hashing, and its bucket's start is just before it.
    it = std::find_if(entries_.begin(), entries_.end(),
                      [&key](const Entry& e) { return e.key == key; });
    if (it != entries_.end()) {
      bucket = it->bucket;
      first = it;
      while (first != entries_.begin() && std::prev(first)->bucket == bucket) --first;
    }
  }
  if (it == entries_.end()) {
    bucket = HashOfKey(key) % kValueBuckets;
    first = BucketStart(bucket);
    it = first;
    while (it != entries_.end() && it->bucket == bucket && it->key != key) ++it;
    if (it != entries_.end() && it->bucket != bucket) it = entries_.end();
  }
  if (it != entries_.end()) {
    it->value = std::move(value);
    Note(*it, it->key_braced, HoldsBrace(it->value));
    if (it != first) {
      std::rotate(first, it, it + 1);
      ++layout_;
    }
    last_value_ = kNoEntry;
    return;
  }
  const bool key_braced = HoldsBrace(key);
  const bool value_braced = HoldsBrace(value);
  Entry& added = *entries_.insert(first, Entry{std::move(key), std::move(value), bucket});
  ++layout_;
  Note(added, key_braced, value_braced);
  last_value_ = kNoEntry;
}

std::string& TTemplate::TValueList::Value(std::string_view key) {
  // The value is changed by the caller: it is looked at again when needed.
  unchecked_values_ = true;
  // Rows are mostly appended to one block after the other.
  if (last_value_ < entries_.size() && entries_[last_value_].key == key)
    return entries_[last_value_].value;
  const uint32_t bucket = HashOfKey(key) % kValueBuckets;
  auto it = BucketStart(bucket);
  const auto first = it;
  while (it != entries_.end() && it->bucket == bucket && it->key != key) ++it;
  if (it == entries_.end() || it->bucket != bucket) {
    it = entries_.insert(first, Entry{std::string(key), std::string(), bucket});
    ++layout_;
    Note(*it, HoldsBrace(it->key), false);
  }
  last_value_ = static_cast<size_t>(it - entries_.begin());
  return it->value;
}

bool TTemplate::TValueList::BraceFree() const {
  if (braced_ > 0) return false;
  if (!unchecked_values_) return true;
  for (const Entry& e : entries_)
    if (HoldsBrace(e.value)) return false;
  return true;
}

const std::string* TTemplate::TValueList::MatchNoCase(std::string_view name) const {
  for (const Entry& e : entries_)
    if (EqualsNoCase(e.key, name)) return &e.value;
  return nullptr;
}

size_t TTemplate::TValueList::ValueBytes() const {
  size_t bytes = 0;
  for (const Entry& e : entries_) bytes += e.value.size();
  return bytes;
}

// ---- TTemplate ----

namespace {
// The text of a template that is gone, kept per thread for the next one.
using SpareTemplateText = ThreadSpare<std::string, 4096, struct SpareTemplateTextTag>;
}  // namespace

bool TTemplate::ReplaceInOnePass(std::string_view text, const TValueList& first,
                                 const TValueList& second, std::string& out) {
  // Under these conditions a placeholder is a "{" with the next brace a "}",
  // no text put in can form or hold one, and each is replaced by the first
  // name of the passes that matches it, which is what the passes name by
  // name would leave.
  if (!first.BraceFree() || !second.BraceFree()) return false;
  const size_t n = text.size();
  const size_t start = out.size();
  size_t copied = 0;
  for (size_t open = text.find('{'); open != std::string_view::npos; open = text.find('{', open)) {
    size_t close = open + 1;
    while (close < n && text[close] != '}' && text[close] != '{') ++close;
    if (close == n) break;
    if (text[close] == '{') {
      // Text put in for the inner placeholder could join the outer "{" to a
      // later "}" into a placeholder of a later name.
      out.resize(start);
      return false;
    }
    const std::string_view name = text.substr(open + 1, close - open - 1);
    const std::string* value = first.MatchNoCase(name);
    if (value == nullptr) value = second.MatchNoCase(name);
    if (value != nullptr) {
      out.append(text.substr(copied, open - copied));
      out.append(*value);
      copied = close + 1;
    }
    open = close + 1;
  }
  out.append(text.substr(copied));
  return true;
}

bool TTemplate::AppendMarkedRow(const std::string& body, std::string& rows) {
  TBodyMarks& m = marks_;
  if (m.body != &body) {
    // The placeholders as ReplaceInOnePass finds them: a "{" and the next
    // brace, a "}"; a "{" first makes the body unmarked.
    m = TBodyMarks{};
    m.body = &body;
    const std::string_view text = body;
    const size_t n = text.size();
    for (size_t open = text.find('{'); open != std::string_view::npos;
         open = text.find('{', open)) {
      size_t close = open + 1;
      while (close < n && text[close] != '}' && text[close] != '{') ++close;
      if (close == n) break;
      if (text[close] == '{' || m.count == TBodyMarks::kMarks || n > UINT32_MAX) {
        m.unmarked = true;
        break;
      }
      m.open[m.count] = static_cast<uint32_t>(open);
      m.close[m.count] = static_cast<uint32_t>(close);
      ++m.count;
      open = close + 1;
    }
  }
  if (m.unmarked) return false;
  // The conditions of ReplaceInOnePass that depend on the values.
  if (!block_values_.BraceFree() || !values_.BraceFree()) return false;
  if (!m.resolved || m.first_layout != block_values_.Layout() ||
      m.second_layout != values_.Layout()) {
    for (uint8_t i = 0; i < m.count; ++i) {
      const std::string_view name =
          std::string_view(body).substr(m.open[i] + 1, m.close[i] - m.open[i] - 1);
      const std::string* value = block_values_.MatchNoCase(name);
      m.value[i] = value != nullptr ? value : values_.MatchNoCase(name);
    }
    m.first_layout = block_values_.Layout();
    m.second_layout = values_.Layout();
    m.resolved = true;
  }
  const std::string_view text = body;
  size_t copied = 0;
  for (uint8_t i = 0; i < m.count; ++i) {
    if (m.value[i] == nullptr) continue;
    rows.append(text.substr(copied, m.open[i] - copied));
    rows.append(*m.value[i]);
    copied = m.close[i] + 1;
  }
  rows.append(text.substr(copied));
  return true;
}

void TTemplate::ReplaceInPasses(std::string& text, const TValueList& list) {
  // A name is replaced once: text put in for it is not searched again for
  // the same name, so a value that holds its own placeholder keeps it.
  for (const TValueList::Entry& e : list.Entries()) ReplacePlaceholder(text, e.key, e.value);
}

TTemplate::~TTemplate() { SpareTemplateText::Give(template_text_); }

void TTemplate::LoadTemplate(std::string_view text) {
  if (template_text_.capacity() < text.size()) SpareTemplateText::Take(template_text_);
  template_text_.assign(text);
  std::string& t = template_text_;
  // Before an extracted block's place neither marker part starts: that was
  // so before it was replaced, and its placeholder starts with "{", which
  // neither holds. So the searches of the next round start there.
  size_t from = 0;
  for (;;) {
    const size_t begin = FindMarker(t, kBeginMarker, from);
    if (begin == std::string::npos) return;
    // The first " -->" anywhere closes the begin marker, even one that ends
    // an earlier comment.
    const size_t close = FindMarker(t, kMarkerClose, from);
    if (close == std::string::npos || begin >= close) return;
    const size_t name_at = begin + kBeginMarker.size();
    // "<!--BEGIN -->" shares its blank with " -->": a block with an empty name.
    const std::string_view name =
        close > name_at ? std::string_view(t).substr(name_at, close - name_at) : std::string_view();
    const size_t body_at = close + kMarkerClose.size();
    const size_t end = FindEndMarker(t, name, from);
    // A missing end marker, or one that leaves no body, stops the extraction
    // and leaves the rest of the text as it stands.
    if (end == std::string::npos || end <= body_at) return;
    std::string body = t.substr(body_at, end - body_at);
    std::string placeholder;
    placeholder.reserve(name.size() + 2);
    placeholder.append(1, '{').append(name).append(1, '}');
    const size_t end_length = kEndMarker.size() + name.size() + kMarkerClose.size();
    std::string key(name);
    t.replace(begin, end + end_length - begin, placeholder);
    blocks_.Put(std::move(key), std::move(body));
    from = begin;
  }
}

void TTemplate::SetValue(std::string name, std::string value) {
  values_.Set(std::move(name), std::move(value));
}

void TTemplate::SetBlockValue(std::string name, std::string value) {
  block_values_.Set(std::move(name), std::move(value));
}

void TTemplate::AppendBlock(std::string_view name) {
  const std::string& body = blocks_.Get(name);
  // The rows so far are only ever read whole, so the row is rendered onto
  // their end: a new entry per row would copy and keep every shorter list of
  // rows as well.
  std::string& rows = rendered_blocks_.Value(name);
  // Most rows are alike: room for several at once saves growing step by step.
  if (rows.empty()) rows.reserve(std::min<size_t>(body.size() * 8, 4096));
  if (!AppendMarkedRow(body, rows) && !ReplaceInOnePass(body, block_values_, values_, rows)) {
    std::string row = body;
    ReplaceInPasses(row, block_values_);
    ReplaceInPasses(row, values_);
    rows += row;
  }
}

std::string TTemplate::Render() const {
  std::string text;
  text.reserve(template_text_.size() + rendered_blocks_.ValueBytes() + values_.ValueBytes());
  if (!ReplaceInOnePass(template_text_, rendered_blocks_, values_, text)) {
    text = template_text_;
    ReplaceInPasses(text, rendered_blocks_);
    ReplaceInPasses(text, values_);
  }
  return text;
}

}  // namespace zor
