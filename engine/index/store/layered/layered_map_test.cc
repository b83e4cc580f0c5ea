#include "engine/index/store/layered/layered_map.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/sync/executor.h"

namespace trovix::index::store::layered {
namespace {

using Model = std::map<std::string, std::string>;

struct Layout {
  size_t fan_in;
  bool background;  // every level written out on a background thread
};
void PrintTo(const Layout& l, std::ostream* os) {
  *os << "fan-in " << l.fan_in << (l.background ? ", background" : "");
}

// Maps with small limits, so that flushes, tiered merges and tombstones over
// older runs happen within a few hundred operations, over an executor of
// their own with workers, so that levels are written out and compactions
// run in parts on other threads whatever CPUs the test may use.
class LayeredMapTest : public ::testing::TestWithParam<Layout> {
 protected:
  void SetUp() override {
    limits_.recent_entries = 24;
    limits_.recent_bytes = 4096;
    limits_.merged_entries = 40;
    limits_.fan_in = GetParam().fan_in;
    limits_.compaction_part_entries = 16;
    limits_.background_flush_entries = GetParam().background ? 0 : SIZE_MAX;
  }

  LayeredMap NewMap() const { return LayeredMap(limits_, &executor_); }

  LayeredMap::Limits limits_;
  mutable sync::Executor executor_{4};
};

std::string Key(std::mt19937_64& rng) {
  static const char kAlphabet[] = {'\0', 'a', 'b', '\xff'};
  std::string k;
  if (rng() % 40 == 0) k = std::string(300 + rng() % 5000, 'L');
  for (size_t i = 0, n = rng() % 6; i < n; ++i) k += kAlphabet[rng() % 4];
  return k;
}

// Folds by appending the operand; "fail" refuses.
struct AppendFold {
  std::string_view operand;
  std::optional<std::string> seen =
      std::nullopt;  // the existing value the fold was shown
  bool called = false;
  static bool Call(void* c, std::optional<std::string_view> existing,
                   std::string* out) {
    auto* f = static_cast<AppendFold*>(c);
    f->called = true;
    if (existing) f->seen.emplace(*existing);
    if (f->operand == "fail") return false;
    out->assign(existing.value_or("<none>"));
    out->append(f->operand);
    return true;
  }
};

void CheckAll(const LayeredMap& map, const Model& model, std::mt19937_64& rng) {
  // Lookups of present keys and of random (mostly absent) ones.
  for (const auto& [k, v] : model) {
    auto got = map.Lookup(k);
    ASSERT_TRUE(got.has_value()) << k.size();
    ASSERT_EQ(*got, v);
  }
  for (int i = 0; i < 20; ++i) {
    std::string k = Key(rng);
    auto got = map.Lookup(k);
    auto want = model.find(k);
    ASSERT_EQ(got.has_value(), want != model.end());
  }
  // A full walk, checking the leaf-run contract on the way: the next
  // RemainingInLeaf items all have keys <= LeafLastKey, and the last of them
  // is LeafLastKey itself.
  LayeredMap::Cursor c(map);
  c.Seek("");
  auto want = model.begin();
  int known = 0;
  std::string last;
  for (; c.Valid(); c.Next(), ++want) {
    ASSERT_NE(want, model.end());
    ASSERT_EQ(c.key(), want->first);
    ASSERT_EQ(c.value(), want->second);
    if (known > 0) {
      --known;
      ASSERT_LE(c.key(), last);
      if (known == 0) {
        ASSERT_EQ(c.key(), last);
      }
    } else {
      known = c.RemainingInLeaf();
      last = std::string(c.LeafLastKey());
      if (known == 0) {
        ASSERT_EQ(c.key(), last);
      }
    }
  }
  ASSERT_EQ(want, model.end());
  ASSERT_EQ(known, 0);
  // Seeks from random targets.
  for (int i = 0; i < 20; ++i) {
    std::string t = Key(rng);
    c.Seek(t);
    auto w = model.lower_bound(t);
    if (w == model.end()) {
      ASSERT_FALSE(c.Valid());
    } else {
      ASSERT_TRUE(c.Valid());
      ASSERT_EQ(c.key(), w->first);
      ASSERT_EQ(c.value(), w->second);
    }
  }
}

TEST_P(LayeredMapTest, MatchesAModelAcrossFlushesMergesAndCompactions) {
  for (uint64_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    LayeredMap map = NewMap();
    Model model;
    struct Snap {
      LayeredMap map;
      Model model;
    };
    std::vector<Snap> snaps;
    size_t most_runs = 0, compactions = 0;
    bool saw_merged_over_runs = false, saw_flushing = false;
    for (int step = 0; step < 3000; ++step) {
      std::string k = Key(rng);
      switch (rng() % 10) {
        case 0:
        case 1:
          map.Erase(k);
          model.erase(k);
          break;
        case 2:
        case 3:
        case 4: {
          const std::string operand =
              rng() % 15 == 0 ? "fail" : std::to_string(rng() % 10);
          AppendFold f{operand};
          std::string out;
          const bool ok = map.UpsertFolded(k, &AppendFold::Call, &f, &out);
          ASSERT_TRUE(f.called);
          auto old = model.find(k);
          ASSERT_EQ(f.seen.has_value(), old != model.end());
          if (f.seen) {
            ASSERT_EQ(*f.seen, old->second);
          }
          ASSERT_EQ(ok, operand != "fail");
          if (ok) model[k] = out;
          saw_merged_over_runs = saw_merged_over_runs || map.run_count() > 0;
          break;
        }
        default: {
          std::string v = rng() % 30 == 0
                              ? std::string(2000 + rng() % 3000, 'v')
                              : std::to_string(rng() % 1000);
          map.Upsert(k, v);
          model[k] = v;
        }
      }
      most_runs = std::max(most_runs, map.run_count());
      saw_flushing = saw_flushing || map.flushing();
      if (rng() % 300 == 0) {
        map.Compact();
        ++compactions;
        ASSERT_LE(map.run_count(), 1u);
        ASSERT_TRUE(map.mutable_empty());
      }
      if (rng() % 50 == 0) snaps.push_back({map, model});
      if (snaps.size() > 6) snaps.erase(snaps.begin() + rng() % snaps.size());
      if (rng() % 100 == 0) {
        CheckAll(map, model, rng);
        if (!snaps.empty()) {
          const Snap& s = snaps[rng() % snaps.size()];
          CheckAll(s.map, s.model, rng);
        }
      }
      if (HasFatalFailure()) return;
    }
    for (const Snap& s : snaps) CheckAll(s.map, s.model, rng);
    CheckAll(map, model, rng);
    map.Compact();
    CheckAll(map, model, rng);
    // The limits were small enough to reach every level.
    EXPECT_GE(most_runs, 2u);
    EXPECT_GT(compactions, 0u);
    EXPECT_TRUE(saw_merged_over_runs);
    EXPECT_EQ(saw_flushing, GetParam().background);
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, LayeredMapTest,
                         ::testing::Values(Layout{2, false}, Layout{3, false},
                                           Layout{4, false}, Layout{2, true},
                                           Layout{4, true}),
                         [](const ::testing::TestParamInfo<Layout>& info) {
                           return "FanIn" + std::to_string(info.param.fan_in) +
                                  (info.param.background ? "Background" : "");
                         });

// A level being written out in the background is read as a level of its
// own: lookups, folds and deletes over it, cursors and copies taken while it
// is frozen, and the same content once its runs are in place.
class LayeredMapBackgroundTest : public LayeredMapTest {};

TEST_P(LayeredMapBackgroundTest, FrozenLevelReadsLikeTheLevelsItBecomes) {
  LayeredMap m = NewMap();
  Model model;
  std::mt19937_64 rng(11);
  for (int i = 0; i < 24; ++i) {  // exactly the recent level's bound
    m.Upsert("k" + std::to_string(i), "v" + std::to_string(i));
    model["k" + std::to_string(i)] = "v" + std::to_string(i);
  }
  ASSERT_TRUE(m.flushing());
  ASSERT_TRUE(m.mutable_empty());
  CheckAll(m, model, rng);
  const LayeredMap frozen_copy = m;
  const Model frozen_model = model;
  // Changes over the frozen level, which may be installed meanwhile.
  m.Erase("k3");
  model.erase("k3");
  AppendFold f{"+"};
  std::string out;
  ASSERT_TRUE(m.UpsertFolded("k4", &AppendFold::Call, &f, &out));
  ASSERT_EQ(f.seen, std::optional<std::string>("v4"));
  model["k4"] = out;
  m.Upsert("k5", "new");
  model["k5"] = "new";
  CheckAll(m, model, rng);
  CheckAll(frozen_copy, frozen_model, rng);
  m.FinishFlush();
  EXPECT_FALSE(m.flushing());
  EXPECT_EQ(m.run_count(), 1u);
  CheckAll(m, model, rng);
  CheckAll(frozen_copy, frozen_model, rng);
  m.Compact();
  CheckAll(m, model, rng);
}

INSTANTIATE_TEST_SUITE_P(Layouts, LayeredMapBackgroundTest,
                         ::testing::Values(Layout{2, true}));

TEST_P(LayeredMapTest, CopiesAreIndependentVersions) {
  LayeredMap a = NewMap();
  for (int i = 0; i < 200; ++i) a.Upsert("k" + std::to_string(i), "a");
  LayeredMap b = a;
  for (int i = 0; i < 200; i += 2) b.Erase("k" + std::to_string(i));
  b.Compact();
  LayeredMap c = b;
  c.Upsert("k1", "c");
  for (int i = 0; i < 200; ++i) {
    const std::string k = "k" + std::to_string(i);
    ASSERT_EQ(a.Lookup(k), std::optional<std::string_view>("a"));
    ASSERT_EQ(b.Lookup(k).has_value(), i % 2 == 1);
  }
  EXPECT_EQ(c.Lookup("k1"), std::optional<std::string_view>("c"));
  EXPECT_EQ(b.Lookup("k1"), std::optional<std::string_view>("a"));
  EXPECT_EQ(b.run_count(), 1u);
}

TEST_P(LayeredMapTest, CompactingAnEmptiedMapLeavesNoRun) {
  LayeredMap m = NewMap();
  for (int i = 0; i < 100; ++i) m.Upsert("k" + std::to_string(i), "v");
  m.FinishFlush();
  EXPECT_GT(m.run_count(), 0u);
  for (int i = 0; i < 100; ++i) m.Erase("k" + std::to_string(i));
  m.Compact();
  EXPECT_EQ(m.run_count(), 0u);
  EXPECT_TRUE(m.mutable_empty());
  LayeredMap::Cursor c(m);
  c.Seek("");
  EXPECT_FALSE(c.Valid());
  EXPECT_FALSE(m.Lookup("k5").has_value());
}

TEST_P(LayeredMapTest, CursorKeepsItsVersionAfterTheMapChanges) {
  LayeredMap m = NewMap();
  for (int i = 0; i < 100; ++i) m.Upsert("k" + std::to_string(100 + i), "old");
  LayeredMap::Cursor c(m);
  m.Compact();
  for (int i = 0; i < 100; ++i) m.Upsert("k" + std::to_string(100 + i), "new");
  m.Compact();
  int n = 0;
  for (c.Seek(""); c.Valid(); c.Next(), ++n) ASSERT_EQ(c.value(), "old");
  EXPECT_EQ(n, 100);
  c.Release();
  EXPECT_FALSE(c.Valid());
}

// A batch split in two halves: refused when the halves could touch one
// level; otherwise folds and sets land as UpsertFolded and Upsert would
// put them, or AbortSplit takes both halves back.
TEST_P(LayeredMapTest, SplitBatchesCommitOrUndoBothHalves) {
  auto bytes = [](std::initializer_list<const char*> keys) {
    LayeredMap::FirstBytes b;
    for (const char* k : keys) b.Add(k);
    return b;
  };
  LayeredMap m = NewMap();
  Model model;
  for (int i = 0; i < 60; ++i) {  // rows in runs and in both levels
    m.Upsert("s" + std::to_string(i), "old");
    model["s" + std::to_string(i)] = "old";
    AppendFold f{"1"};
    std::string out;
    ASSERT_TRUE(m.UpsertFolded("d" + std::to_string(i % 30), &AppendFold::Call,
                               &f, &out));
    model["d" + std::to_string(i % 30)] = out;
  }
  {
    LayeredMap small =
        NewMap();  // one row in each mutable level, none written out
    small.Upsert("s1", "v");
    AppendFold f{"1"};
    std::string out;
    ASSERT_TRUE(small.UpsertFolded("d1", &AppendFold::Call, &f, &out));
    EXPECT_FALSE(small.BeginSplit(bytes({"e1"}), bytes({"e2"})));  // one byte
    EXPECT_FALSE(
        small.BeginSplit(bytes({"s2"}), bytes({"t1"})));  // folds onto sets
    EXPECT_FALSE(
        small.BeginSplit(bytes({"e1"}), bytes({"d2"})));  // sets over folds
    EXPECT_TRUE(small.BeginSplit(bytes({"d2"}), bytes({"s2"})));
  }
  std::mt19937_64 rng(3);
  for (bool abort : {true, false, true}) {
    SCOPED_TRACE(abort);
    std::optional<LayeredMap::SplitState> st =
        m.BeginSplit(bytes({"d"}), bytes({"s"}));
    ASSERT_TRUE(st.has_value());
    Model next = model;
    std::vector<LayeredMap::SplitUndo> folds(40), sets(40);
    for (int i = 0; i < 40; ++i) {
      const std::string fk = "d" + std::to_string(i);  // present and absent
      AppendFold f{"+"};
      std::string out;
      ASSERT_TRUE(m.SplitFold(fk, &AppendFold::Call, &f, &out, &folds[i]));
      next[fk] = out;
      // A record views the caller's key, which must outlive the batch.
      folds[i].key = next.find(fk)->first;
      const std::string sk = "s" + std::to_string(rng() % 80);
      m.SplitSet(sk, "new" + std::to_string(i), &sets[i]);
      next[sk] = "new" + std::to_string(i);
      sets[i].key = next.find(sk)->first;
    }
    if (abort) {
      m.AbortSplit(*st, folds, sets);
    } else {
      m.EndSplit();
      model = next;
    }
    CheckAll(m, model, rng);
    if (HasFatalFailure()) return;
  }
  m.Compact();
  CheckAll(m, model, rng);
}

// Enough data for many blocks, so that compaction splits the key space into
// parts written on several threads: sets over several runs, values replaced
// by later runs and by the mutable levels, keys deleted over older runs,
// folds, and a part boundary that falls inside a stretch of deleted keys.
TEST_P(LayeredMapTest, CompactionInPartsKeepsEveryEntryOnce) {
  limits_.recent_entries = 512;
  limits_.recent_bytes = 1 << 20;
  limits_.compaction_part_entries = 300;
  // Levels written out in the background may grow past their bounds, and
  // this test wants several runs for certain.
  limits_.background_flush_entries = SIZE_MAX;
  LayeredMap m = NewMap();
  Model model;
  auto key = [](int i) {
    char k[16];
    snprintf(k, sizeof k, "key%06d", i);
    return std::string(k);
  };
  for (int round = 0; round < 3; ++round) {
    for (int i = round; i < 6000; i += 1 + round) {
      const std::string v(40 + i % 50, static_cast<char>('a' + round));
      m.Upsert(key(i), v);
      model[key(i)] = v;
    }
  }
  for (int i = 2000; i < 2600; ++i) {
    m.Erase(key(i));
    model.erase(key(i));
  }
  for (int i = 0; i < 6000; i += 7) {
    AppendFold f{"+"};
    std::string out;
    ASSERT_TRUE(m.UpsertFolded(key(i), &AppendFold::Call, &f, &out));
    model[key(i)] = out;
  }
  m.FinishFlush();
  ASSERT_GE(m.run_count(), 2u);
  const LayeredMap before = m;
  m.Compact();
  EXPECT_EQ(m.run_count(), 1u);
  EXPECT_TRUE(m.mutable_empty());
  std::mt19937_64 rng(7);
  CheckAll(m, model, rng);
  CheckAll(before, model, rng);
}

}  // namespace
}  // namespace trovix::index::store::layered
