// The block cache's thread-exit hook and slow path.
#include "velorin/common/block_cache.h"

namespace velorin::block_cache {

thread_local constinit Cache t_cache{};

namespace {

void free_all(Cache& cache) noexcept {
  for (FreeBlock*& head : cache.heads) {
    while (head) {
      FreeBlock* next = head->next;
      ::operator delete(head);
      head = next;
    }
  }
  cache.bytes = 0;
}

// Its destructor runs when the thread ends and hands every cached block back.
struct ExitHook {
  ~ExitHook() {
    t_cache.armed = false;
    t_cache.retired = true;
    free_all(t_cache);
  }
};

}  // namespace

void release(void* block, size_t size_class) noexcept {
  Cache& cache = t_cache;
  if (!cache.armed && !cache.retired) {
    // Registering the hook allocates a little, and can in principle fail;
    // then this thread simply never caches.
    try {
      thread_local ExitHook hook;
      (void)hook;
      cache.armed = true;
    } catch (...) {
      cache.retired = true;
    }
    // Armed now, the fast path keeps the block or, past the cap, comes back
    // here once and frees it.
    if (cache.armed) return deallocate(block, size_class * kGranule);
  }
  ::operator delete(block);
}

}  // namespace velorin::block_cache
