// The core's operator new and delete over the block cache: blocks made by the
// standard library's own operator new and freed here mix with the cache's
// own, and a block is only handed out for a request it has room for.
#include <gtest/gtest.h>

#include <cstddef>
#include <new>
#include <utility>
#include <vector>

#include "velorin/common/block_cache.h"

#if defined(VELORIN_CACHED_NEW)
#include <malloc.h>

namespace velorin {
namespace {

TEST(CachedNew, ABlockIsFiledByTheRoomItHas) {
  // The library's block for 30 bytes has room for 40: it serves 40, not 41.
  void* made = __real__Znwm(30);
  ASSERT_GE(malloc_usable_size(made), 40u);
  ::operator delete(made);
  void* larger = ::operator new(41);
  EXPECT_NE(larger, made);
  void* fitting = ::operator new(40);
  EXPECT_EQ(fitting, made);
  ::operator delete(fitting, 40);
  ::operator delete(larger, 41);
}

TEST(CachedNew, ASizedDeleteFilesTheBlockByItsRequestedSize) {
  // Named with its size, the library's block for 30 bytes goes to the class
  // of 40-byte blocks without asking the C allocator.
  void* made = __real__Znwm(30);
  ::operator delete(made, 30);
  void* larger = ::operator new(41);
  EXPECT_NE(larger, made);
  void* fitting = ::operator new(33);
  EXPECT_EQ(fitting, made);
  ::operator delete(fitting, 33);
  ::operator delete(larger, 41);
}

TEST(CachedNew, EveryRequestGetsRoomForItsSize) {
  // Exact-size blocks of the library and rounded ones of the cache, freed in
  // every order and size, then asked for again, largest and smallest first.
  std::vector<void*> blocks;
  for (size_t n = 1; n <= 1100; ++n) blocks.push_back(__real__Znwm(n));
  for (size_t n = 1; n <= 1100; ++n) blocks.push_back(::operator new(n));
  for (size_t n = 1; n <= 1100; ++n) blocks.push_back(::operator new[](n));
  // Half of them freed with their size, as containers free them.
  for (size_t i = 0; i < blocks.size(); ++i) {
    const size_t n = i % 1100 + 1;
    if (i % 2) {
      ::operator delete(blocks[i], n);
    } else {
      ::operator delete(blocks[i]);
    }
  }
  EXPECT_GT(block_cache::local_cache().bytes, 0u);
  for (bool descending : {true, false}) {
    std::vector<std::pair<void*, size_t>> again;
    for (size_t k = 1; k <= 1100; ++k) {
      const size_t n = descending ? 1101 - k : k;
      void* block = k % 2 ? ::operator new(n) : ::operator new(n, std::nothrow);
      ASSERT_NE(block, nullptr);
      EXPECT_GE(malloc_usable_size(block), n) << n;
      again.emplace_back(block, n);
    }
    for (auto [block, n] : again) ::operator delete(block, n);
  }
}

}  // namespace
}  // namespace velorin
#endif
