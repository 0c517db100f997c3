// The block cache's thread-exit hook and slow paths, and, where the build
// routes the core's own operator new and delete through it, those two.
#include "velorin/common/block_cache.h"

#if defined(VELORIN_CACHED_NEW)
#include <malloc.h>
#endif

#if defined(VELORIN_CACHED_NEW)
// The runtime's nothrow operator new, as the linker names it for the core
// (the throwing forms are declared in the header).
extern "C" void* __real__ZnwmRKSt9nothrow_t(size_t, const std::nothrow_t&) noexcept;
#endif

namespace velorin::block_cache {

thread_local constinit Cache t_cache{};
constinit Cache g_cache = [] {
  Cache cache{};
  cache.armed = true;
  return cache;
}();

namespace {

void free_all(Cache& cache) noexcept {
  for (FreeBlock*& head : cache.heads) {
    while (head) {
      FreeBlock* next = head->next;
      free_uncached(head);
      head = next;
    }
  }
  for (uint32_t& count : cache.counts) count = 0;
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

// Registers the exit hook on a thread's first free; false when this thread
// does not cache (it has ended, or the hook could not be registered).
bool arm(Cache& cache) noexcept {
  if (cache.armed) return true;
  if (cache.retired) return false;
  // Registering the hook allocates a little, and can in principle fail;
  // then this thread simply never caches.
  try {
    thread_local ExitHook hook;
    (void)hook;
    cache.armed = true;
  } catch (...) {
    cache.retired = true;
  }
  return cache.armed;
}

}  // namespace

void* allocate_tree_slow(size_t bytes) {
  if (void* block = call_region::cut(bytes)) return block;
  if (call_region::Cursor* cursor = call_region::open_cursor()) cursor->spilled = true;
  return allocate(bytes);
}

void release(Cache& cache, void* block, size_t size_class) noexcept {
  // Armed now, the fast path keeps the block or, past the cap, comes back
  // here once and frees it.
  if (!cache.armed && arm(cache)) return deallocate(cache, block, class_bytes(size_class));
  free_uncached(block);
}

}  // namespace velorin::block_cache

#if defined(VELORIN_CACHED_NEW)
// The build links the core with its references to the plain operator new and
// delete (single and array forms) redirected here; the standard library's own
// code and every other module keep the usual ones. A compile makes and frees
// thousands of strings and map nodes in bursts, more than the C allocator keeps
// at hand per size, and its slow paths then cost several times the work of a
// free list.
//
// The two kinds of blocks mix: the standard library may free a block made
// here, and code here may free one that the library made. So every block is a
// block of the C allocator (the library's operator new is malloc and its
// delete is free), and a class-c list only ever holds blocks with room for
// class c: an unsized delete files a block by the size the C allocator says
// it has, a sized one by the class of the size it was asked for.
namespace {

using namespace velorin::block_cache;

// The standard library's temporary buffers (stable sorts) come from here.
inline void* cached_new_nothrow(size_t bytes) noexcept {
  if (bytes - 1 < kLargestCached) {
    const size_t c = size_class(bytes);
    if (void* block = take(local_cache(), c)) return block;
    return __real__ZnwmRKSt9nothrow_t(class_bytes(c), std::nothrow);
  }
  return __real__ZnwmRKSt9nothrow_t(bytes, std::nothrow);
}

inline void cached_delete(void* block) noexcept {
  if (block == nullptr) return;
  Cache& cache = local_cache();
  if (cache.armed || arm(cache)) {
    const size_t usable = malloc_usable_size(block);
    const size_t c = usable < class_bytes(1) ? 0 : (usable - kSlack) / kGranule;
    if (c - 1 < kClasses && keep(cache, block, c)) return;
  }
  free_uncached(block);
}

// A sized delete names the size the block was asked for, and that size's
// class is the one the block has room for: blocks made here were cut to
// their class, and the C allocator gives a block made elsewhere at least as
// much room as the class holds (the classes are its own sizes). Only the
// unsized forms need to ask the C allocator.
inline void cached_delete_sized(void* block, size_t bytes) noexcept {
  if (block == nullptr) return;
  if (bytes - 1 < kLargestCached) {
    Cache& cache = local_cache();
    if ((cache.armed || arm(cache)) && keep(cache, block, size_class(bytes))) return;
  }
  free_uncached(block);
}

// The commonest case of each, a single-threaded process whose cache has the
// block or room for it, is tried first with nothing else in the function: it
// then needs no stack frame (no registers saved and restored around the
// thread-local lookup of the general path), and the rest is a tail call.
[[gnu::noinline]] void* allocate_general(size_t bytes) { return allocate(bytes); }
[[gnu::noinline]] void delete_sized_general(void* block, size_t bytes) noexcept {
  cached_delete_sized(block, bytes);
}
inline void* cached_new(size_t bytes) {
  if (velorin::single_threaded() && bytes - 1 < kLargestCached) {
    if (void* block = take(g_cache, size_class(bytes))) return block;
  }
  return allocate_general(bytes);
}
inline void cached_delete_sized_fast(void* block, size_t bytes) noexcept {
  if (velorin::single_threaded() && block != nullptr && bytes - 1 < kLargestCached &&
      keep(g_cache, block, size_class(bytes)))
    return;
  delete_sized_general(block, bytes);
}

}  // namespace

extern "C" {
void* __wrap__Znwm(size_t bytes) { return cached_new(bytes); }
void* __wrap__Znam(size_t bytes) { return cached_new(bytes); }
void* __wrap__ZnwmRKSt9nothrow_t(size_t bytes, const std::nothrow_t&) noexcept { return cached_new_nothrow(bytes); }
void* __wrap__ZnamRKSt9nothrow_t(size_t bytes, const std::nothrow_t&) noexcept { return cached_new_nothrow(bytes); }
void __wrap__ZdlPv(void* block) noexcept { cached_delete(block); }
void __wrap__ZdaPv(void* block) noexcept { cached_delete(block); }
void __wrap__ZdlPvm(void* block, size_t bytes) noexcept { cached_delete_sized_fast(block, bytes); }
void __wrap__ZdaPvm(void* block, size_t bytes) noexcept { cached_delete_sized_fast(block, bytes); }
}
#endif
