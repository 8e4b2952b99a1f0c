// Fast string-object lists: indexed lists of (name, object) pairs with a name
// index for lookups that ignore ASCII letter case.
//
// Entries are appended and never removed one by one; they live in fixed blocks
// of 16, so an entry never moves and its index stays valid until Clear or
// DestroyObjects. The list stores each name as given; only the index holds the
// upper-cased form (bytes / code units 'a'..'z' become 'A'..'Z', every other
// letter keeps its case).
//
// A list of at most kLinearEntries entries has no index yet: a lookup compares
// the names one by one, which for the few fields of most records costs less
// than keeping the index. The index is built when the list grows beyond that
// and answers the same.
//
// Objects are referenced, not owned, except that DestroyObjects deletes them.
// tZorFastStrObjListOf<T> holds T* (T complete where DestroyObjects is used);
// tZorFastStrObjList holds FastListObject*, a base with a virtual destructor.
// The 16-bit forms are the same over std::u16string names.
//
// No lock of its own: a list belongs to one record, used by one thread at a
// time. GetName, GetObject, SetName and SetObject take an index below Count()
// and do not check it. SetName throws "Key not found !" (list unchanged) when
// the old name is not indexed in upper case (after AddUpper with a name that
// was not upper-case).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "zor/containers/ordered_maps.h"
#include "zor/platform/ascii_text.h"

namespace zor {

// A minimal polymorphic object for the untyped lists, so that DestroyObjects
// frees each object through its own destructor.
class FastListObject {
 public:
  virtual ~FastListObject() = default;
};

namespace fast_list_detail {

template <class C>
struct IndexOf;
template <>
struct IndexOf<char> {
  using Type = tStrIntList;
};
template <>
struct IndexOf<char16_t> {
  using Type = tStringIntList;
};

}  // namespace fast_list_detail

template <class C, class T>
class BasicFastObjList {
 public:
  using Name = std::basic_string<C>;
  using NameView = std::basic_string_view<C>;
  static constexpr int32_t kBlockEntries = 16;
  static constexpr int kIndexNodesPerBlock = 16;
  // Entries looked up one by one before the index is built.
  static constexpr int32_t kLinearEntries = 8;

  // The first block is made by the first Add: records keep lists that many
  // requests never fill, and an idle connection holds several records.
  BasicFastObjList() : index_(kIndexNodesPerBlock) {}
  BasicFastObjList(const BasicFastObjList&) = delete;
  BasicFastObjList& operator=(const BasicFastObjList&) = delete;
  ~BasicFastObjList() = default;  // the objects stay alive, as with Clear

  // Appends the pair and indexes the upper-cased name; answers the new index.
  // A name already present is not looked for: Find then answers either entry.
  int32_t Add(NameView name, T* object) { return Append(name, true, object); }
  // Appends the pair and indexes the name unchanged; the caller passes a name
  // that is already upper-case.
  int32_t AddUpper(NameView name, T* object) { return Append(name, false, object); }

  // Index of an entry whose name matches ignoring ASCII case, or -1.
  int32_t Find(NameView name) const {
    if (!indexed_) {
      for (int32_t i = 0; i < count_; ++i)
        if (KeyMatches(At(i), name, true)) return i;
      return -1;
    }
    // Compares the argument upper-cased unit by unit against the index keys,
    // which are upper-case already, so a lookup copies nothing.
    return index_.SearchBy([name](const Name& key) {
      const size_t n = name.size() < key.size() ? name.size() : key.size();
      for (size_t i = 0; i < n; ++i) {
        const auto a = static_cast<Unit>(AsciiUpper(name[i]));
        const auto b = static_cast<Unit>(key[i]);
        if (a != b) return a < b ? -1 : 1;
      }
      return name.size() < key.size() ? -1 : (name.size() == key.size() ? 0 : 1);
    });
  }
  // Like Find, without upper-casing the argument.
  int32_t FindUpper(NameView name) const {
    if (!indexed_) {
      for (int32_t i = 0; i < count_; ++i)
        if (KeyMatches(At(i), name, false)) return i;
      return -1;
    }
    return index_.Search(name);
  }

  const Name& GetName(int32_t index) const { return At(index).name; }
  T* GetObject(int32_t index) const { return At(index).object; }

  // Renames the entry and moves its index entry to the new name.
  void SetName(int32_t index, NameView name) {
    Entry& e = At(index);
    if (!indexed_) {
      // As the index would: the entry's key must be its upper-cased name.
      if (!e.key_upper && !KeyMatches(e, Upper(e.name), false)) throw Exception(kKeyNotFound);
      e.name.assign(name);
      e.key_upper = true;
      return;
    }
    // Of several entries of the same name, the index entry of this one goes.
    index_.RemoveEntry(Upper(e.name), index);
    e.name.assign(name);
    e.key_upper = true;
    index_.Insert(Upper(name), index);
  }
  // Replaces the entry's object; the old one is not freed.
  void SetObject(int32_t index, T* object) { At(index).object = object; }

