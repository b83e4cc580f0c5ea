#include "engine/index/store/layered/persistent_map.h"

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace trovix::index::store::layered {
namespace {

using Model = std::map<std::string, std::string>;

// Checks that `map` holds exactly `model`: a full walk in order, lookups of
// every key, and seeks to keys between the stored ones.
void ExpectSame(const PersistentMap& map, const Model& model) {
  PersistentMap::Cursor cursor(map);
  cursor.Seek("");
  auto it = model.begin();
  size_t n = 0;
  for (; cursor.Valid(); cursor.Next(), ++it, ++n) {
    ASSERT_NE(it, model.end()) << "walk yields more than the model at " << n;
    ASSERT_EQ(cursor.key(), it->first) << "at item " << n;
    ASSERT_EQ(cursor.value(), it->second) << "at item " << n;
  }
  ASSERT_EQ(it, model.end()) << "walk stopped after " << n << " items";
  for (const auto& [k, v] : model) {
    std::optional<std::string_view> got = map.Lookup(k);
    ASSERT_TRUE(got.has_value()) << k.size();
    ASSERT_EQ(*got, v);
    // A key just above k: seek lands on k's successor; a lookup misses.
    std::string above = k + '\0';
    if (model.count(above) == 0) {
      ASSERT_FALSE(map.Lookup(above).has_value());
      PersistentMap::Cursor c(map);
      c.Seek(above);
      auto next = model.upper_bound(k);
      if (next == model.end()) {
        ASSERT_FALSE(c.Valid());
      } else {
        ASSERT_TRUE(c.Valid());
        ASSERT_EQ(c.key(), next->first);
      }
    }
  }
  EXPECT_EQ(map.empty(), model.empty());
}

// Keys of several shapes: short ones that collide often, posting-shaped
// rows, and long keys sharing a long prefix (out-of-line items and long
// separators). Values are short, empty or too large to share a leaf.
struct Gen {
  std::mt19937_64 rng;
  explicit Gen(uint64_t seed) : rng(seed) {}

  std::string Key() {
    switch (rng() % 4) {
      case 0:
        return std::string(1 + rng() % 3, static_cast<char>('a' + rng() % 4));
      case 1: {
        std::string k = "t\x01";
        k += static_cast<char>(rng() % 3);
        k += "term" + std::to_string(rng() % 50);
        k += '\xff';
        for (int i = 0; i < 11; ++i) k += static_cast<char>(rng() % 256);
        return k;
      }
      case 2:
        return std::string(300, 'p') + std::to_string(rng() % 2000);
      default: {
        std::string k;
        for (size_t i = 0, n = rng() % 24; i < n; ++i) {
          k += static_cast<char>(rng() % 256);
        }
        return k;
      }
    }
  }

  std::string Value() {
    switch (rng() % 8) {
      case 0:
        return "";
      case 1:
        return std::string(900 + rng() % 3000, static_cast<char>(rng()));
      default:
        return std::to_string(rng());
    }
  }
};

// The tests below run under either way of splitting full leaves.
class PersistentMapSplitTest
    : public ::testing::TestWithParam<PersistentMap::LeafSplit> {};

INSTANTIATE_TEST_SUITE_P(LeafSplit, PersistentMapSplitTest,
                         ::testing::Values(PersistentMap::LeafSplit::kSpread,
                                           PersistentMap::LeafSplit::kHalve),
                         [](const auto& info) {
                           return info.param ==
                                          PersistentMap::LeafSplit::kSpread
                                      ? "Spread"
                                      : "Halve";
                         });

TEST_P(PersistentMapSplitTest,
       MatchesModelThroughGrowthAndShrinkWithSnapshots) {
  Gen gen(42);
  PersistentMap map(GetParam());
  Model model;
  std::vector<std::pair<PersistentMap, Model>> snapshots;
  for (int step = 0; step < 30000; ++step) {
    if (gen.rng() % 4 == 0 && !model.empty()) {
      // Erase an existing key most of the time, a random one otherwise.
      std::string k = gen.Key();
      if (gen.rng() % 3 != 0) {
        auto it = model.lower_bound(k);
        if (it == model.end()) it = model.begin();
        k = it->first;
      }
      map.Erase(k);
      model.erase(k);
    } else {
      std::string k = gen.Key(), v = gen.Value();
      map.Upsert(k, v);
      model[k] = v;
    }
    if (step % 3000 == 0) snapshots.emplace_back(map, model);
  }
  ASSERT_GT(model.size(), 3000u);
  ExpectSame(map, model);
  // Drain to empty in random order, keeping one more snapshot half way.
  std::vector<std::string> keys;
  for (const auto& kv : model) keys.push_back(kv.first);
  std::shuffle(keys.begin(), keys.end(), gen.rng);
  for (size_t i = 0; i < keys.size(); ++i) {
    map.Erase(keys[i]);
    model.erase(keys[i]);
    if (i == keys.size() / 2) snapshots.emplace_back(map, model);
  }
  ExpectSame(map, model);
  EXPECT_TRUE(map.empty());
  for (size_t i = 0; i < snapshots.size(); ++i) {
    SCOPED_TRACE(i);
    ExpectSame(snapshots[i].first, snapshots[i].second);
    EXPECT_EQ(snapshots[i].first.leaf_split(), GetParam());
  }
  // The emptied map is usable again.
  map.Upsert("again", "1");
  ExpectSame(map, Model{{"again", "1"}});
}

TEST(PersistentMapTest, ChangingACopyLeavesTheOriginal) {
  PersistentMap original;
  Model model;
  for (int i = 0; i < 5000; ++i) {
    std::string k = "key" + std::to_string(i * 7919 % 5000);
    original.Upsert(k, std::to_string(i));
    model[k] = std::to_string(i);
  }
  PersistentMap copy = original;
  Model copy_model = model;
  for (int i = 0; i < 5000; i += 3) {
    std::string k = "key" + std::to_string(i);
    copy.Upsert(k, "changed");  // same size or not: both paths
    copy_model[k] = "changed";
    copy.Erase("key" + std::to_string(i + 1));
    copy_model.erase("key" + std::to_string(i + 1));
  }
  copy.Upsert(std::string(2000, 'z'), std::string(5000, 'v'));
  copy_model[std::string(2000, 'z')] = std::string(5000, 'v');
  ExpectSame(original, model);
  ExpectSame(copy, copy_model);
  // And the other way round: the original changes, the copy stays.
  PersistentMap second = copy;
  original.Upsert("key1", "x");
  model["key1"] = "x";
  ExpectSame(second, copy_model);
  ExpectSame(original, model);
}

// Leaves that overflow share their items with a sibling leaf (over two or
// three leaves), or split in halves; every insertion order must keep the
// content, the order and the snapshots taken along the way, including
// snapshots that share the sibling being rewritten.
TEST_P(PersistentMapSplitTest, OverflowInEveryInsertionOrder) {
  struct Case {
    const char* name;
    int order;  // 0 random, 1 ascending, 2 descending
    int shape;  // 0 posting-shaped, 1 short keys (slot-bound leaves), 2 mixed
                // sizes
    int snapshot_every;  // 0: none
  };
  const Case cases[] = {
      {"random postings", 0, 0, 0},
      {"ascending postings", 1, 0, 0},
      {"descending postings", 2, 0, 0},
      {"random short keys", 0, 1, 0},
      {"ascending short keys", 1, 1, 0},
      {"random mixed sizes", 0, 2, 0},
      {"random postings with snapshots", 0, 0, 97},
      {"ascending mixed with snapshots", 1, 2, 31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(7);
    std::vector<std::pair<std::string, std::string>> items;
    for (int i = 0; i < 6000; ++i) {
      std::string k;
      if (c.shape == 1) {
        for (int j = 0, n = 1 + i % 3; j < n; ++j)
          k += static_cast<char>(rng());
        k += std::to_string(i);
      } else {
        k = "t\x01";
        k += static_cast<char>(rng() % 2);
        k += "term" + std::to_string(rng() % 40);
        k += '\xff';
        for (int j = 0; j < 11; ++j) k += static_cast<char>('A' + rng() % 60);
      }
      std::string v = c.shape == 2 ? std::string(rng() % 600, 'v')
                                   : std::to_string(rng() % 1000000);
      items.emplace_back(std::move(k), std::move(v));
    }
    if (c.order != 0) std::sort(items.begin(), items.end());
    if (c.order == 2) std::reverse(items.begin(), items.end());
    PersistentMap map(GetParam());
    Model model;
    std::vector<std::pair<PersistentMap, Model>> snapshots;
    for (size_t i = 0; i < items.size(); ++i) {
      map.Upsert(items[i].first, items[i].second);
      model[items[i].first] = items[i].second;
      if (c.snapshot_every != 0 && i % c.snapshot_every == 0) {
        if (snapshots.size() == 4) snapshots.erase(snapshots.begin());
        snapshots.emplace_back(map, model);
      }
    }
    ExpectSame(map, model);
    for (const auto& [version, content] : snapshots)
      ExpectSame(version, content);
  }
}

// Random posting-shaped rows take few bytes: with plain halving splits and
// whole keys in leaves (128 slots) this shape (33 bytes of item) took 68
// bytes per row; spreading over siblings took it to about 58, and
// stripping the prefix a leaf's keys share to about 42 (51 with 96 slots,
// when slots ran out before bytes).
TEST(PersistentMapTest, RandomPostingRowsTakeFewBytesPerRow) {
  std::mt19937_64 rng(11);
  const size_t before = PersistentMap::AllocatedBytes();
  size_t rows = 0;
  {
    PersistentMap map;
    for (int i = 0; i < 100000; ++i) {
      std::string k = "t\x01";
      k += static_cast<char>(rng() % 2);
      k += "term" + std::to_string(rng() % 100);
      k += '\xff';
      for (int j = 0; j < 11; ++j) k += static_cast<char>('A' + rng() % 60);
      map.Upsert(k, std::string(12, 'v'));
    }
    PersistentMap::Cursor c(map);
    for (c.Seek(""); c.Valid(); c.Next()) ++rows;
    const double per_row =
        static_cast<double>(PersistentMap::AllocatedBytes() - before) / rows;
    EXPECT_LT(per_row, 47.0);
    EXPECT_GT(per_row, 38.0);  // the item bytes alone
  }
  EXPECT_EQ(PersistentMap::AllocatedBytes(), before);  // all freed
}

// The way leaves split is part of a map's value: it comes with the
// constructor or the setter, travels with copies, moves and assignments
// (so snapshots and versions a store hands around keep it), and decides
// how full leaves get: random posting rows take about a fifth more bytes
// per row when leaves are halved than when they are spread.
TEST(PersistentMapTest, LeafSplitTravelsWithTheMapAndDecidesDensity) {
  using LeafSplit = PersistentMap::LeafSplit;
  struct Case {
    const char* name;
    LeafSplit want;
    PersistentMap (*make)();
  };
  const Case cases[] = {
      {"default", LeafSplit::kSpread, [] { return PersistentMap(); }},
      {"constructed halving", LeafSplit::kHalve,
       [] { return PersistentMap(LeafSplit::kHalve); }},
      {"set halving", LeafSplit::kHalve,
       [] {
         PersistentMap m;
         m.set_leaf_split(LeafSplit::kHalve);
         return m;
       }},
      {"set back to spreading", LeafSplit::kSpread,
       [] {
         PersistentMap m(LeafSplit::kHalve);
         m.set_leaf_split(LeafSplit::kSpread);
         return m;
       }},
      {"copy of halving", LeafSplit::kHalve,
       [] {
         const PersistentMap source(LeafSplit::kHalve);
         PersistentMap copy(source);
         return copy;
       }},
      {"copy-assigned halving", LeafSplit::kHalve,
       [] {
         const PersistentMap source(LeafSplit::kHalve);
         PersistentMap m;
         m = source;
         return m;
       }},
      {"move-assigned spreading", LeafSplit::kSpread,
       [] {
         PersistentMap m(LeafSplit::kHalve);
         m = PersistentMap();
         return m;
       }},
  };
  double bytes_per_row[2] = {0, 0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(11);
    const size_t before = PersistentMap::AllocatedBytes();
    PersistentMap map = c.make();
    EXPECT_EQ(map.leaf_split(), c.want);
    for (int i = 0; i < 100000; ++i) {
      std::string k = "t\x01";
      k += static_cast<char>(rng() % 2);
      k += "term" + std::to_string(rng() % 100);
      k += '\xff';
      for (int j = 0; j < 11; ++j) k += static_cast<char>('A' + rng() % 60);
      map.Upsert(k, std::string(12, 'v'));
    }
    PersistentMap moved = std::move(map);
    EXPECT_EQ(moved.leaf_split(), c.want);
    size_t rows = 0;
    PersistentMap::Cursor cursor(moved);
    for (cursor.Seek(""); cursor.Valid(); cursor.Next()) ++rows;
    const double per_row =
        static_cast<double>(PersistentMap::AllocatedBytes() - before) / rows;
    double& seen = bytes_per_row[c.want == LeafSplit::kHalve];
    if (seen == 0) seen = per_row;
    // The same rows in the same order under the same policy: the same nodes.
    EXPECT_EQ(per_row, seen);
  }
  EXPECT_LT(bytes_per_row[0], 47.0);
  EXPECT_GT(bytes_per_row[1], 1.15 * bytes_per_row[0]);
  EXPECT_LT(bytes_per_row[1], 62.0);
}

// UpsertFolded hands the fold the value the key holds (or nothing), stores
// what it writes, and changes nothing when it refuses, whether the key is
// there or not, in an empty map, through leaf splits and under a snapshot.
TEST_P(PersistentMapSplitTest,
       UpsertFoldedSeesTheStoredValueAndRefusalChangesNothing) {
  struct Fold {
    int calls = 0;
    std::optional<std::string> seen;
    bool refuse = false;
    static bool Run(void* self, std::optional<std::string_view> existing,
                    std::string* out) {
      auto* f = static_cast<Fold*>(self);
      ++f->calls;
      f->seen = existing ? std::optional<std::string>(*existing) : std::nullopt;
      if (f->refuse) return false;
      *out = existing ? std::string(*existing) + "+" : std::string(40, 'n');
      return true;
    }
  };
  PersistentMap map(GetParam());
  Model model;
  std::string out;
  Fold refusing;
  refusing.refuse = true;
  EXPECT_FALSE(map.UpsertFolded("k", &Fold::Run, &refusing, &out));
  EXPECT_TRUE(map.empty());
  std::mt19937_64 rng(3);
  PersistentMap snapshot;
  Model snapshot_model;
  for (int i = 0; i < 20000; ++i) {
    if (i == 10000) {
      snapshot = map;
      snapshot_model = model;
    }
    std::string k = "key" + std::to_string(rng() % 4000);
    Fold f;
    f.refuse = rng() % 5 == 0;
    auto was = model.find(k);
    bool stored = map.UpsertFolded(k, &Fold::Run, &f, &out);
    ASSERT_EQ(f.calls, 1);
    ASSERT_EQ(f.seen, was == model.end()
                          ? std::nullopt
                          : std::optional<std::string>(was->second));
    ASSERT_EQ(stored, !f.refuse);
    if (stored) model[k] = out;
  }
  ExpectSame(map, model);
  ExpectSame(snapshot, snapshot_model);
}

// Leaves strip the prefix their keys share. Keys that leave that prefix
// (below or above every key of a leaf, diverging at any byte, some too large
// for a leaf) must shorten it, or split the leaf when the items no longer
// fit once given their bytes back; erasing and re-inserting keeps the rest.
TEST_P(PersistentMapSplitTest, KeysOutsideALeafsSharedPrefix) {
  struct Case {
    const char* name;
    size_t prefix;       // bytes the keys of a group share
    size_t value_size;   // of the grouped keys' values; 0: mixed, some large
    bool big_outsiders;  // the diverging keys are out-of-line items
  };
  const Case cases[] = {
      {"long prefix, small items", 40, 2, false},
      {"long prefix, mid items", 40, 60, false},
      {"prefix at the hint cap", 31, 8, false},
      {"short prefix", 3, 8, false},
      {"long prefix, out-of-line outsiders", 40, 8, true},
      {"long prefix, mixed sizes", 40, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(5);
    PersistentMap map(GetParam());
    Model model;
    auto put = [&](const std::string& k, const std::string& v) {
      map.Upsert(k, v);
      model[k] = v;
    };
    // Groups of keys sharing a long prefix, filled so that leaves hold
    // nothing else, then keys diverging from it at each byte.
    for (char group : {'g', 'm', 't'}) {
      const std::string base = std::string(c.prefix, group);
      for (int i = 0; i < 400; ++i) {
        size_t size = c.value_size;
        if (size == 0) size = rng() % 12 == 0 ? 700 + rng() % 150 : rng() % 30;
        put(base + std::to_string(rng() % 100000),
            std::string(size, static_cast<char>(i)));
      }
      for (size_t at = 0; at <= c.prefix; ++at) {
        for (char d :
             {static_cast<char>(group - 1), static_cast<char>(group + 1)}) {
          std::string k = base.substr(0, at) + d + "x";
          put(k, c.big_outsiders ? std::string(1000 + at, 'B') : "o");
        }
      }
    }
    ExpectSame(map, model);
    PersistentMap snapshot = map;
    Model snapshot_model = model;
    // Erase half, re-insert with other values: leaves keep their prefixes
    // or shorten them again.
    std::vector<std::string> keys;
    for (const auto& kv : model) keys.push_back(kv.first);
    for (size_t i = 0; i < keys.size(); i += 2) {
      map.Erase(keys[i]);
      model.erase(keys[i]);
    }
    for (size_t i = 0; i < keys.size(); i += 4) put(keys[i], "back");
    ExpectSame(map, model);
    ExpectSame(snapshot, snapshot_model);
  }
}

// Maps whose nodes span several of the pool's regions, built on two threads
// at once, one of them dropping and rebuilding its map halfway so that freed
// nodes are handed out again among fresh ones: every value reads back
// intact. A pool that handed one block to two nodes, or pages that were
// prepared ahead of the allocating thread in a way that disturbed nodes
// already handed out, shows here as a wrong or missing value.
TEST(PersistentMapTest, NodesStayIntactAcrossManyRegionsOnTwoThreads) {
  constexpr int kItems = 60000;
  // 4 items of about 800 bytes fill a 4 KiB leaf: each map holds well over
  // 32 MiB of leaves.
  auto key_of = [](int t, int i) {
    return "k" + std::to_string(t) + "/" + std::to_string(i * 7919 % kItems);
  };
  auto value_of = [](const std::string& key) {
    std::string v;
    while (v.size() < 760) v += key;
    return v;
  };
  const size_t before = PersistentMap::AllocatedBytes();
  std::vector<std::string> failures(2);
  auto build = [&](int t) {
    PersistentMap map;
    for (int round = 0; round < (t == 0 ? 1 : 2); ++round) {
      map = PersistentMap();
      for (int i = 0; i < kItems; ++i) {
        std::string k = key_of(t, i);
        map.Upsert(k, value_of(k));
      }
    }
    int seen = 0;
    PersistentMap::Cursor c(map);
    for (c.Seek(""); c.Valid(); c.Next(), ++seen) {
      if (c.value() != value_of(std::string(c.key()))) {
        failures[t] = "wrong value under " + std::string(c.key());
        return;
      }
    }
    if (seen != kItems) failures[t] = "walk saw " + std::to_string(seen);
  };
  std::thread other(build, 1);
  build(0);
  other.join();
  EXPECT_EQ(failures[0], "");
  EXPECT_EQ(failures[1], "");
  EXPECT_EQ(PersistentMap::AllocatedBytes(), before);
}

// The pool gives its pages back only while no node is in use, and maps
// built afterwards (over more than a region again) read back intact.
TEST(PersistentMapTest, ReleasingThePoolKeepsLaterMapsIntact) {
  auto value_of = [](int i) {
    return std::string(700, static_cast<char>('a' + i % 26));
  };
  {
    PersistentMap held;
    held.Upsert("k", "v");
    EXPECT_FALSE(PersistentMap::ReleaseUnusedMemory());
    EXPECT_EQ(held.Lookup("k"), std::optional<std::string_view>("v"));
  }
  for (int round = 0; round < 2; ++round) {
    // True with the pool, false where nodes are plain allocations (under
    // AddressSanitizer); either way nothing is in use now.
    (void)PersistentMap::ReleaseUnusedMemory();
    PersistentMap map;
    for (int i = 0; i < 60000; ++i)
      map.Upsert("k" + std::to_string(i), value_of(i));
    for (int i = 0; i < 60000; i += 7) {
      ASSERT_EQ(map.Lookup("k" + std::to_string(i)),
                std::optional<std::string_view>(value_of(i)));
    }
  }
}

TEST(PersistentMapTest, EraseOfAbsentKeyAndEmptyKeyAndValue) {
  PersistentMap map;
  map.Erase("nothing");
  EXPECT_TRUE(map.empty());
  map.Upsert("", "");
  map.Upsert("a", "");
  ExpectSame(map, Model{{"", ""}, {"a", ""}});
  map.Erase("b");
  map.Erase("");
  ExpectSame(map, Model{{"a", ""}});
}

}  // namespace
}  // namespace trovix::index::store::layered
