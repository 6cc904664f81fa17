// The service's operator new and delete: requests of up to BlockCache::kLargestBlock bytes are
// served from the calling thread's cache of freed blocks, and every block comes from and goes
// back to the C library's malloc and free. Linked into the service's executable (and the
// benchmarks that stand for it) only. Sanitizer builds keep the library's own operators, so that
// the sanitizers see every allocation as it is made.
#include <malloc.h>

#include <cstdlib>
#include <new>

#include "support/block_cache.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DML_PLAIN_NEW_DELETE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define DML_PLAIN_NEW_DELETE 1
#endif
#endif

#ifndef DML_PLAIN_NEW_DELETE

namespace {

using support::BlockCache;

struct ThreadBlocks {
  BlockCache cache;
  bool registered = false;  // the drain at the thread's end is set up
  bool closed = false;      // the thread is ending: blocks go straight back to free
};

// Constant-initialised and trivially destroyed: usable at every moment of the thread's life,
// also while other thread-local and static objects are destroyed.
thread_local constinit ThreadBlocks blocks;

struct DrainAtThreadEnd {
  DrainAtThreadEnd() = default;
  DrainAtThreadEnd(const DrainAtThreadEnd&) = delete;
  DrainAtThreadEnd& operator=(const DrainAtThreadEnd&) = delete;
  ~DrainAtThreadEnd() {
    blocks.closed = true;
    blocks.cache.Drain([](void* p) { std::free(p); });
  }
};

void* Allocate(std::size_t n) {
  for (;;) {
    if (void* p = std::malloc(n)) return p;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void Release(void* p, std::size_t c) {
  ThreadBlocks& own = blocks;
  if (!own.closed) {
    if (!own.registered) {
      own.registered = true;
      thread_local DrainAtThreadEnd drain;  // the first block the thread keeps
    }
    if (own.cache.Keep(p, c)) return;
  }
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) {
  if (n > BlockCache::kLargestBlock) return Allocate(n);
  const std::size_t c = BlockCache::ClassOf(n);
  if (void* p = blocks.cache.Take(c)) return p;
  return Allocate(BlockCache::ClassBytes(c));
}

void* operator new[](std::size_t n) { return ::operator new(n); }

void operator delete(void* p, std::size_t n) noexcept {
  if (p == nullptr) return;
  if (n > BlockCache::kLargestBlock) return std::free(p);
  Release(p, BlockCache::ClassOf(n));
}

// Without the size, the block's own size decides: it is kept in the largest class it can serve,
// and a block larger than any class (it came from a large request) goes back to free.
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  const std::size_t usable = malloc_usable_size(p);
  if (usable < BlockCache::kStep || usable > BlockCache::kLargestBlock + BlockCache::kStep) {
    return std::free(p);
  }
  const std::size_t c = usable / BlockCache::kStep - 1;
  Release(p, c < BlockCache::kClasses ? c : BlockCache::kClasses - 1);
}

void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t n) noexcept { ::operator delete(p, n); }

#endif
