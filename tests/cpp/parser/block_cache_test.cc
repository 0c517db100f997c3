// The per-thread block cache: reuse within a size class, the byte cap, and
// blocks that cross threads or outlive theirs.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "velorin/common/block_cache.h"
#include "velorin/parser/json.h"

namespace velorin {
namespace {

using block_cache::t_cache;

TEST(BlockCache, FreedBlockIsHandedOutAgainForItsSizeClass) {
  void* first = block_cache::allocate(72);
  block_cache::deallocate(first, 72);
  // 65..80 bytes share a class; another class does not get the block.
  void* other = block_cache::allocate(200);
  EXPECT_NE(other, first);
  void* again = block_cache::allocate(80);
  EXPECT_EQ(again, first);
  block_cache::deallocate(again, 80);
  block_cache::deallocate(other, 200);
}

TEST(BlockCache, KeepsNoMoreThanItsCap) {
  constexpr size_t kSize = 512;
  std::vector<void*> blocks;
  for (size_t i = 0; i < 2 * block_cache::kCapBytes / kSize; ++i) blocks.push_back(block_cache::allocate(kSize));
  for (void* block : blocks) block_cache::deallocate(block, kSize);
  EXPECT_LE(t_cache.bytes, block_cache::kCapBytes);
  EXPECT_GT(t_cache.bytes, block_cache::kCapBytes / 2);
  // Sizes past the largest class and empty requests bypass the cache.
  size_t before = t_cache.bytes;
  void* big = block_cache::allocate(block_cache::kLargestCached + 1);
  block_cache::deallocate(big, block_cache::kLargestCached + 1);
  EXPECT_EQ(t_cache.bytes, before);
}

TEST(BlockCache, TreesMayBeFreedByAnotherThreadAndThreadsReturnTheirBlocks) {
  // Built here, freed there, and the other way round; the sanitizer build
  // reports any block a finished thread kept.
  Json here = obj({{"a", arr({1, "a string longer than the inline buffer", obj({{"b", 2}})})}});
  Json there;
  std::thread worker([&] {
    Json local = here;
    here = Json();
    there = obj({{"c", arr({local, local})}});
  });
  worker.join();
  EXPECT_TRUE(here.is_null());
  EXPECT_EQ(there.at("c").as_array().size(), 2u);
  EXPECT_EQ(there.at("c").as_array()[1].at("a").as_array()[2].at("b").as_int(), 2);
}

}  // namespace
}  // namespace velorin
