// Readers on many threads while batches are applied: every snapshot sees a
// batch entirely or not at all and keeps reading its own version while
// later batches change (in place or by copying) the nodes it shares. It runs
// with the map's default limits and with tiny ones, under which batches
// flush the mutable levels and merge runs, and the writer also compacts the
// store (in parallel parts) from time to time. Each batch also folds a few
// counters, enough for the store to apply its sets and its merges on two
// threads at once, which must look like one change all the same.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/index/store/layered/layered_map.h"
#include "engine/index/store/layered/layered_store.h"
#include "engine/index/store/testing/sum_merge.h"

namespace trovix::index::store::layered {
namespace {

using testutil::DecodeCount;
using testutil::EncodeCount;

constexpr int kGroupKeys = 40;
constexpr int kCounters = 8;  // besides "counter"

std::string GroupKey(int i) {
  return "g" + std::to_string(1000 + i);  // fixed width: sorted by i
}

// Reads one snapshot: the group keys all hold one batch number b, the
// counters hold b + 1, and there are exactly b + 1 filler rows. Returns b, or
// -1 before the first batch.
int64_t ReadConsistent(const KVReader& reader) {
  auto counter = reader.Get("counter");
  EXPECT_TRUE(counter.ok());
  if (!counter->has_value()) {
    EXPECT_FALSE(reader.PrefixIterator("g")->Valid());
    return -1;
  }
  int64_t b = DecodeCount(**counter).value() - 1;
  for (int c = 0; c < kCounters; ++c) {
    auto v = reader.Get("m" + std::to_string(c));
    EXPECT_TRUE(v.ok() && v->has_value());
    if (v.ok() && v->has_value()) {
      EXPECT_EQ(DecodeCount(**v), b + 1) << "torn batch at counter " << c;
    }
  }
  auto it = reader.PrefixIterator("g");
  int n = 0;
  for (; it->Valid(); it->Next(), ++n) {
    EXPECT_EQ(it->Key(), GroupKey(n));
    EXPECT_EQ(DecodeCount(it->Value()), b) << "torn batch at key " << n;
  }
  EXPECT_EQ(n, kGroupKeys);
  EXPECT_TRUE(it->Close().ok());
  int fillers = 0;
  auto f = reader.PrefixIterator("f");
  for (; f->Valid(); f->Next()) ++fillers;
  EXPECT_EQ(fillers, b + 1);
  return b;
}

// The store with the default limits, or with tiny ones over an executor of
// its own with workers, so that levels are written out in the background.
class TreapStoreConcurrencyTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      options_.limits.recent_entries = 64;
      options_.limits.merged_entries = 32;
      options_.limits.fan_in = 2;
      options_.limits.compaction_part_entries = 16;
      options_.limits.background_flush_entries = 0;  // every level
      options_.executor = &executor_;
    }
  }

  sync::Executor executor_{3};
  Options options_;
};

TEST_P(TreapStoreConcurrencyTest, SnapshotsAreAtomicAndStableUnderWrites) {
  auto store = std::move(NewWithOptions(std::make_shared<testutil::SumMerge>(),
                                        {{"path", ""}}, options_))
                   .value();
  auto* maintenance = dynamic_cast<KVStoreMaintenance*>(store.get());
  ASSERT_NE(maintenance, nullptr);
  constexpr int kBatches = 1500;
  std::atomic<bool> done{false};

  std::thread writer_thread([&] {
    auto writer = std::move(store->Writer()).value();
    for (int b = 0; b < kBatches; ++b) {
      auto batch = writer->NewBatch();
      for (int i = 0; i < kGroupKeys; ++i)
        batch->Set(GroupKey(i), EncodeCount(b));
      batch->Merge("counter", EncodeCount(1));
      for (int c = 0; c < kCounters; ++c) {
        batch->Merge("m" + std::to_string(c), EncodeCount(1));
      }
      // Filler rows with long values grow the tree, so batches split and
      // copy leaves and inner nodes that the readers' versions share.
      batch->Set("f" + std::to_string(b * 7919 % 100000),
                 std::string(300, static_cast<char>('a' + b % 26)));
      ASSERT_TRUE(writer->ExecuteBatch(batch.get()).ok());
      if (GetParam() && b % 100 == 99) {
        ASSERT_TRUE(maintenance->Compact().ok());
      }
    }
    ASSERT_TRUE(writer->Close().ok());
    done = true;
  });

  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      int64_t last = -1;
      while (!done) {
        auto reader = std::move(store->Reader()).value();
        int64_t b = ReadConsistent(*reader);
        EXPECT_GE(b, last) << "a later snapshot saw an older version";
        last = b;
        // The same snapshot, read again after more batches, is unchanged.
        std::this_thread::yield();
        EXPECT_EQ(ReadConsistent(*reader), b);
        EXPECT_TRUE(reader->Close().ok());
        if (::testing::Test::HasFailure()) return;
      }
    });
  }
  writer_thread.join();
  for (std::thread& t : readers) t.join();
  auto reader = std::move(store->Reader()).value();
  EXPECT_EQ(ReadConsistent(*reader), kBatches - 1);
}

INSTANTIATE_TEST_SUITE_P(Limits, TreapStoreConcurrencyTest, ::testing::Bool(),
                         [](const auto& info) {
                           return info.param ? "Tiny" : "Default";
                         });

}  // namespace
}  // namespace trovix::index::store::layered
