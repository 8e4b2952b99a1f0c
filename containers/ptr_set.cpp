#include "zor/containers/ptr_set.h"

#include <bit>
#include <cassert>

namespace zor {

size_t tPtrSet::Find(uintptr_t key) const {
  if (!table_) return kNone;
  const size_t mask = capacity_ - 1;
  for (size_t i = Home(key);; i = (i + 1) & mask) {
    if (table_[i] == key) return i;
    if (table_[i] == 0) return kNone;
  }
}

void tPtrSet::Rehash(size_t capacity) {
  assert(std::has_single_bit(capacity) && capacity >= kMinCapacity && capacity <= (1u << 31));
  auto table = std::make_unique<uintptr_t[]>(capacity);  // zero-filled
  std::unique_ptr<uintptr_t[]> old = std::move(table_);
  const size_t old_capacity = old ? capacity_ : 0;
  table_ = std::move(table);
  capacity_ = static_cast<uint32_t>(capacity);
  shift_ = static_cast<uint8_t>(64 - std::countr_zero(capacity));
  const size_t mask = capacity - 1;
  for (size_t j = 0; j < old_capacity; ++j) {
    const uintptr_t key = old[j];
    if (key == 0) continue;
    size_t i = Home(key);
    while (table_[i] != 0) i = (i + 1) & mask;
    table_[i] = key;
  }
}

bool tPtrSet::Insert(uintptr_t key) {
  if (key == 0) return false;
  if (!table_) {
    Rehash(kMinCapacity);
  } else if (Find(key) != kNone) {
    return false;
  } else if ((count_ + 1) * 4 > size_t{capacity_} * 3) {
    Rehash(size_t{capacity_} * 2);
  }
  const size_t mask = capacity_ - 1;
  size_t i = Home(key);
  while (table_[i] != 0) i = (i + 1) & mask;
  table_[i] = key;
  ++count_;
  return true;
}

bool tPtrSet::Remove(uintptr_t key) {
  if (key == 0) return false;
  size_t hole = Find(key);
  if (hole == kNone) return false;
  // Backward shift: an entry later in the run moves into the hole unless its
  // home lies cyclically after the hole and at or before its own slot.
  const size_t mask = capacity_ - 1;
  for (size_t j = (hole + 1) & mask; table_[j] != 0; j = (j + 1) & mask) {
    const size_t home = Home(table_[j]);
    const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (stays) continue;
    table_[hole] = table_[j];
    hole = j;
  }
  table_[hole] = 0;
  --count_;
  if (capacity_ > kMinCapacity && count_ * 8 < capacity_) {
    // Shrinking only makes the table smaller; should it fail, the set
    // simply stays as large as it is.
    try {
      Rehash(capacity_ / 2);
    } catch (const std::bad_alloc&) {
    }
  }
  return true;
}

void tPtrSet::Clear() {
  table_.reset();
  count_ = 0;
  capacity_ = 0;
  shift_ = 64;
}

std::vector<uintptr_t> tPtrSet::Keys() const {
  std::vector<uintptr_t> keys;
  keys.reserve(count_);
  for (size_t i = 0; table_ && i < capacity_; ++i)
    if (table_[i] != 0) keys.push_back(table_[i]);
  return keys;
}

}  // namespace zor
