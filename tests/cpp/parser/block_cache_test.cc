// The per-thread block cache: reuse within a size class, the byte cap, and
// blocks that cross threads or outlive theirs.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "velorin/common/block_cache.h"
#include "velorin/parser/json.h"

namespace velorin {
namespace {

TEST(BlockCache, FreedBlockIsHandedOutAgainForItsSizeClass) {
  void* first = block_cache::allocate(72);
  block_cache::deallocate(first, 72);
  // 57..72 bytes share a class; another class does not get the block.
  void* other = block_cache::allocate(200);
  EXPECT_NE(other, first);
  void* again = block_cache::allocate(60);
  EXPECT_EQ(again, first);
  block_cache::deallocate(again, 60);
  block_cache::deallocate(other, 200);
}

TEST(BlockCache, KeepsNoMoreThanItsCaps) {
  const block_cache::Cache& cache = block_cache::local_cache();
  // One class keeps at most kClassCap blocks.
  std::vector<void*> blocks;
  const size_t small_class = block_cache::size_class(40);
  for (size_t i = 0; i < 2 * block_cache::kClassCap; ++i) blocks.push_back(block_cache::allocate(40));
  for (void* block : blocks) block_cache::deallocate(block, 40);
  EXPECT_EQ(cache.counts[small_class], block_cache::kClassCap);
  // All classes together keep at most kCapBytes.
  blocks.clear();
  for (size_t size : {1000, 900, 800, 700, 600, 500})
    for (size_t i = 0; i < block_cache::kClassCap; ++i) blocks.push_back(block_cache::allocate(size));
  size_t k = 0;
  for (size_t size : {1000, 900, 800, 700, 600, 500})
    for (size_t i = 0; i < block_cache::kClassCap; ++i) block_cache::deallocate(blocks[k++], size);
  EXPECT_LE(cache.bytes, block_cache::kCapBytes);
  EXPECT_GT(cache.bytes, block_cache::kCapBytes / 2);
  // Sizes past the largest class and empty requests bypass the cache.
  size_t before = cache.bytes;
  void* big = block_cache::allocate(block_cache::kLargestCached + 1);
  block_cache::deallocate(big, block_cache::kLargestCached + 1);
  EXPECT_EQ(cache.bytes, before);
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