  int32_t Count() const { return count_; }

  // Forgets every entry; the objects are left alone.
  void Clear() { Empty<false>(); }
  // Deletes every entry's object, then forgets every entry.
  void DestroyObjects() { Empty<true>(); }
  // Forgets every entry (objects left alone) and gives the blocks back, so an
  // emptied list costs nothing until its next Add.
  void ReleaseBlocks() {
    Empty<false>();
    current_.reset();
    std::vector<std::unique_ptr<Block>>().swap(full_);
    index_.ReleaseBlocks();
  }

  static Name Upper(NameView name) {
    Name out;
    UpperInto(name, out);
    return out;
  }

 private:
  struct Entry {
    Name name;
    T* object = nullptr;
    bool key_upper = true;  // indexed upper-cased (Add), else as given (AddUpper)
  };
  struct Block {
    Entry entries[kBlockEntries];
  };

  using Unit = std::make_unsigned_t<C>;

  static Name KeyOf(const Entry& e) { return e.key_upper ? Upper(e.name) : e.name; }
  // The entry's key equals name, upper-cased first when upper_name is set.
  static bool KeyMatches(const Entry& e, NameView name, bool upper_name) {
    if (e.name.size() != name.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
      const C a = upper_name ? AsciiUpper(name[i]) : name[i];
      const C b = e.key_upper ? AsciiUpper(e.name[i]) : e.name[i];
      if (a != b) return false;
    }
    return true;
  }
  void BuildIndex() {
    for (int32_t i = 0; i < count_; ++i) index_.Insert(KeyOf(At(i)), i);
    indexed_ = true;
  }
  static void UpperInto(NameView name, Name& out) {
    out.assign(name);
    for (C& c : out) c = AsciiUpper(c);
  }

  Entry& At(int32_t index) const {
    size_t b = static_cast<size_t>(index / kBlockEntries);
    Block* block = b < full_.size() ? full_[b].get() : current_.get();
    return block->entries[index % kBlockEntries];
  }

  int32_t Append(NameView name, bool key_upper, T* object) {
    if (current_ == nullptr) {
      current_ = std::make_unique<Block>();
      used_ = 0;
    } else if (used_ == kBlockEntries) {
      if (full_.size() == full_.capacity()) full_.reserve(full_.size() + 16);
      auto fresh = std::make_unique<Block>();
      full_.push_back(std::move(current_));
      current_ = std::move(fresh);
      used_ = 0;
    }
    Entry& e = current_->entries[used_];
    e.name.assign(name);
    e.object = object;
    e.key_upper = key_upper;
    ++used_;
    if (indexed_) {
      index_.Insert(KeyOf(e), count_);
    } else if (count_ == kLinearEntries) {
      // The list outgrows lookups one by one: every entry, this one too, is
      // indexed from now on.
      ++count_;
      BuildIndex();
      return count_ - 1;
    }
    return count_++;
  }

  template <bool kDestroy>
  static void EmptyEntry(Entry& e) {
    if constexpr (kDestroy) delete e.object;
    e.object = nullptr;
    Name().swap(e.name);
  }

  template <bool kDestroy>
  void Empty() {
    for (int32_t i = 0; i < used_; ++i) EmptyEntry<kDestroy>(current_->entries[i]);
    for (auto& block : full_) {
      for (Entry& e : block->entries) EmptyEntry<kDestroy>(e);
    }
    full_.clear();
    if (indexed_) index_.Clear();
    indexed_ = false;
    used_ = 0;
    count_ = 0;
  }

  std::vector<std::unique_ptr<Block>> full_;
  std::unique_ptr<Block> current_;
  typename fast_list_detail::IndexOf<C>::Type index_;
  int32_t used_ = 0;
  int32_t count_ = 0;
  bool indexed_ = false;  // the index holds every entry (more than kLinearEntries)
};

// 8-bit names. No lock of its own.
template <class T>
class tZorFastStrObjListOf : public BasicFastObjList<char, T> {};
class tZorFastStrObjList : public tZorFastStrObjListOf<FastListObject> {};

// 16-bit names. No lock of its own.
template <class T>
class tZorFastStringObjListOf : public BasicFastObjList<char16_t, T> {};
class tZorFastStringObjList : public tZorFastStringObjListOf<FastListObject> {};

}  // namespace zor
