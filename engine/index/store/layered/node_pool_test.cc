#include "engine/index/store/layered/node_pool.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// This program owns the pool: nothing else in it allocates nodes, so that
// what the pool hands out follows from the steps of each case alone.

namespace trovix::index::store::layered::internal {
namespace {

// One step of a case: allocate block `id` of `size` bytes, or free it.
struct Step {
  enum Op { kAllocate, kFree } op;
  int id;
  size_t size = 0;
  // For an allocation, with the pool: the block freed earlier (by id) that
  // must be handed out again, or -1 for one that no earlier step handed out.
  int reuses = -1;
};

// Blocks of both sizes, allocated and freed in the orders of the table: the
// bytes the pool counts always equal the bytes handed out, a block never
// overlaps another one handed out, every byte of a block keeps what its owner
// wrote, and (with the pool) a freed block is the next one of its size handed
// out, the latest freed first, and is never handed out for the other size.
TEST(NodePoolTest, FreedBlocksComeBackForTheirSizeOnly) {
  constexpr size_t L = kLeafBytes, I = kInnerBytes;  // for the table
  using S = Step;
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a freed leaf is the next leaf",
       {{S::kAllocate, 1, L}, {S::kFree, 1}, {S::kAllocate, 2, L, 1}}},
      {"a freed inner node is the next inner node",
       {{S::kAllocate, 1, I}, {S::kFree, 1}, {S::kAllocate, 2, I, 1}}},
      {"the latest freed comes back first",
       {{S::kAllocate, 1, L},
        {S::kAllocate, 2, L},
        {S::kAllocate, 3, L},
        {S::kFree, 1},
        {S::kFree, 3},
        {S::kFree, 2},
        {S::kAllocate, 4, L, 2},
        {S::kAllocate, 5, L, 3},
        {S::kAllocate, 6, L, 1},
        {S::kAllocate, 7, L}}},
      {"a freed leaf is not handed out as an inner node",
       {{S::kAllocate, 1, L},
        {S::kFree, 1},
        {S::kAllocate, 2, I},
        {S::kAllocate, 3, I},
        {S::kAllocate, 4, L, 1}}},
      {"a freed inner node is not handed out as a leaf",
       {{S::kAllocate, 1, I},
        {S::kFree, 1},
        {S::kAllocate, 2, L},
        {S::kAllocate, 3, I, 1}}},
      {"sizes interleaved keep their own lists",
       {{S::kAllocate, 1, L},
        {S::kAllocate, 2, I},
        {S::kAllocate, 3, L},
        {S::kAllocate, 4, I},
        {S::kFree, 2},
        {S::kFree, 3},
        {S::kFree, 4},
        {S::kFree, 1},
        {S::kAllocate, 5, I, 4},
        {S::kAllocate, 6, L, 1},
        {S::kAllocate, 7, I, 2},
        {S::kAllocate, 8, L, 3},
        {S::kAllocate, 9, I}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = allocated_bytes.load();
    struct Block {
      char* at;
      size_t size;
    };
    std::map<int, Block> held, freed;
    size_t held_bytes = 0;
    auto fill = [](const Block& b, int id) {
      std::memset(b.at, static_cast<unsigned char>(id), b.size);
    };
    auto intact = [](const Block& b, int id) {
      for (size_t i = 0; i < b.size; ++i) {
        if (b.at[i] != static_cast<char>(id)) return false;
      }
      return true;
    };
    for (const Step& s : c.steps) {
      SCOPED_TRACE(testing::Message() << "block " << s.id);
      if (s.op == Step::kFree) {
        Block b = held.at(s.id);
        held.erase(s.id);
        NodePool::Free(b.at, b.size);
        held_bytes -= b.size;
        freed[s.id] = b;
      } else {
        Block b{static_cast<char*>(NodePool::Allocate(s.size)), s.size};
        ASSERT_NE(b.at, nullptr);
        held_bytes += s.size;
        for (const auto& [id, other] : held) {
          ASSERT_TRUE(b.at + b.size <= other.at ||
                      other.at + other.size <= b.at)
              << "overlaps block " << id;
        }
        if (NodePool::kRecycles) {
          if (s.reuses >= 0) {
            EXPECT_EQ(b.at, freed.at(s.reuses).at)
                << "instead of block " << s.reuses;
          } else {
            for (const auto& [id, old] : freed) {
              EXPECT_NE(b.at, old.at) << "block " << id << " again";
            }
          }
        }
        for (auto it = freed.begin(); it != freed.end();) {
          it = it->second.at == b.at ? freed.erase(it) : std::next(it);
        }
        fill(b, s.id);
        held[s.id] = b;
      }
      EXPECT_EQ(allocated_bytes.load(), before + held_bytes);
    }
    for (const auto& [id, b] : held) {
      EXPECT_TRUE(intact(b, id)) << "block " << id << " was written over";
      NodePool::Free(b.at, b.size);
    }
    EXPECT_EQ(allocated_bytes.load(), before);
  }
}

// The pool gives its memory back only while no block of either size is
// handed out (blocks on the free lists do not count): a release with a block
// held would wipe that block and hand its memory out again.
TEST(NodePoolTest, ReleasesOnlyWhenNoBlockIsHandedOut) {
  struct Case {
    const char* name;
    std::vector<size_t> held;  // sizes of the blocks handed out
  };
  const Case cases[] = {
      {"a leaf held", {kLeafBytes}},
      {"an inner node held", {kInnerBytes}},
      {"one of each held", {kInnerBytes, kLeafBytes}},
      {"none held", {}},
  };
  struct Block {
    char* at;
    size_t size;
    char fill;
  };
  auto allocate = [](size_t size, char fill) {
    Block b{static_cast<char*>(NodePool::Allocate(size)), size, fill};
    std::memset(b.at, fill, size);
    return b;
  };
  auto intact = [](const Block& b) {
    for (size_t i = 0; i < b.size; ++i) {
      if (b.at[i] != b.fill) return false;
    }
    return true;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Blocks freed before the release, on the free lists.
    NodePool::Free(NodePool::Allocate(kLeafBytes), kLeafBytes);
    NodePool::Free(NodePool::Allocate(kInnerBytes), kInnerBytes);
    std::vector<Block> held;
    for (size_t size : c.held) held.push_back(allocate(size, 'h'));
    EXPECT_EQ(NodePool::ReleaseIfUnused(),
              NodePool::kRecycles && c.held.empty());
    // Blocks handed out afterwards are distinct from the held ones, which
    // keep their bytes.
    std::vector<Block> after;
    for (int i = 0; i < 8; ++i) {
      after.push_back(allocate(kLeafBytes, static_cast<char>('a' + i)));
      after.push_back(allocate(kInnerBytes, static_cast<char>('A' + i)));
    }
    for (const Block& h : held) {
      EXPECT_TRUE(intact(h)) << "a held block was wiped or handed out again";
    }
    for (const Block& b : after) EXPECT_TRUE(intact(b));
    for (const Block& b : held) NodePool::Free(b.at, b.size);
    for (const Block& b : after) NodePool::Free(b.at, b.size);
  }
}

}  // namespace
}  // namespace trovix::index::store::layered::internal
