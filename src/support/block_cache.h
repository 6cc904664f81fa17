#pragma once
// Freed small blocks kept for the next request of their size. A message allocates and frees a
// few hundred short texts, list entries and map nodes, most of them of a handful of sizes; the C
// library keeps only seven freed blocks of a size at hand and sorts the rest into its bins, which
// costs more than the work done with the blocks. One cache per thread (see new_delete.cpp) keeps
// up to kBytesPerClass of each size class instead.
#include <cstddef>
#include <cstdint>

namespace support {

class BlockCache {
 public:
  static constexpr std::size_t kStep = 16;           // size classes are multiples of this
  static constexpr std::size_t kLargestBlock = 512;  // larger requests are not kept
  static constexpr std::size_t kClasses = kLargestBlock / kStep;
  static constexpr std::size_t kBytesPerClass = 32 * 1024;

  // The class that serves a request of n <= kLargestBlock bytes.
  static constexpr std::size_t ClassOf(std::size_t n) { return n == 0 ? 0 : (n - 1) / kStep; }
  // The size of the blocks of class c: at least every request of the class.
  static constexpr std::size_t ClassBytes(std::size_t c) { return (c + 1) * kStep; }
  // How many blocks of class c are kept at most.
  static constexpr std::size_t Limit(std::size_t c) { return kBytesPerClass / ClassBytes(c); }

  // A kept block of class c, or nullptr when there is none.
  void* Take(std::size_t c) {
    Block* block = heads[c];
    if (block == nullptr) return nullptr;
    heads[c] = block->next;
    --counts[c];
    return block;
  }

  // Keeps p, a block of at least ClassBytes(c) bytes. False when the class holds its limit
  // already: the caller then frees p.
  bool Keep(void* p, std::size_t c) {
    if (counts[c] >= Limit(c)) return false;
    auto* block = static_cast<Block*>(p);
    block->next = heads[c];
    heads[c] = block;
    ++counts[c];
    return true;
  }

  // Hands every kept block to release; keeps none afterwards.
  template <typename Release>
  void Drain(Release release) {
    for (std::size_t c = 0; c < kClasses; ++c) {
      while (void* p = Take(c)) release(p);
    }
  }

  std::size_t Count(std::size_t c) const { return counts[c]; }

 private:
  struct Block {
    Block* next;
  };
  Block* heads[kClasses] = {};
  uint16_t counts[kClasses] = {};
};

static_assert(BlockCache::Limit(0) <= UINT16_MAX);

}  // namespace support
