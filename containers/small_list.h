// SmallList<T, N>: a sequence whose first N elements live inside the list
// itself, so a list of up to N elements costs no allocation of its own; the
// elements after those go to a vector made by the first of them.
//
// T is default-constructible and movable. The first N elements never move;
// those beyond may move when the list grows, so references to them last only
// until the next PushBack. Clear destroys the elements beyond N and resets
// the first N to T{} (what they held is freed).
//
// No lock of its own: a list belongs to one owner, used by one thread at a
// time. operator[] takes an index below Size() and does not check it.
#pragma once

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

namespace zor {

template <class T, size_t N>
class SmallList {
 public:
  static_assert(N > 0, "a SmallList holds at least one element inline");

  size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }

  T& operator[](size_t index) { return index < N ? inline_[index] : more_[index - N]; }
  const T& operator[](size_t index) const { return index < N ? inline_[index] : more_[index - N]; }

  // Appends value and answers the element appended.
  T& PushBack(T value) {
    if (size_ < N) {
      T& slot = inline_[size_++];
      slot = std::move(value);
      return slot;
    }
    ++size_;
    return more_.emplace_back(std::move(value));
  }

  void Clear() {
    const size_t used = size_ < N ? size_ : N;
    for (size_t i = 0; i < used; ++i) inline_[i] = T{};
    std::vector<T>().swap(more_);
    size_ = 0;
  }

 private:
  std::array<T, N> inline_{};
  std::vector<T> more_;
  size_t size_ = 0;
};

}  // namespace zor
