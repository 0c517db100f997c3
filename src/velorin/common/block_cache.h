// Per-thread cache of freed small blocks for the syntax tree's containers.
// A compile builds, copies and frees thousands of small vectors in bursts;
// the general allocator keeps only a few blocks per size at hand and falls
// back to its slow paths, while this cache hands the same blocks round again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

namespace velorin::block_cache {

// Blocks are rounded up to 16 bytes; larger requests go straight through.
constexpr size_t kGranule = 16;
constexpr size_t kClasses = 64;
constexpr size_t kLargestCached = kGranule * kClasses;
// The most a thread keeps cached, whatever the sizes: enough for the churn of
// a large compile, small next to what the compile itself holds.
constexpr size_t kCapBytes = size_t{4} << 20;

struct FreeBlock {
  FreeBlock* next;
};

struct Cache {
  FreeBlock* heads[kClasses + 1];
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

// Slow paths, out of line: registers the exit hook, or frees a block that
// the cache will not keep.
void release(void* block, size_t size_class) noexcept;

inline size_t size_class(size_t bytes) { return (bytes + kGranule - 1) / kGranule; }

inline void* allocate(size_t bytes) {
  if (bytes - 1 < kLargestCached) {  // 0 wraps round and is not cached
    size_t c = size_class(bytes);
    Cache& cache = t_cache;
    if (FreeBlock* block = cache.heads[c]) {
      // The next block of the class is usually cold by the time it is
      // handed out; fetching it now takes the miss off that later call.
      __builtin_prefetch(block->next);
      cache.heads[c] = block->next;
      cache.bytes -= c * kGranule;
      return block;
    }
    return ::operator new(c * kGranule);
  }
  return ::operator new(bytes);
}

// With the thread's cache already at hand: a walk that frees many blocks
// looks the thread-local up once, not once per block.
inline void deallocate(Cache& cache, void* block, size_t bytes) noexcept {
  if (bytes - 1 < kLargestCached) {
    size_t c = size_class(bytes);
    if (cache.armed && cache.bytes + c * kGranule <= kCapBytes) {
      auto* free_block = static_cast<FreeBlock*>(block);
      free_block->next = cache.heads[c];
      cache.heads[c] = free_block;
      cache.bytes += c * kGranule;
      return;
    }
    return release(block, c);
  }
  ::operator delete(block);
}

inline void deallocate(void* block, size_t bytes) noexcept { deallocate(t_cache, block, bytes); }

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
    return static_cast<T*>(block_cache::allocate(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { block_cache::deallocate(p, n * sizeof(T)); }
  template <typename U>
  friend bool operator==(const CachedAllocator&, const CachedAllocator<U>&) noexcept {
    return true;
  }
};

}  // namespace velorin
