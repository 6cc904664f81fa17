/*
 * Checks a cache of memory blocks sorted by size class, and the new and delete operators. The
 * first tests drive BlockCache directly: ClassOf picks the class for a size, Keep stores a block
 * until that class is full, and Take or Drain gets it out again. The later ones go through the
 * operators alone, with many sizes and two threads, and look for damaged bytes.
 */
#include "support/block_cache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

using support::BlockCache;

// A request is rounded up to its class's block size: 17 bytes get a block of 32, and 0 bytes still
// get the smallest, 16.
TEST(BlockCache, ClassesServeEveryRequestOfTheirRange) {
  struct Case {
    std::size_t request;
    std::size_t blockBytes;
  };
  for (const Case& c : {Case{0, 16}, Case{1, 16}, Case{16, 16}, Case{17, 32}, Case{32, 32},
                        Case{33, 48}, Case{511, 512}, Case{512, 512}}) {
    EXPECT_EQ(BlockCache::ClassBytes(BlockCache::ClassOf(c.request)), c.blockBytes) << c.request;
  }
  EXPECT_EQ(BlockCache::ClassOf(BlockCache::kLargestBlock), BlockCache::kClasses - 1);
}

TEST(BlockCache, KeepsBlocksUpToTheLimitOfTheirClassAndHandsThemBackLastFirst) {
  BlockCache cache;
  const std::size_t c = BlockCache::ClassOf(512);
  const std::size_t limit = BlockCache::Limit(c);
  ASSERT_EQ(limit, BlockCache::kBytesPerClass / 512);
  std::vector<std::unique_ptr<std::uint64_t[]>> blocks;
  // One block more than the limit, so that the last Keep meets a full class. Each is 64 * 8 = 512
  // bytes, the block size of class c.
  for (std::size_t i = 0; i <= limit; ++i) blocks.emplace_back(new std::uint64_t[64]);

  for (std::size_t i = 0; i < limit; ++i) EXPECT_TRUE(cache.Keep(blocks[i].get(), c)) << i;
  EXPECT_FALSE(cache.Keep(blocks[limit].get(), c));  // full: the caller frees it
  EXPECT_EQ(cache.Count(c), limit);
  EXPECT_EQ(cache.Take(c - 1), nullptr);  // other classes stay empty

  // blocks[limit] was refused, so the last one kept is blocks[limit - 1].
  EXPECT_EQ(cache.Take(c), blocks[limit - 1].get());
  EXPECT_EQ(cache.Take(c), blocks[limit - 2].get());
  std::size_t drained = 0;
  // The callback only counts, because the unique_ptrs in blocks still own the memory and free it.
  cache.Drain([&](void*) { ++drained; });
  EXPECT_EQ(drained, limit - 2);
  EXPECT_EQ(cache.Count(c), 0u);
  EXPECT_EQ(cache.Take(c), nullptr);
}

// The operators themselves (linked into this test as into the service): blocks of every size
// keep their bytes apart, whichever form frees them and whichever thread.
TEST(NewDelete, BlocksOfEverySizeKeepTheirBytesWhicheverFormFreesThem) {
  // From the second round on, the operators can hand out memory freed in the round before.
  for (int round = 0; round < 3; ++round) {
    std::vector<std::pair<unsigned char*, std::size_t>> live;
    // Steps of 7 give sizes on and off the class borders, and the range runs past kLargestBlock to
    // sizes that no class serves.
    for (std::size_t n = 0; n <= 2 * BlockCache::kLargestBlock; n += 7) {
      auto* p = static_cast<unsigned char*>(::operator new(n));
      // Each block is filled with the low byte of its own size and checked while all are live, so
      // a block that overlaps its neighbour shows a wrong value.
      std::memset(p, static_cast<int>(n & 0xff), n);
      live.emplace_back(p, n);
    }
    for (const auto& [p, n] : live) {
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(p[i], n & 0xff) << n;
    }
    for (std::size_t i = 0; i < live.size(); ++i) {
#ifdef __cpp_sized_deallocation
      // Sized and plain delete take turns, so both forms free blocks of small and large sizes.
      if (i % 2 == 0) {
        ::operator delete(live[i].first, live[i].second);
        continue;
      }
#endif
      ::operator delete(live[i].first);
    }
  }
  auto* array = new std::string[5]{"a", "b", std::string(100, 'c')};
  EXPECT_EQ(array[2], std::string(100, 'c'));
  delete[] array;
  int* nothing = new (std::nothrow) int(7);
  ASSERT_NE(nothing, nullptr);
  EXPECT_EQ(*nothing, 7);
  delete nothing;
}

TEST(NewDelete, BlocksFreedByAnotherThreadThatEndsStayUsable) {
  std::vector<std::string*> made;
  // Lengths of 20 to 219 characters spread the buffers over many size classes.
  for (int i = 0; i < 2000; ++i) made.push_back(new std::string(20 + i % 200, 'x'));
  std::thread other([&] {
    for (std::string* s : made) delete s;  // kept by this thread's cache, drained at its end
    std::vector<std::string> own(500, std::string(40, 'y'));
    EXPECT_EQ(own.back(), std::string(40, 'y'));
  });
  other.join();
  std::vector<std::string> after(3000, std::string(30, 'z'));
  EXPECT_EQ(after.front(), std::string(30, 'z'));
}

}  // namespace
