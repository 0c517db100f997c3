// Per-thread cache of freed small blocks: the syntax tree's containers use it
// directly, and where the build allows, the core's operator new and delete go
// through it too (block_cache.cc). A compile builds, copies and frees
// thousands of small vectors, strings and map nodes in bursts; the general
// allocator keeps only a few blocks per size at hand and falls back to its
// slow paths, while this cache hands the same blocks round again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "velorin/common/call_region.h"
#include "velorin/common/single_threaded.h"

#if defined(VELORIN_CACHED_NEW)
// The C++ runtime's own operator new and delete, as the linker names them
// for the core once it routes the core's references through this cache
// (block_cache.cc).
extern "C" {
void* __real__Znwm(size_t);
void __real__ZdlPv(void*) noexcept;
}
#endif

namespace velorin::block_cache {

// Where a block comes from when the cache has none of its class, and where
// one goes that the cache will not keep. With operator new and delete routed
// through the cache, calling them here would ask it a second time.
#if defined(VELORIN_CACHED_NEW)
inline void* new_uncached(size_t bytes) { return __real__Znwm(bytes); }
inline void free_uncached(void* block) noexcept { __real__ZdlPv(block); }
#else
inline void* new_uncached(size_t bytes) { return ::operator new(bytes); }
inline void free_uncached(void* block) noexcept { ::operator delete(block); }
#endif

// Class c holds blocks with room for c granules and one word more: the sizes
// the C allocator itself hands out on 64-bit targets (a 16c + 16 byte chunk
// less its header), so that a request of one size lands in one class whether
// it is made here or by the standard library. Larger requests go straight
// through.
constexpr size_t kGranule = 16;
constexpr size_t kSlack = 8;
constexpr size_t kClasses = 64;
constexpr size_t kLargestCached = kGranule * kClasses + kSlack;
// The most a thread keeps cached, whatever the sizes: enough for the churn of
// a realistic compile. Larger caps make very large trees slower: once the
// cache holds megabytes, new nodes come from blocks scattered over the heap
// rather than from fresh, contiguous memory, and walking them misses more.
constexpr size_t kCapBytes = size_t{1} << 20;
// The most blocks one class keeps. Some blocks only ever come in: the
// standard library makes them with its own allocator (file-system paths, for
// one) and they are freed here. Their classes fill up to this bound and then
// hand further ones straight back, instead of growing to the byte cap.
constexpr uint32_t kClassCap = 4096;

struct FreeBlock {
  FreeBlock* next;
};

struct Cache {
  FreeBlock* heads[kClasses + 1];
  uint32_t counts[kClasses + 1];
  size_t bytes;
  // Set once the thread's exit hook is registered; blocks are only cached
  // after that, so a finished thread never strands any.
  bool armed;
  // Set by the exit hook: later frees in this thread go straight back.
  bool retired;
};

// Constant-initialised and trivially destructible, so that reaching it costs
// no initialisation guard; the exit hook lives in block_cache.cc.
extern thread_local constinit Cache t_cache;
// The cache of a process that has only ever had one thread: reaching a
// thread-local in a loaded module is a call into the dynamic linker, a cost
// that every allocation would pay. Always armed, never handed back.
extern constinit Cache g_cache;

// The cache for this thread. The C library says whether the process has only
// one thread; while it does, no other thread can touch the shared cache, and
// blocks from either cache may go to the other, so the switch (at the first
// thread the process starts) needs no hand-over.
inline Cache& local_cache() { return single_threaded() ? g_cache : t_cache; }

// Slow paths, out of line: registers the exit hook, or frees a block that
// the cache will not keep.
void release(Cache& cache, void* block, size_t size_class) noexcept;

inline size_t size_class(size_t bytes) {
  return bytes <= kGranule + kSlack ? 1 : (bytes - kSlack + kGranule - 1) / kGranule;
}
inline size_t class_bytes(size_t c) { return c * kGranule + kSlack; }

// A cached block of class c, or nullptr.
inline void* take(Cache& cache, size_t c) {
  FreeBlock* block = cache.heads[c];
  if (block != nullptr) {
    // The next block of the class is usually cold by the time it is handed
    // out; fetching it now takes the miss off that later call.
    __builtin_prefetch(block->next);
    cache.heads[c] = block->next;
    --cache.counts[c];
    cache.bytes -= class_bytes(c);
  }
  return block;
}

// Keeps a block with room for class c; false when the cache will not.
inline bool keep(Cache& cache, void* block, size_t c) {
  if (!cache.armed || cache.counts[c] >= kClassCap || cache.bytes + class_bytes(c) > kCapBytes) return false;
  auto* free_block = static_cast<FreeBlock*>(block);
  free_block->next = cache.heads[c];
  cache.heads[c] = free_block;
  ++cache.counts[c];
  cache.bytes += class_bytes(c);
  return true;
}

inline void* allocate(size_t bytes) {
  if (bytes - 1 < kLargestCached) {  // 0 wraps round and is not cached
    const size_t c = size_class(bytes);
    if (void* block = take(local_cache(), c)) return block;
    return new_uncached(class_bytes(c));
  }
  return new_uncached(bytes);
}

// A block of the syntax tree: from the call's region when one is open (only
// trees may come from there), else from the cache, else from the C
// allocator. Within a call, cutting in order keeps its tree together in few
// pages; the cache's blocks lie wherever earlier calls left them. Most
// blocks are cut from the region's committed memory: that path is inlined;
// the rest (a region that must grow, the cache, the C allocator) is out of
// line, so that the callers' frames stay small.
void* allocate_tree_slow(size_t bytes);
[[gnu::always_inline]] inline void* allocate_tree(size_t bytes) {
  if (void* block = call_region::cut_committed(bytes)) return block;
  return allocate_tree_slow(bytes);
}

// A block that is not the region's.
inline void deallocate_outside_region(Cache& cache, void* block, size_t bytes) noexcept {
  if (bytes - 1 < kLargestCached) {
    const size_t c = size_class(bytes);
    if (keep(cache, block, c)) return;
    return release(cache, block, c);
  }
  free_uncached(block);
}

// With the thread's cache already at hand: a walk that frees many blocks
// looks the thread-local up once, not once per block.
inline void deallocate(Cache& cache, void* block, size_t bytes) noexcept {
  // A block of the region is never cached: it must not outlive the call.
  if (call_region::release(block, bytes)) return;
  deallocate_outside_region(cache, block, bytes);
}

// The region's blocks, the commonest, are told apart before the cache is
// looked up.
inline void deallocate(void* block, size_t bytes) noexcept {
  if (call_region::release(block, bytes)) return;
  deallocate_outside_region(local_cache(), block, bytes);
}

}  // namespace velorin::block_cache

namespace velorin {

// A stateless allocator over the block cache; all instances are equal, so
// containers move and swap their buffers as with the standard allocator.
template <typename T>
struct CachedAllocator {
  using value_type = T;
  CachedAllocator() noexcept = default;
  template <typename U>
  CachedAllocator(const CachedAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(block_cache::allocate_tree(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { block_cache::deallocate(p, n * sizeof(T)); }
  template <typename U>
  friend bool operator==(const CachedAllocator&, const CachedAllocator<U>&) noexcept {
    return true;
  }
};

}  // namespace velorin
