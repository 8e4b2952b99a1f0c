#include "zor/platform/heap.h"

#include <malloc.h>

#include <climits>

namespace zor {

void KeepLargeBlocksMapped(size_t threshold) {
  // A fixed threshold also turns off the allocator's own adjustment of it.
  mallopt(M_MMAP_THRESHOLD, threshold > INT_MAX ? INT_MAX : static_cast<int>(threshold));
}

}  // namespace zor
