// The call region: which blocks it hands out, to whom, and what happens at
// its bounds.
#include "velorin/common/call_region.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "velorin/parser/json.h"

namespace velorin {
namespace {

using call_region::CallRegion;

// Outside a scope, trees take cached blocks before new ones: the tests start
// with the thread's cache empty, and hand its blocks back at the end.
class EmptyCache {
 public:
  EmptyCache() {
    block_cache::Cache& cache = block_cache::local_cache();
    for (size_t c = 1; c <= block_cache::kClasses; ++c)
      while (void* block = block_cache::take(cache, c)) taken_.emplace_back(block, c);
  }
  ~EmptyCache() {
    for (auto [block, c] : taken_) block_cache::deallocate(block, block_cache::class_bytes(c));
  }

 private:
  std::vector<std::pair<void*, size_t>> taken_;
};

TEST(CallRegion, TreesBuiltInTheScopeComeFromItAndItStartsAfreshEachTime) {
  EmptyCache empty;
  const void* first_block = nullptr;
  {
    CallRegion region;
    ASSERT_TRUE(region.active());
    Json first = obj({{"a", 1}});
    first_block = first.as_object().entries().data();
    EXPECT_TRUE(call_region::contains(first_block));
    Json tree = obj({{"a", arr({1, 2, obj({{"b", "x"}})})}});
    EXPECT_TRUE(call_region::contains(tree.at("a").as_array().data()));
    EXPECT_TRUE(call_region::contains(tree.as_object().entries().data()));
    const size_t used = call_region::bytes_in_use();
    EXPECT_GT(used, 0u);
    // Freeing gives nothing back within the scope; the next block is new.
    tree = Json();
    Json next = arr({1});
    EXPECT_TRUE(call_region::contains(next.as_array().data()));
    EXPECT_GT(call_region::bytes_in_use(), used);
  }
  EXPECT_EQ(call_region::bytes_in_use(), 0u);
  // Outside a scope, trees come from the general allocator.
  Json outside = arr({1, 2});
  EXPECT_FALSE(call_region::contains(outside.as_array().data()));
  // The next scope cuts from the start again.
  EmptyCache empty_again;
  CallRegion again;
  ASSERT_TRUE(again.active());
  Json tree = obj({{"a", 1}});
  EXPECT_EQ(static_cast<const void*>(tree.as_object().entries().data()), first_block);
}

TEST(CallRegion, TakesPrecedenceOverCachedBlocksAndCanBeSuspended) {
  // A block of every small size waits in the cache.
  for (size_t c = 1; c <= 8; ++c) block_cache::deallocate(block_cache::allocate(block_cache::class_bytes(c)), block_cache::class_bytes(c));
  CallRegion region;
  ASSERT_TRUE(region.active());
  Json tree = obj({{"a", arr({1, 2})}});
  EXPECT_TRUE(call_region::contains(tree.as_object().entries().data()));
  EXPECT_TRUE(call_region::contains(tree.at("a").as_array().data()));
  {
    // What is built meanwhile may outlive the scope.
    call_region::Suspended suspended;
    Json kept = obj({{"b", arr({3})}});
    EXPECT_FALSE(call_region::contains(kept.as_object().entries().data()));
    EXPECT_FALSE(call_region::contains(kept.at("b").as_array().data()));
  }
  Json after = arr({4});
  EXPECT_TRUE(call_region::contains(after.as_array().data()));
}

TEST(CallRegion, OnlyOneScopeHoldsItAtATime) {
  EmptyCache empty;
  CallRegion outer;
  ASSERT_TRUE(outer.active());
  {
    // A nested scope leaves the outer one in charge.
    CallRegion inner;
    EXPECT_FALSE(inner.active());
    Json tree = arr({1});
    EXPECT_TRUE(call_region::contains(tree.as_array().data()));
  }
  // The outer scope is still open after the inner one closes.
  Json after = arr({1});
  EXPECT_TRUE(call_region::contains(after.as_array().data()));
  // Another thread meanwhile gets no region and builds as usual; its tree can
  // be handed over and freed here.
  Json from_worker;
  bool worker_active = true;
  std::thread worker([&] {
    CallRegion theirs;
    worker_active = theirs.active();
    from_worker = obj({{"c", arr({1, 2, 3})}});
  });
  worker.join();
  EXPECT_FALSE(worker_active);
  EXPECT_FALSE(call_region::contains(from_worker.at("c").as_array().data()));
  EXPECT_EQ(from_worker.at("c").as_array().size(), 3u);
}

TEST(CallRegion, ATreeMadeWhollyInTheScopeIsDroppedWithoutAWalk) {
  EmptyCache empty;
  {
    CallRegion region;
    ASSERT_TRUE(region.active());
    // Long strings and keys, which do not fit inline, come from the region
    // too: the tree owns nothing else, so dropping it leaks nothing (the
    // sanitizer build would report a leak).
    const std::string long_text(40, 'x');
    const std::string long_key(30, 'k');
    Json tree = obj({{long_key, arr({Json(long_text), obj({{"b", 1}})})}});
    EXPECT_TRUE(call_region::contains(tree.at(long_key).as_array()[0].as_str().data()));
    EXPECT_TRUE(call_region::contains(tree.as_object().entries()[0].first.data()));
    EXPECT_TRUE(call_region::drops_whole(tree.as_object().entries().data()));
    tree = Json();
    {
      // What is made while the region is hidden is walked when freed.
      call_region::Suspended suspended;
      Json kept = obj({{"b", Json(long_text)}});
      EXPECT_FALSE(call_region::drops_whole(kept.as_object().entries().data()));
    }
    // Once a tree block of the scope comes from elsewhere, a tree may hold
    // it, and trees are walked again; this one frees its long list.
    Json holder = obj({{"list", Json(JsonArray(call_region::kLargestBlock / sizeof(Json) + 1, Json(long_text)))}});
    EXPECT_FALSE(call_region::contains(holder.at("list").as_array().data()));
    EXPECT_FALSE(call_region::drops_whole(holder.as_object().entries().data()));
    holder = Json();
    Json later = arr({1});
    EXPECT_FALSE(call_region::drops_whole(later.as_array().data()));
  }
  // Outside a scope, nothing is dropped unwalked.
  Json outside = arr({Json(std::string(40, 'y'))});
  EXPECT_FALSE(call_region::drops_whole(outside.as_array().data()));
  // The next scope starts with nothing spilled.
  CallRegion again;
  ASSERT_TRUE(again.active());
  Json tree = arr({1});
  EXPECT_TRUE(call_region::drops_whole(tree.as_array().data()));
}

TEST(CallRegion, TreesKeepComingFromTheRegionAsItGrows) {
  // Declared before the test that uses the whole reservation: memory stays
  // committed after a scope, and only a region that starts small must grow.
  EmptyCache empty;
  CallRegion region;
  ASSERT_TRUE(region.active());
  std::vector<Json> trees;
  size_t outside = 0;
  for (size_t i = 0; call_region::bytes_in_use() < 3 * call_region::kCommitStep; ++i) {
    // Arrays of 1 to 40 elements: blocks of many sizes meet each boundary.
    Json tree = Json(JsonArray(1 + i % 40, Json(static_cast<int64_t>(i))));
    outside += !call_region::contains(tree.as_array().data());
    trees.push_back(std::move(tree));
  }
  EXPECT_EQ(outside, 0u);
  for (size_t i = 0; i < trees.size(); ++i) {
    const JsonArray& items = trees[i].as_array();
    ASSERT_EQ(items.size(), 1 + i % 40);
    ASSERT_EQ(items.back().as_int(), static_cast<int64_t>(i));
  }
}

TEST(CallRegion, LargeBlocksAndBlocksPastTheReservationComeFromTheGeneralAllocator) {
  EmptyCache empty;
  CallRegion region;
  ASSERT_TRUE(region.active());
  EXPECT_EQ(call_region::cut(call_region::kLargestBlock + 1), nullptr);
  JsonArray long_list(call_region::kLargestBlock / sizeof(Json) + 1);
  EXPECT_FALSE(call_region::contains(long_list.data()));
  // Cut until the reservation is used up (the blocks are never touched, so
  // this maps no memory); then the allocator takes over.
  size_t blocks = 0;
  while (call_region::cut(call_region::kLargestBlock) != nullptr) ++blocks;
  EXPECT_EQ(blocks, call_region::kReservedBytes / (call_region::kLargestBlock + call_region::kRedZone));
  // What is left after them still takes small blocks, then nothing.
  while (call_region::cut(16) != nullptr) {
  }
  Json tree = arr({1, 2});
  EXPECT_FALSE(call_region::contains(tree.as_array().data()));
}

}  // namespace
}  // namespace velorin
