// ThreadSpare: storage one thread keeps between uses, so that a hot path
// neither allocates for each use nor leaves storage with an idle object. The
// one rule of every per-thread spare buffer:
//
//   Take(v)  v gets the thread's spare when that holds more storage than v
//            (what v held goes back to the heap), and v is left empty. The
//            spare is then gone: a nested use (a call made from inside the
//            use, say a flush inside a send's report) finds no spare and
//            works on storage of its own, so two uses never share one.
//   Give(v)  v's storage becomes the spare when it holds more than the spare
//            and no more than kBudget; whatever is not kept goes back to the
//            heap, and v is left empty without storage.
//
// Storage is the capacity of a string beyond what it holds inline, or 1 for
// a held buffer object. Tag tells apart spares of the same type and budget.
// Own thread only: each thread has its own spare, freed when it ends.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

namespace zor {

template <class T>
struct SpareStorage;

// What a string holds without storage of its own.
inline const size_t kInlineStringCapacity = std::string().capacity();

template <>
struct SpareStorage<std::string> {
  static size_t Of(const std::string& s) {
    return s.capacity() > kInlineStringCapacity ? s.capacity() : 0;
  }
  static void Clear(std::string& s) { s.clear(); }
  static void Drop(std::string& s) {
    if (Of(s) != 0) std::string().swap(s);
  }
};

// A held buffer (say the content buffer of a request body): Clear() empties
// it, keeping its storage.
template <class U>
struct SpareStorage<std::unique_ptr<U>> {
  static size_t Of(const std::unique_ptr<U>& p) { return p ? 1 : 0; }
  static void Clear(std::unique_ptr<U>& p) {
    if (p) p->Clear();
  }
  static void Drop(std::unique_ptr<U>& p) { p.reset(); }
};

// A held text (say a response head): Clear() empties it, keeping its storage.
template <>
struct SpareStorage<std::unique_ptr<std::string>> {
  static size_t Of(const std::unique_ptr<std::string>& p) { return p ? 1 : 0; }
  static void Clear(std::unique_ptr<std::string>& p) {
    if (p) p->clear();
  }
  static void Drop(std::unique_ptr<std::string>& p) { p.reset(); }
};

template <class T, size_t kBudget, class Tag>
class ThreadSpare {
 public:
  static void Take(T& v) {
    T& spare = Spare();
    // A move leaves the spare empty and frees what v held.
    if (Storage::Of(spare) > Storage::Of(v)) v = std::move(spare);
    Storage::Clear(v);
  }

  static void Give(T& v) {
    T& spare = Spare();
    const size_t held = Storage::Of(v);
    if (held > Storage::Of(spare) && held <= kBudget) {
      spare = std::move(v);
      Storage::Clear(spare);
    }
    Storage::Drop(v);
  }

 private:
  using Storage = SpareStorage<T>;
  static T& Spare() {
    thread_local T spare;
    return spare;
  }
};

}  // namespace zor
