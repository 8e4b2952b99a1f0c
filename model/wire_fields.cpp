/*
 * Packs fields into one string as length-prefixed names and values, and finds them through a
 * vector of byte offsets into it. Add only appends; the first Count, Find, Name or Value after it
 * runs Settle, which sorts the offsets and merges repeated names. Find then searches the sorted
 * offsets, while Name and Value walk the text itself through a shared cursor. The views handed out
 * point into that string, so they hold only until the next Add, Clear or settling look.
 */
#include "zor/model/wire_fields.h"

#include <algorithm>

#include "zor/platform/ascii_text.h"

namespace zor {

namespace {

// Storage a record keeps between requests; more goes back with Clear.
constexpr size_t kKeptText = 1024;
constexpr size_t kKeptPlaces = 64;

// Writes seven bits per byte, lowest first, with the high bit set while more follow: 300 becomes
// 172 (44 + 128), then 2.
void PutLength(std::string& out, size_t n) {
  while (n >= 128) {
    out.push_back(static_cast<char>((n & 127) | 128));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
}

// Reverses PutLength and leaves pos just past the length: 172, 2 gives 44 + (2 << 7) = 300.
size_t GetLength(const std::string& in, uint32_t& pos) {
  size_t n = 0;
  int shift = 0;
  for (;;) {
    const auto b = static_cast<unsigned char>(in[pos++]);
    n |= static_cast<size_t>(b & 127) << shift;
    if (b < 128) return n;
    shift += 7;
  }
}

// Order of names without regard to ASCII letter case.
int CompareNames(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // Compared as unsigned, so bytes from 128 up sort after ASCII whether or not char is signed.
    const auto x = static_cast<unsigned char>(AsciiUpper(a[i]));
    const auto y = static_cast<unsigned char>(AsciiUpper(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() == b.size() ? 0 : 1);
}

}  // namespace

WireFields::Field WireFields::At(uint32_t place) const {
  Field f;
  const size_t name_size = GetLength(text_, place);
  f.name = std::string_view(text_).substr(place, name_size);
  place += static_cast<uint32_t>(name_size);
  const size_t value_size = GetLength(text_, place);
  f.value = std::string_view(text_).substr(place, value_size);
  f.next = place + static_cast<uint32_t>(value_size);
  return f;
}

void WireFields::Add(std::string_view name, std::string_view value) {
  places_.push_back(static_cast<uint32_t>(text_.size()));
  PutLength(text_, name.size());
  text_.append(name);
  PutLength(text_, value.size());
  text_.append(value);
  unsettled_ = true;
}

// Fields may be added after a settle: the sorted part then holds each name once and new places
// follow it, so the stable sort still keeps arrival order within a name.
void WireFields::Settle() {
  if (!unsettled_) return;
  unsettled_ = false;
  cursor_position_ = 0;
  cursor_place_ = 0;
  auto by_name = [this](uint32_t a, uint32_t b) {
    return CompareNames(At(a).name, At(b).name) < 0;
  };
  // Stable: of the fields of one name, the first line comes first.
  std::stable_sort(places_.begin(), places_.end(), by_name);
  bool repeated = false;
  // Equal names are neighbours after the sort, so comparing adjacent pairs finds any repeat.
  for (size_t i = 1; i < places_.size() && !repeated; ++i)
    repeated = CompareNames(At(places_[i - 1]).name, At(places_[i]).name) == 0;
  if (!repeated) {
    // Growing by doubling may have left up to as much room again.
    if (text_.capacity() > kKeptText && text_.capacity() > text_.size() + text_.size() / 8)
      text_.shrink_to_fit();
    if (places_.capacity() > kKeptPlaces &&
        places_.capacity() > places_.size() + places_.size() / 8)
      places_.shrink_to_fit();
    return;
  }

  // A name given again: the text is written anew, each name once, at the
  // place of its first line and with the value of its last.
  struct Keep {
    uint32_t first;
    uint32_t last;
  };
  // Each run of equal names gives one entry. A=1, B=2, a=3 lie at 0, 4 and 8 and sort to 0, 8, 4;
  // the entries {0, 8} and {4, 4} yield A=3, B=2.
  std::vector<Keep> keeps;
  for (size_t i = 0; i < places_.size();) {
    size_t j = i + 1;
    while (j < places_.size() && CompareNames(At(places_[i]).name, At(places_[j]).name) == 0) ++j;
    keeps.push_back({places_[i], places_[j - 1]});
    i = j;
  }
  // Back to arrival order, which the positional reads follow through the text.
  std::sort(keeps.begin(), keeps.end(),
            [](const Keep& a, const Keep& b) { return a.first < b.first; });
  std::string text;
  text.reserve(text_.size());
  places_.clear();
  for (const Keep& k : keeps) {
    const std::string_view name = At(k.first).name;
    const std::string_view value = At(k.last).value;
    places_.push_back(static_cast<uint32_t>(text.size()));
    PutLength(text, name.size());
    text.append(name);
    PutLength(text, value.size());
    text.append(value);
  }
  // The swap must precede the sort, because by_name reads names through text_ and places_ now
  // holds offsets into the new text.
  text_.swap(text);
  places_.shrink_to_fit();
  std::sort(places_.begin(), places_.end(), by_name);
}

int32_t WireFields::Count() {
  Settle();
  return static_cast<int32_t>(places_.size());
}

// Leaves value untouched when the name is absent.
bool WireFields::Find(std::string_view name, std::string_view& value) {
  if (places_.empty()) return false;
  Settle();
  size_t lo = 0;
  size_t hi = places_.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const Field f = At(places_[mid]);
    const int c = CompareNames(f.name, name);
    if (c == 0) {
      value = f.value;
      return true;
    }
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return false;
}

// Steps forward from the cursor; an earlier position restarts at the first field, so going from 5
// to 3 costs three steps.
void WireFields::Seek(int32_t position) {
  Settle();
  if (position < cursor_position_) {
    cursor_position_ = 0;
    cursor_place_ = 0;
  }
  while (cursor_position_ < position) {
    cursor_place_ = At(cursor_place_).next;
    ++cursor_position_;
  }
}

std::string_view WireFields::Name(int32_t position) {
  Seek(position);
  return At(cursor_place_).name;
}

std::string_view WireFields::Value(int32_t position) {
  Seek(position);
  return At(cursor_place_).value;
}

void WireFields::Clear() {
  text_.clear();
  places_.clear();
  // clear() keeps the capacity; swapping with an empty temporary releases it.
  if (text_.capacity() > kKeptText) std::string().swap(text_);
  if (places_.capacity() > kKeptPlaces) std::vector<uint32_t>().swap(places_);
  unsettled_ = false;
  cursor_position_ = 0;
  cursor_place_ = 0;
}

}  // namespace zor
