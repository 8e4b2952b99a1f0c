// The page template engine: HTML text with {name} placeholders and repeatable
// blocks between "<!--BEGIN name -->" and "<!--END name -->".
//
// A template and its tables belong to the one caller that made them (no
// locks); a template is meant for one page: made, filled, rendered, dropped.
// Nothing here throws on malformed templates: block extraction simply stops
// at the first marker it cannot complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zor {

// One entry of a hash chain; `next` is the older entry of the same bucket.
struct THashItem {
  std::unique_ptr<THashItem> next;
  std::string key;
  std::string value;
};

// A string table whose entries are never replaced, only added in front of
// older ones: Get answers the newest entry of a key, Keys lists every entry.
// The number of buckets is fixed at creation; the table never rehashes.
class THashTable {
 public:
  explicit THashTable(size_t buckets = 256);
  THashTable(const THashTable&) = delete;
  THashTable& operator=(const THashTable&) = delete;
  virtual ~THashTable();

  // h := (h rotated left by 2 in 32 bits) XOR byte, over the key's bytes.
  virtual uint32_t HashOf(std::string_view key) const;
  size_t BucketOf(std::string_view key) const { return HashOf(key) % buckets_.size(); }
  size_t BucketCount() const { return buckets_.size(); }

  // Adds an entry in front of its bucket's chain; an older entry with the
  // same key stays behind it.
  void Put(std::string key, std::string value);
  // The value of the newest entry with exactly this key (letter case
  // significant), or an empty text.
  const std::string& Get(std::string_view key) const;
  // The newest entry with exactly this key, or none.
  THashItem* Find(std::string_view key);
  // Every entry's key: buckets from 0 up, each chain newest first.
  std::vector<std::string> Keys() const;
  // The newest entry of each key, in the order of Keys (each key where it
  // first occurs there). Valid until the table changes.
  std::vector<const THashItem*> NewestEntries() const;
  void Clear();

 private:
  // The chain heads; a head owns its entry, which owns the rest of the
  // chain through `next`. Plain pointers, so that the table's 256 buckets
  // cost nothing to destroy beyond the chains that are there.
  std::vector<THashItem*> buckets_;
  // The buckets that hold at least one entry, in ascending order.
  std::vector<size_t> used_buckets_;
};

class TTemplate {
 public:
  TTemplate() = default;
  TTemplate(const TTemplate&) = delete;
  TTemplate& operator=(const TTemplate&) = delete;
  ~TTemplate();

  // Takes the template and extracts its blocks, each replaced in the
  // template text by its placeholder {name}.
  void LoadTemplate(std::string_view text);
  // A value for {name} anywhere in the page.
  void SetValue(std::string name, std::string value);
  // A value for {name} inside block rows. Names not set again for a row keep
  // the value set for an earlier row.
  void SetBlockValue(std::string name, std::string value);
  // Renders one row of the block with the current values and adds it to the
  // block's rows: the block values' placeholders first, then the page
  // values', each name once, in key order. A name without a block renders an
  // empty row.
  void AppendBlock(std::string_view name);
  // The finished page: the blocks' rows, then the page values, put in for
  // their placeholders, each name once, in key order. The template itself
  // is not changed, so Render may be called again.
  std::string Render() const;

  // The template text as LoadTemplate left it.
  const std::string& TemplateText() const { return template_text_; }
  const THashTable& Blocks() const { return blocks_; }

 private:
  // The newest value of each name, kept in the order in which the
  // placeholder passes take the names: that of the names' newest entries in
  // THashTable::Keys (by bucket; within a bucket, the name set last first).
  // Setting a name again replaces its value: only the newest value of a name
  // is ever read, and a row's pass must not walk older values that grow in
  // number with the rows.
  class TValueList {
   public:
    TValueList();
    TValueList(const TValueList&) = delete;
    TValueList& operator=(const TValueList&) = delete;
    ~TValueList();
    struct Entry {
      std::string key;
      std::string value;
      uint32_t bucket;
      bool key_braced = false;
      bool value_braced = false;
    };
    // Replaces the value of the name and moves it in front of its bucket,
    // as a new entry of a THashTable would stand.
    void Set(std::string&& key, std::string&& value);
    // The value of the name for the caller to change, added empty as Set
    // would add it when the name is new. Valid until the next Set or Value.
    std::string& Value(std::string_view key);
    const std::vector<Entry>& Entries() const { return entries_; }
    // Changes whenever an entry is added or moves: a value found in the list
    // stays where it is, at the same address, while this stays the same.
    uint32_t Layout() const { return layout_; }
    // No key or value holds a brace.
    bool BraceFree() const;
    // The value of the first name, in pass order, that equals the given
    // text without regard to ASCII letter case; none: null.
    const std::string* MatchNoCase(std::string_view name) const;
    size_t ValueBytes() const;

   private:
    std::vector<Entry>::iterator BucketStart(uint32_t bucket);
    void Note(Entry& entry, bool key_braced, bool value_braced);

    std::vector<Entry> entries_;
    uint32_t layout_ = 0;
    // Entries whose key or value (as Set left it) holds a brace.
    size_t braced_ = 0;
    // Values handed out by Value, to be looked at by BraceFree.
    bool unchecked_values_ = false;
    // The entry Value handed out last, while no entry has moved since.
    static constexpr size_t kNoEntry = static_cast<size_t>(-1);
    // Lists up to this long are searched by name before hashing.
    static constexpr size_t kDirectLook = 8;
    size_t last_value_ = kNoEntry;
  };

  // Appends text to out with the placeholders of both lists put in, in one
  // pass over the text, when that gives what the passes name by name would:
  // no key or value holds a brace and no "{" of the text is followed by
  // another "{" before a "}". Otherwise leaves out as it was and answers
  // false.
  static bool ReplaceInOnePass(std::string_view text, const TValueList& first,
                               const TValueList& second, std::string& out);
  // One search-and-replace pass per name of the list, in its order.
  static void ReplaceInPasses(std::string& text, const TValueList& list);

  // The block body rows were rendered from last, taken apart at the
  // placeholders ReplaceInOnePass would find in it, with the value each one
  // takes, found once for as long as neither list's layout changes. A
  // block's rows are rendered from the same body with the same names, so
  // the rows after the first need no search of the text or of the names.
  struct TBodyMarks {
    static constexpr size_t kMarks = 8;
    const std::string* body = nullptr;
    // The body holds more placeholders than kMarks, or one inside another:
    // its rows go through ReplaceInOnePass.
    bool unmarked = false;
    bool resolved = false;
    uint8_t count = 0;
    uint32_t first_layout = 0;
    uint32_t second_layout = 0;
    uint32_t open[kMarks] = {};
    uint32_t close[kMarks] = {};
    const std::string* value[kMarks] = {};
  };
  // Appends a row of body as ReplaceInOnePass with block_values_ and
  // values_ would; false, with rows as they were, when it would answer false.
  bool AppendMarkedRow(const std::string& body, std::string& rows);

  std::string template_text_;
  THashTable blocks_{256};
  TValueList values_;
  TValueList block_values_;
  TValueList rendered_blocks_;
  TBodyMarks marks_;
};

// Replaces every "{" + key + "}" in text by value, left to right, the letter
// case of the placeholder ignored (ASCII letters). Text put in by the
// replacement is not searched again.
void ReplacePlaceholder(std::string& text, std::string_view key, std::string_view value);

}  // namespace zor
