// OpenSSL's allocations through a per-thread cache of freed blocks. A TLS
// handshake makes some 700 allocations and frees them again within the
// connection, in bursts of one size at a time; in a process with threads,
// every one of them the C library's cache cannot take costs the heap's lock.
// The cache keeps up to kPerSize freed blocks of each small size per thread
// (at most 128 KB a thread), taken again by the next allocation of that size
// on the thread; blocks freed on another thread go into that thread's cache.
// The blocks are the C library's own, so realloc and the sizes stay its.
#pragma once

namespace zor {

// Routes OpenSSL's allocations through the cache. Call before OpenSSL
// allocates anything (before the first plug-in starts): answers false, and
// changes nothing, once it has; false also in sanitizer builds, which keep
// watching every block. Main thread.
bool UseTlsThreadCache();

}  // namespace zor
