/*
 * Pins down the two-way mapping between field names and uint16_t indexes in FieldCache.
 * `FieldNamed` returns an index and whether the name was already there, and its second argument
 * decides whether an unknown name is added. `AddExisting` stores an index given by the caller,
 * which then affects the ones handed out later. The last test creates names from several threads
 * at once and checks the results after joining them.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "engine/index/field_cache.h"

namespace trovix::index {
namespace {

TEST(FieldCacheTest, NamesGetIndexesInOrderOfFirstUse) {
  FieldCache cache;
  EXPECT_EQ(cache.FieldNamed("a", false), std::make_pair(uint16_t{0}, false));
  // Looking without creating added nothing.
  EXPECT_EQ(cache.FieldNamed("b", true), std::make_pair(uint16_t{0}, false));
  EXPECT_EQ(cache.FieldNamed("b", true), std::make_pair(uint16_t{0}, true));
  EXPECT_EQ(cache.FieldNamed("a", true), std::make_pair(uint16_t{1}, false));
  EXPECT_EQ(cache.FieldNamed("a", false), std::make_pair(uint16_t{1}, true));
  EXPECT_EQ(cache.FieldIndexed(0), "b");
  EXPECT_EQ(cache.FieldIndexed(1), "a");
  EXPECT_EQ(cache.FieldIndexed(2), "");
  EXPECT_EQ(cache.FieldIndexed(65535), "");
  EXPECT_EQ(cache.Names(), (std::vector<std::string>{"b", "a"}));
}

TEST(FieldCacheTest, LoadedIndexesAreKeptAndNewOnesFollowTheLargest) {
  FieldCache cache;
  cache.AddExisting("forty", 40);
  EXPECT_EQ(cache.FieldIndexed(40), "forty");
  EXPECT_EQ(cache.FieldIndexed(39), "");
  EXPECT_EQ(cache.FieldNamed("next", true),
            std::make_pair(uint16_t{41}, false));
  // A loaded index below the largest leaves the next one alone: after 40 and 41, adding 3 still
  // gives `after` index 42, not 4.
  cache.AddExisting("low", 3);
  EXPECT_EQ(cache.FieldNamed("after", true),
            std::make_pair(uint16_t{42}, false));
  EXPECT_EQ(cache.FieldNamed("low", false), std::make_pair(uint16_t{3}, true));
  cache.AddExisting("top", 65535);
  EXPECT_EQ(cache.FieldIndexed(65535), "top");
}

TEST(FieldCacheTest, ConcurrentCreatorsAgreeOnIndexes) {
  FieldCache cache;
  constexpr int kThreads = 8;
  constexpr int kNames = 200;
  std::vector<std::vector<uint16_t>> seen(kThreads,
                                          std::vector<uint16_t>(kNames));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < kNames; ++n) {
        // Each thread walks all names in its own order (steps coprime to
        // kNames make permutations).
        static constexpr int kSteps[kThreads] = {1, 3, 7, 9, 11, 13, 17, 19};
        // Thread 1 visits 13, 16, 19 and so on, thread 2 visits 26, 33, 40. Each thread writes
        // only its own row of `seen`, sized beforehand, so the results need no lock.
        int name = (n * kSteps[t] + 13 * t) % kNames;
        seen[t][name] =
            cache.FieldNamed("f" + std::to_string(name), true).first;
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint16_t> distinct;
  for (int n = 0; n < kNames; ++n) {
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t][n], seen[0][n]);
    distinct.insert(seen[0][n]);
    EXPECT_EQ(cache.FieldIndexed(seen[0][n]), "f" + std::to_string(n));
  }
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kNames));
  // 200 distinct indexes with 199 as the largest leave no gap, so racing creators of one name used
  // up no extra index.
  EXPECT_EQ(*distinct.rbegin(), kNames - 1);
}

}  // namespace
}  // namespace trovix::index
