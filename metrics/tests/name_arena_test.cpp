#include <metrics/name_arena.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace arena = metrics::name_arena;

struct Block {
  void* memory;
  std::size_t bytes;
  unsigned char fill;
};

Block make(std::size_t bytes, unsigned char fill) {
  Block b{arena::allocate(bytes), bytes, fill};
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.memory) % 8, 0u) << bytes;
  std::memset(b.memory, fill, bytes);
  return b;
}

bool intact(const Block& b) {
  const auto* p = static_cast<const unsigned char*>(b.memory);
  return std::all_of(p, p + b.bytes, [&](unsigned char c) { return c == b.fill; });
}

// Blocks of every size around the classes, more than a slab holds of the small ones, freed in
// a random order while others are made: no block overlaps another (each keeps its bytes), and
// the slabs go back once every block is free.
TEST(NameArena, BlocksKeepTheirBytesAndEmptySlabsGoBack) {
  const std::size_t slabs_before = arena::slab_count();
  std::vector<Block> blocks;
  std::mt19937 random(7);
  unsigned char fill = 0;
  for (std::size_t bytes : {1u, 7u, 8u, 9u, 16u, 63u, 64u, 65u, 200u, 511u, 512u, 513u, 4000u}) {
    const std::size_t count = bytes <= 64 ? 2 * arena::kSlabBytes / bytes : 50;
    for (std::size_t i = 0; i < count; ++i) blocks.push_back(make(bytes, ++fill));
  }
  std::shuffle(blocks.begin(), blocks.end(), random);
  for (std::size_t i = 0; i < blocks.size() / 2; ++i) {
    ASSERT_TRUE(intact(blocks.back()));
    arena::deallocate(blocks.back().memory, blocks.back().bytes);
    blocks.pop_back();
    if (i % 3 == 0) blocks.push_back(make(1 + random() % 100, ++fill));  // reuses the freed room
  }
  for (const Block& b : blocks) {
    ASSERT_TRUE(intact(b));
    arena::deallocate(b.memory, b.bytes);
  }
  EXPECT_EQ(arena::slab_count(), slabs_before);
}

// Threads make and free blocks of the same classes at once, each freeing some that another
// made (as names die on whichever thread drops them last): run under the sanitizers.
TEST(NameArena, ThreadsShareTheClasses) {
  const std::size_t slabs_before = arena::slab_count();
  constexpr int kThreads = 4;
  std::vector<std::vector<Block>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (int i = 0; i < 20000; ++i) {
        made[t].push_back(make(8 + static_cast<std::size_t>(i % 60), static_cast<unsigned char>(t + 1)));
        if (i % 2 == 0) {
          arena::deallocate(made[t].back().memory, made[t].back().bytes);
          made[t].pop_back();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (const Block& b : made[(t + 1) % kThreads]) {
        ASSERT_TRUE(intact(b));
        arena::deallocate(b.memory, b.bytes);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(arena::slab_count(), slabs_before);
}

}  // namespace
