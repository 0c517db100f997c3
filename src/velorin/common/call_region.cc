// The reservation behind the call region, its commits, and the scope that
// opens and empties it.
#include "velorin/common/call_region.h"

#if defined(__linux__)
#include <sys/mman.h>
#define VELORIN_REGION_MMAP 1
#else
#define VELORIN_REGION_MMAP 0
#endif

#if VELORIN_REGION_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace velorin::call_region {

std::atomic<uintptr_t> g_low{uintptr_t{0} - kReservedBytes};
constinit Cursor* g_open = nullptr;
thread_local constinit Cursor* t_open = nullptr;

namespace {

// Set while a scope holds the region.
std::atomic<bool> g_held{false};
// The holder's cursor, the reservation, and how much of it is writable (this
// persists from call to call). Only the holder touches them.
Cursor g_cursor{nullptr, nullptr, false};
char* g_base = nullptr;
size_t g_committed = 0;
bool g_tried = false;  // a reservation was attempted (it is made only once)
bool g_refused = false;  // the system refused a commit in the open scope

#if VELORIN_REGION_MMAP
constexpr size_t kHugePage = size_t{2} << 20;
static_assert(kCommitStep % kHugePage == 0 && kKeptBytes % kHugePage == 0);

// A large tree is walked by passes that each read all of it: with small pages
// every few nodes would need a translation of its own, and most of those miss.
// The system may ignore the request, which changes nothing else.
void ask_for_huge_pages(char* at, size_t bytes) noexcept {
#if defined(MADV_HUGEPAGE)
  madvise(at, bytes, MADV_HUGEPAGE);
#else
  (void)at;
  (void)bytes;
#endif
}
#endif

bool reserve() noexcept {
  if (g_tried) return g_base != nullptr;
  g_tried = true;
#if VELORIN_REGION_MMAP
  // Address space only: nothing is committed until it is needed. It starts
  // on a huge-page boundary, so that the whole of it can be backed by huge
  // pages (see ask_for_huge_pages).
  void* raw = mmap(nullptr, kReservedBytes + kHugePage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (raw == MAP_FAILED) return false;
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kHugePage - 1) & ~(uintptr_t{kHugePage} - 1);
  // The spare address space on either side goes back.
  if (aligned != start) munmap(raw, aligned - start);
  munmap(reinterpret_cast<void*>(aligned + kReservedBytes), start + kHugePage - aligned);
  g_base = reinterpret_cast<char*>(aligned);
  ask_for_huge_pages(g_base, kReservedBytes);
  g_low.store(aligned, std::memory_order_relaxed);
  return true;
#else
  return false;
#endif
}

// Makes the first `bytes` of the reservation writable.
bool commit(size_t bytes) noexcept {
#if VELORIN_REGION_MMAP
  if (bytes <= g_committed) return true;
  if (mprotect(g_base + g_committed, bytes - g_committed, PROT_READ | PROT_WRITE) != 0) return false;
  g_committed = bytes;
  return true;
#else
  (void)bytes;
  return false;
#endif
}

// Hands the memory past `keep` back to the system, and its commitment with
// it: mapping fresh inaccessible pages over it drops both at once.
void decommit_after(size_t keep) noexcept {
#if VELORIN_REGION_MMAP
  if (g_committed <= keep) return;
  void* at = mmap(g_base + keep, g_committed - keep, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED,
                  -1, 0);
  // Should the system refuse, the pages simply stay committed.
  if (at == MAP_FAILED) return;
  // The fresh mapping starts without the request.
  ask_for_huge_pages(g_base + keep, g_committed - keep);
  g_committed = keep;
#else
  (void)keep;
#endif
}

}  // namespace

void* grow(Cursor& cursor, size_t bytes) noexcept {
  const size_t used = static_cast<size_t>(cursor.next - g_base);
  if (g_refused || bytes > kReservedBytes - used) return nullptr;
  size_t target = used + bytes;
  target = (target + kCommitStep - 1) / kCommitStep * kCommitStep;
  if (target > kReservedBytes) target = kReservedBytes;
  if (!commit(target)) {
    // Asked again for every later block, the system would be called each time.
    g_refused = true;
    return nullptr;
  }
  cursor.end = g_base + g_committed;
#if VELORIN_REGION_ASAN
  // Fresh pages are poisoned until blocks are cut from them.
  ASAN_POISON_MEMORY_REGION(cursor.next, static_cast<size_t>(cursor.end - cursor.next));
#endif
  void* block = cursor.next;
  cursor.next += bytes;
  return block;
}

void on_cut(void* block, size_t bytes) noexcept {
#if VELORIN_REGION_ASAN
  ASAN_UNPOISON_MEMORY_REGION(block, bytes);
#else
  (void)block;
  (void)bytes;
#endif
}

void on_free(void* block, size_t bytes) noexcept {
#if VELORIN_REGION_ASAN
  ASAN_POISON_MEMORY_REGION(block, bytes);
#else
  (void)block;
  (void)bytes;
#endif
}

CallRegion::CallRegion() noexcept {
  if (g_held.exchange(true, std::memory_order_acquire)) return;
  // The reservation is made by the first holder; holding the flag orders it
  // before every later holder.
  if (!reserve()) {
    g_held.store(false, std::memory_order_release);
    return;
  }
  g_cursor.next = g_base;
  g_cursor.end = g_base + g_committed;
  g_cursor.spilled = false;
  g_refused = false;
  g_open = &g_cursor;
  t_open = &g_cursor;
  active_ = true;
}

CallRegion::~CallRegion() {
  if (!active_) return;
  g_open = nullptr;
  t_open = nullptr;
#if VELORIN_REGION_ASAN
  // Anything still reaching into the region after the call is reported.
  ASAN_POISON_MEMORY_REGION(g_base, g_committed);
#endif
  decommit_after(kKeptBytes);
  g_cursor = {nullptr, nullptr, false};
  g_held.store(false, std::memory_order_release);
}

size_t bytes_in_use() noexcept {
  Cursor* cursor = open_cursor();
  return cursor == nullptr ? 0 : static_cast<size_t>(cursor->next - g_base);
}

}  // namespace velorin::call_region
