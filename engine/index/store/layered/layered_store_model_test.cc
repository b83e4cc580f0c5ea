// A randomized test of the in-memory store against a std::map model: batches
// of sets, deletes and summing merges (some failing), snapshots taken between
// them and kept open, and prefix and range iterators with seeks, checking that
// every snapshot keeps reading exactly its own version. It runs with the
// map's default limits and with tiny ones, under which batches flush the
// mutable levels, merge runs and leave tombstones over older runs, and
// compactions happen between batches while snapshots stay open.
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/errors/format.h"
#include "engine/index/store/layered/layered_map.h"
#include "engine/index/store/layered/layered_store.h"
#include "engine/index/store/testing/model.h"
#include "engine/index/store/testing/sum_merge.h"

namespace trovix::index::store::layered {
namespace {

using testutil::Bounds;
using testutil::EncodeCount;
using testutil::FirstFrom;
using testutil::Model;
using testutil::ModelBatch;
using testutil::StepWithModel;

class Rng {
 public:
  explicit Rng(uint64_t seed) : gen_(seed) {}
  uint64_t operator()(uint64_t n) { return gen_() % n; }
  bool OneIn(uint64_t n) { return (*this)(n) == 0; }

  // Short keys over a four-letter alphabet with 0x00 and 0xFF, so prefixes,
  // collisions and 0xFF tails are common; now and then a long key.
  std::string Key() {
    static const char kAlphabet[] = {'\0', 'a', 'b', '\xff'};
    if (OneIn(50)) return std::string(200 + (*this)(1200), 'a') + Key();
    std::string k;
    for (size_t i = 0, n = (*this)(5); i < n; ++i) k += kAlphabet[(*this)(4)];
    return k;
  }

  std::string Value() {
    if (!OneIn(5)) return EncodeCount(static_cast<int64_t>((*this)(100)));
    if (OneIn(30)) return std::string(1000 + (*this)(3000), 'v');
    return std::string((*this)(12), static_cast<char>('a' + (*this)(26)));
  }

 private:
  std::mt19937_64 gen_;
};

void CheckIterator(Rng& rng, const KVReader& reader, const Model& m) {
  Bounds b;
  std::unique_ptr<KVIterator> it;
  if (rng.OneIn(2)) {
    b.prefix = rng.Key().substr(0, 3);
    it = reader.PrefixIterator(*b.prefix);
  } else {
    if (!rng.OneIn(4)) b.start = rng.Key();
    if (!rng.OneIn(4)) b.end = rng.Key();
    it = reader.RangeIterator(b.start, b.end);
  }
  std::optional<std::string> want = FirstFrom(m, b, "");
  for (int step = 0; step < 12; ++step) {
    if (want) {
      ASSERT_TRUE(it->Valid()) << "expected " << errors::HexSpaced(*want);
      ASSERT_EQ(it->Key(), *want);
      ASSERT_EQ(it->Value(), m.at(*want));
    } else {
      ASSERT_FALSE(it->Valid())
          << "unexpected " << errors::HexSpaced(it->Key());
    }
    std::optional<std::string> seek_to;
    if (rng.OneIn(3)) seek_to = rng.Key();
    want = StepWithModel(*it, m, b, want, seek_to);
  }
  ASSERT_TRUE(it->Close().ok());
}

void CheckWhole(const KVReader& reader, const Model& m) {
  auto it = reader.RangeIterator(std::nullopt, std::nullopt);
  auto want = m.begin();
  for (; it->Valid(); it->Next(), ++want) {
    ASSERT_NE(want, m.end());
    ASSERT_EQ(it->Key(), want->first);
    ASSERT_EQ(it->Value(), want->second);
  }
  ASSERT_EQ(want, m.end());
  for (const auto& [k, v] : m) ASSERT_EQ(*reader.Get(k), Value(v));
}

struct Snapshot {
  std::unique_ptr<KVReader> reader;
  Model model;
};

// The map's limits for one run of the model test: the defaults, or tiny ones.
class TreapStoreModelTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      options_.limits.recent_entries = 16;
      options_.limits.recent_bytes = 2048;
      options_.limits.merged_entries = 24;
      options_.limits.fan_in = 2;
      options_.limits.compaction_part_entries = 8;
      options_.limits.background_flush_entries =
          0;  // every level in the background
      options_.executor = &executor_;
    }
  }

  sync::Executor executor_{3};
  Options options_;
};

