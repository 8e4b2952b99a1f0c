// The allocator's handling of large blocks. Any thread; call it at start-up,
// before other threads allocate.
#pragma once

#include <cstddef>

namespace zor {

// Blocks of at least `threshold` bytes are mapped on their own and given
// back to the system as soon as they are freed. The allocator would otherwise
// raise that threshold each time such a block is freed and serve later large
// blocks from its heap, which it does not give back while anything above them
// lives: the input of many connections that each held a long head once would
// stay resident long after they are gone.
void KeepLargeBlocksMapped(size_t threshold);

}  // namespace zor
