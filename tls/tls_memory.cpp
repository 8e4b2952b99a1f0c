#include "zor/tls/tls_memory.h"

#include <malloc.h>
#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZOR_TLS_CACHE_OFF 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZOR_TLS_CACHE_OFF 1
#endif
#endif

namespace zor {

#ifndef ZOR_TLS_CACHE_OFF
namespace {

// The C library hands out chunks of 16-byte steps (at least 32) with 8 bytes
// of them its own: a request of n bytes gets 16 * k + 8 usable ones, and a
// freed block's usable size names its step again.
constexpr size_t kLargestCached = 1032;  // usable bytes
constexpr size_t kSizes = kLargestCached / 16 + 1;
constexpr unsigned kPerSize = 32;
constexpr size_t kMaxBytes = 128 * 1024;

size_t StepOfRequest(size_t n) {
  const size_t chunk = n + 8 <= 32 ? 32 : (n + 8 + 15) & ~static_cast<size_t>(15);
  return chunk / 16 - 1;
}

struct FreeBlock {
  FreeBlock* next;
};

struct ThreadCache {
  FreeBlock* first[kSizes] = {};
  uint16_t count[kSizes] = {};
  size_t bytes = 0;
  ~ThreadCache();
};

// Set once the thread's cache is gone: frees made later in the thread's end
// (other thread-local destructors) go straight to the C library.
thread_local bool t_gone = false;
thread_local ThreadCache t_cache;

ThreadCache::~ThreadCache() {
  t_gone = true;
  for (FreeBlock*& head : first) {
    while (head != nullptr) {
      FreeBlock* b = head;
      head = b->next;
      std::free(b);
    }
  }
}

void* CacheMalloc(size_t n, const char*, int) {
  if (n == 0) return nullptr;
  const size_t step = StepOfRequest(n);
  if (step < kSizes && !t_gone) {
    ThreadCache& c = t_cache;
    if (FreeBlock* b = c.first[step]) {
      c.first[step] = b->next;
      --c.count[step];
      c.bytes -= step * 16 + 8;
      return b;
    }
  }
  return std::malloc(n);
}

void CacheFree(void* p, const char*, int) {
  if (p == nullptr) return;
  const size_t usable = malloc_usable_size(p);
  const size_t step = usable / 16;
  if ((usable & 15) == 8 && usable <= kLargestCached && !t_gone) {
    ThreadCache& c = t_cache;
    if (c.count[step] < kPerSize && c.bytes + usable <= kMaxBytes) {
      auto* b = static_cast<FreeBlock*>(p);
      b->next = c.first[step];
      c.first[step] = b;
      ++c.count[step];
      c.bytes += usable;
      return;
    }
  }
  std::free(p);
}

void* CacheRealloc(void* p, size_t n, const char* file, int line) {
  if (p == nullptr) return CacheMalloc(n, file, line);
  if (n == 0) {
    CacheFree(p, file, line);
    return nullptr;
  }
  return std::realloc(p, n);
}

}  // namespace

bool UseTlsThreadCache() {
  return CRYPTO_set_mem_functions(CacheMalloc, CacheRealloc, CacheFree) == 1;
}
#else
bool UseTlsThreadCache() { return false; }
#endif

}  // namespace zor