TEST_P(TreapStoreModelTest, SnapshotsKeepTheirVersionAcrossRandomBatches) {
  for (uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    Rng rng(seed);
    auto store =
        std::move(NewWithOptions(std::make_shared<testutil::SumMerge>(),
                                 {{"path", ""}}, options_))
            .value();
    auto writer = std::move(store->Writer()).value();
    auto* maintenance = dynamic_cast<KVStoreMaintenance*>(store.get());
    ASSERT_NE(maintenance, nullptr);
    Model model;
    std::vector<Snapshot> snapshots;
    int failures = 0, successes = 0;
    for (int round = 0; round < 600; ++round) {
      auto batch = writer->NewBatch();
      ModelBatch recorded(*batch);
      for (size_t i = 0, n = 1 + rng(40); i < n; ++i) {
        std::string k = rng.Key();
        switch (rng(4)) {
          case 0:
            recorded.Delete(k);
            break;
          case 1:
            recorded.Merge(k, rng.OneIn(60) ? std::string("bad")
                                            : EncodeCount(int64_t(rng(7)) - 3));
            break;
          default:
            recorded.Set(k, rng.Value());
        }
      }
      // Any failed fold leaves everything unchanged.
      std::optional<Model> next = recorded.After(model);
      errors::Status st = writer->ExecuteBatch(batch.get());
      ASSERT_EQ(st.ok(), next.has_value())
          << "round " << round << ": " << st.message();
      if (next) {
        model = std::move(*next);
        ++successes;
      } else {
        EXPECT_EQ(st.message(), "merge operator returned failure");
        ++failures;
      }
      ASSERT_TRUE(batch->Close().ok());

      if (rng.OneIn(4)) {
        snapshots.push_back({std::move(store->Reader()).value(), model});
      }
      if (rng.OneIn(40)) {
        ASSERT_TRUE(maintenance->Compact().ok());
      }
      if (snapshots.size() > 12) {
        size_t victim = rng(snapshots.size());
        ASSERT_TRUE(snapshots[victim].reader->Close().ok());
        snapshots.erase(snapshots.begin() + victim);
      }
      if (!snapshots.empty()) {
        const Snapshot& s = snapshots[rng(snapshots.size())];
        CheckIterator(rng, *s.reader, s.model);
        std::vector<std::string> keys;
        for (int i = 0; i < 4; ++i) keys.push_back(rng.Key());
        std::vector<std::string_view> views(keys.begin(), keys.end());
        auto got = s.reader->MultiGet(views);
        ASSERT_TRUE(got.ok());
        for (size_t i = 0; i < keys.size(); ++i) {
          auto want = s.model.find(keys[i]);
          ASSERT_EQ((*got)[i],
                    want == s.model.end() ? Value() : Value(want->second));
        }
      }
      if (HasFatalFailure()) return;
    }
    EXPECT_GT(failures, 10);
    EXPECT_GT(successes, 300);
    for (const Snapshot& s : snapshots) CheckWhole(*s.reader, s.model);
    CheckWhole(*std::move(store->Reader()).value(), model);
  }
}

INSTANTIATE_TEST_SUITE_P(Limits, TreapStoreModelTest, ::testing::Bool(),
                         [](const auto& info) {
                           return info.param ? "Tiny" : "Default";
                         });

}  // namespace
}  // namespace trovix::index::store::layered
