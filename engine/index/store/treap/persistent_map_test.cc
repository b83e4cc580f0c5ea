#include "engine/index/store/treap/persistent_map.h"

#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace trovix::index::store::treap {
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

TEST(PersistentMapTest, MatchesModelThroughGrowthAndShrinkWithSnapshots) {
  Gen gen(42);
  PersistentMap map;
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
}  // namespace trovix::index::store::treap
