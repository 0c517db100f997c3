// A region of memory for the syntax trees of one call whose trees die with it
// (parse, check, compile). While a CallRegion is open, the trees' containers
// are cut one after another from one block of address space, and freeing them
// costs nothing; the region is emptied as a whole when the call ends.
//
// A large program's tree is built from hundreds of thousands of small blocks
// and freed again within the call. From the C allocator, that means merging
// freed blocks it no longer has in cache, and a heap that is handed back to
// the system and faulted in again on the next call. Cut in order from memory
// kept across calls, the tree also lies in the order the walks read it.
//
// Only the tree's blocks come from the region (block_cache::allocate_tree: its
// containers, and its strings and keys too long to be kept inline), and only
// while the scope is open on the thread that opened it; nothing made there
// may outlive the scope. A block of the region that is freed later (a tree
// that did outlive it) is still recognised and left alone, but its memory is
// no longer its own. A tree that lies wholly in the region owns nothing else,
// so it is dropped without a walk over it (drops_whole).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "velorin/common/single_threaded.h"

#if defined(__SANITIZE_ADDRESS__)
#define VELORIN_REGION_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELORIN_REGION_ASAN 1
#endif
#endif
#ifndef VELORIN_REGION_ASAN
#define VELORIN_REGION_ASAN 0
#endif

namespace velorin::call_region {

// The address space reserved once per process. A call that needs more than
// this falls back to the general allocator for the rest of its blocks, so the
// bound is also the most a call's tree costs over the memory it keeps live.
constexpr size_t kReservedBytes = size_t{256} << 20;
// Blocks larger than this (the arrays of very long lists) come from the
// general allocator, which can reuse them as they grow.
constexpr size_t kLargestBlock = size_t{64} << 10;
// Memory committed in steps of this much.
constexpr size_t kCommitStep = size_t{4} << 20;
// What stays committed after a call: the next call of a similar size then
// finds its pages already mapped, instead of faulting them in again. Beyond
// it, memory goes back to the system. The C allocator keeps as much at the
// top of its heap before it trims.
constexpr size_t kKeptBytes = size_t{64} << 20;
// Under AddressSanitizer every block is followed by this much poisoned
// memory, so that an overrun is reported.
constexpr size_t kRedZone = VELORIN_REGION_ASAN ? 16 : 0;

struct Cursor {
  char* next;  // where the next block starts
  char* end;   // end of the committed memory
  // Set once a tree block of the open scope came from elsewhere (too large,
  // or the region used up): until then, every tree the scope made lies
  // wholly in the region.
  bool spilled;
};

// The reservation's start, or a value no user-space pointer can reach from
// below when there is none: the membership test is then always false.
extern std::atomic<uintptr_t> g_low;
// The open region's cursor: g_open while the process has one thread, t_open
// otherwise. Both are set by the thread that opens the region, and only it
// ever reads a non-null one.
extern constinit Cursor* g_open;
extern thread_local constinit Cursor* t_open;

inline Cursor* open_cursor() { return single_threaded() ? g_open : t_open; }

// Whether a block was cut from the region (in this call or an earlier one).
inline bool contains(const void* block) {
  return reinterpret_cast<uintptr_t>(block) - g_low.load(std::memory_order_relaxed) < kReservedBytes;
}

// Out of line: commits the next step, or says no at the end of the region.
void* grow(Cursor& cursor, size_t bytes) noexcept;
void on_cut(void* block, size_t bytes) noexcept;
void on_free(void* block, size_t bytes) noexcept;

// A block of `bytes` from the open region, or nullptr when no region is open
// on this thread, the block is too large, or the region is used up.
inline void* cut(size_t bytes) noexcept {
  Cursor* cursor = open_cursor();
  if (cursor == nullptr || bytes - 1 >= kLargestBlock) return nullptr;
  const size_t need = ((bytes + 15) & ~size_t{15}) + kRedZone;
  void* block;
  if (need <= static_cast<size_t>(cursor->end - cursor->next)) {
    block = cursor->next;
    cursor->next += need;
  } else {
    block = grow(*cursor, need);
    if (block == nullptr) return nullptr;
  }
  if constexpr (VELORIN_REGION_ASAN) on_cut(block, bytes);
  return block;
}

// The common case of cut, small enough to inline at every allocation: a
// block that fits in the committed memory. nullptr sends the caller to cut.
[[gnu::always_inline]] inline void* cut_committed(size_t bytes) noexcept {
  if constexpr (VELORIN_REGION_ASAN) return nullptr;
  Cursor* cursor = open_cursor();
  if (cursor == nullptr || bytes - 1 >= kLargestBlock) return nullptr;
  const size_t need = (bytes + 15) & ~size_t{15};
  if (need > static_cast<size_t>(cursor->end - cursor->next)) return nullptr;
  void* block = cursor->next;
  cursor->next += need;
  return block;
}

// Whether the tree whose container has this buffer can be dropped without
// walking it: the buffer is the region's, and no tree block of the open
// scope came from anywhere else, so neither did any of its descendants (no
// tree made outside a call's scope is ever moved into one made within it).
// Their memory then goes with the region, and nothing else is owned.
inline bool drops_whole(const void* buffer) {
  Cursor* cursor = open_cursor();
  return cursor != nullptr && !cursor->spilled && contains(buffer);
}

// Frees a block when it belongs to the region: true when it did (there is
// then nothing more to do).
inline bool release(void* block, size_t bytes) noexcept {
  if (!contains(block)) return false;
  if constexpr (VELORIN_REGION_ASAN) on_free(block, bytes);
  return true;
}

// Opens the region on this thread for the scope's lifetime. When another
// scope holds it (another thread's call, or an outer scope on this one), or
// the system refuses the reservation, this scope opens nothing and blocks
// come from the general allocator as usual.
class CallRegion {
 public:
  CallRegion() noexcept;
  ~CallRegion();
  CallRegion(const CallRegion&) = delete;
  CallRegion& operator=(const CallRegion&) = delete;

  bool active() const { return active_; }

 private:
  bool active_ = false;
};

// Hides the open region from this thread for the scope's lifetime: what is
// made meanwhile (a cache kept for the process's life) comes from the general
// allocator and may outlive the call.
class Suspended {
 public:
  Suspended() noexcept : global_(g_open), local_(t_open) {
    g_open = nullptr;
    t_open = nullptr;
  }
  ~Suspended() {
    g_open = global_;
    t_open = local_;
  }
  Suspended(const Suspended&) = delete;
  Suspended& operator=(const Suspended&) = delete;

 private:
  Cursor* global_;
  Cursor* local_;
};

// Bytes cut from the region by the scope open now (0 with none): for tests.
size_t bytes_in_use() noexcept;

}  // namespace velorin::call_region
