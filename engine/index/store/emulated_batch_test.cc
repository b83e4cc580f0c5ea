/*
 * Exercises the emulated batch through its public `Ops` and `Merger.Merges`, and the free function
 * `MultiGet` through a fake reader. Sets and deletes become views into bytes the batch owns, while
 * merges go to a separate per-key table where a new operand is combined with the last one if the
 * operator allows it. Batches destroyed on a thread leave storage to the next one, so a test may
 * start with room that an earlier test filled; the expectations hold either way.
 */
#include "engine/index/store/emulated_batch.h"

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/index/store/multiget.h"
#include "engine/index/store/testing/sum_merge.h"

namespace trovix::index::store {
namespace {

using ::testing::ElementsAre;
using testutil::DecodeCount;
using testutil::EncodeCount;

std::shared_ptr<const MergeOperator> Sum() {
  return std::make_shared<testutil::SumMerge>();
}

TEST(EmulatedBatchTest, RecordsSetsAndDeletesInOrderWithEmptyValuePresent) {
  auto batch = NewEmulatedBatch(Sum());
  // The constructor reserves this room even when it takes over the list of an earlier batch, since
  // `reserve` never shrinks a vector.
  EXPECT_GE(batch->Ops.capacity(), 1000u);
  batch->Set("a", "1");
  batch->Set("empty", "");
  batch->Delete("missing");
  ASSERT_EQ(batch->Ops.size(), 3u);
  EXPECT_EQ(batch->Ops[0].K, "a");
  EXPECT_EQ(batch->Ops[0].V, std::optional<std::string_view>("1"));
  EXPECT_EQ(batch->Ops[1].K, "empty");
  ASSERT_TRUE(batch->Ops[1].V.has_value());  // present and empty: a set
  EXPECT_EQ(*batch->Ops[1].V, "");
  EXPECT_EQ(batch->Ops[2].K, "missing");
  EXPECT_FALSE(batch->Ops[2].V.has_value());  // absent: a delete
  EXPECT_TRUE(batch->Close().ok());
}

TEST(EmulatedBatchTest, CopiesCallerBuffers) {
  auto batch = NewEmulatedBatch(Sum());
  std::string key = "key", value = "value", operand = EncodeCount(5);
  batch->Set(key, value);
  batch->Delete(key);
  batch->Merge(key, operand);
  // The new key and value have the same lengths as the old, so they overwrite the caller's bytes
  // in place. Views into those buffers would now read XXX and YYYYY.
  key.assign("XXX");
  value.assign("YYYYY");
  operand.assign(8, '\x7f');
  EXPECT_EQ(batch->Ops[0].K, "key");
  EXPECT_EQ(batch->Ops[0].V, std::optional<std::string_view>("value"));
  EXPECT_EQ(batch->Ops[1].K, "key");
  ASSERT_EQ(batch->Merger.Merges.count("key"), 1u);
  EXPECT_THAT(batch->Merger.Merges.at("key"), ElementsAre(EncodeCount(5)));
}

TEST(EmulatedBatchTest, KeepsEveryRecordedByteAcrossManyAndLargeOps) {
  auto batch = NewEmulatedBatch(Sum());
  for (int round = 0; round < 2; ++round) {
    std::vector<std::pair<std::string, std::string>> want;
    for (int i = 0; i < 3000; ++i) {
      std::string k = "key" + std::to_string(i) + std::string(i % 50, 'k');
      // Both storage paths are used. For i = 0, 997, 1994 and 2991 the value exceeds `kBigBytes`
      // (4096) and gets its own block; the others, at most 29 bytes, are packed into shared
      // chunks. Contents vary too: i = 30 gives an empty value, i = 256 gives sixteen zero bytes,
      // so lengths must be kept exactly.
      std::string v = i % 997 == 0 ? std::string(20000 + i, 'v')
                                   : std::string(i % 30, static_cast<char>(i));
      batch->Set(k, v);
      want.emplace_back(k, v);
    }
    ASSERT_EQ(batch->Ops.size(), want.size());
    // Compared only after all 3000 are recorded, so that adding chunks or growing `Ops` must leave
    // earlier views intact.
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(batch->Ops[i].K, want[i].first);
      ASSERT_EQ(batch->Ops[i].V,
                std::optional<std::string_view>(want[i].second));
    }
    batch->Reset();  // and the storage is reused
  }
}

TEST(EmulatedBatchTest, MergesCollapseWhenPartialMergeSucceeds) {
  auto batch = NewEmulatedBatch(Sum());
  batch->Merge("k", EncodeCount(2));
  batch->Merge("k", EncodeCount(3));
  batch->Merge("k", EncodeCount(-1));
  batch->Merge("other", EncodeCount(7));
  // Each sum replaces the key's last operand: 2 + 3 = 5, then 5 - 1 = 4, leaving a single entry.
  ASSERT_EQ(batch->Merger.Merges.at("k").size(), 1u);
  EXPECT_EQ(DecodeCount(batch->Merger.Merges.at("k")[0]), 4);
  EXPECT_EQ(DecodeCount(batch->Merger.Merges.at("other")[0]), 7);
}

// The merge table grows past its first room and is handed, emptied, to the
// next batch of the thread: no operand of one batch may leak into the next.
TEST(EmulatedBatchTest, ManyMergeKeysAndNoCarryOverToTheNextBatch) {
  // Enough to force growth: the table stays at most half full, so 3000 keys need 8192 buckets. It
  // is also below `kMaxSpareMerges` (4096), so the destructor still hands the table on; a larger
  // count would no longer test the carry-over.
  constexpr int kKeys = 3000;
  auto key = [](int i) {
    return "d" + std::string(i % 40, 'x') + std::to_string(i);
  };
  {
    auto batch = NewEmulatedBatch(Sum());
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < kKeys; ++i)
        batch->Merge(key(i), EncodeCount(i + round));
    }
    ASSERT_EQ(batch->Merger.Merges.size(), size_t{kKeys});
    int seen = 0;
    for (const auto& [k, operands] : batch->Merger.Merges) {
      // Entries come in the order their keys were first merged.
      ASSERT_EQ(k, key(seen));
      ASSERT_EQ(operands.size(), 1u);
      // Key i receives i in the first round and i + 1 in the second, so key 5 holds 5 + 6 = 11.
      ASSERT_EQ(DecodeCount(operands[0]), 2 * seen + 1) << k;
      ++seen;
    }
    EXPECT_EQ(seen, kKeys);
    EXPECT_EQ(batch->Merger.Merges.count("absent"), 0u);
    EXPECT_THROW((void)batch->Merger.Merges.at("absent"), std::out_of_range);
  }
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    auto batch = NewEmulatedBatch(Sum());
    EXPECT_TRUE(batch->Merger.Merges.empty());
    EXPECT_EQ(batch->Merger.Merges.count(key(5)), 0u);
    // Reuses entry 0, whose old key and operands are still in the spare room. In the second pass
    // that entry last held this very key with two operands, so `FindOrAdd` must clear them for the
    // count below to be right.
    batch->Merge(key(7), EncodeCount(100));
    batch->Merge(key(7), "bad");
    batch->Merge("short", EncodeCount(1));
    ASSERT_EQ(batch->Merger.Merges.size(), 2u);
    EXPECT_THAT(batch->Merger.Merges.at(key(7)),
                ElementsAre(EncodeCount(100), "bad"));
    EXPECT_THAT(batch->Merger.Merges.at("short"), ElementsAre(EncodeCount(1)));
    EXPECT_EQ(batch->Merger.Merges.begin()->key, key(7));
  }
}

TEST(EmulatedBatchTest, MergesKeepRecordingOrderWhenPartialMergeFails) {
  auto batch = NewEmulatedBatch(Sum());
  // The sum operator cannot combine a 3-byte operand with anything.
  batch->Merge("k", EncodeCount(2));
  batch->Merge("k", "bad");
  // Only the last operand is tried. That is "bad", so 3 is appended and not added to the 2 before
  // it, which would change the order.
  batch->Merge("k", EncodeCount(3));
  EXPECT_THAT(batch->Merger.Merges.at("k"),
              ElementsAre(EncodeCount(2), "bad", EncodeCount(3)));
}

TEST(EmulatedBatchTest, WithoutOperatorOperandsAreKeptOneByOne) {
  auto batch = NewEmulatedBatch(nullptr);
  batch->Merge("k", "a");
  batch->Merge("k", "b");
  EXPECT_THAT(batch->Merger.Merges.at("k"), ElementsAre("a", "b"));
}

TEST(EmulatedBatchTest, ResetForgetsSetsAndDeletesButKeepsMerges) {
  auto batch = NewEmulatedBatch(Sum());
  batch->Set("a", "1");
  batch->Delete("b");
  batch->Merge("m", EncodeCount(1));
  batch->Reset();
  EXPECT_TRUE(batch->Ops.empty());
  // The table owns its strings and does not point into the chunks that `Reset` rewinds, so its
  // operands stay valid.
  EXPECT_EQ(batch->Merger.Merges.size(), 1u);
  batch->Set("c", "3");
  EXPECT_EQ(batch->Ops.size(), 1u);
}

// A reader whose Get answers from a map, fails on one key and counts calls.
class FakeReader : public KVReader {
 public:
  errors::Status Close() override { return errors::Status(); }
  errors::Result<store::Value> Get(std::string_view key) const override {
    // Counted before the failure check, so a failing call is included in `gets`.
    ++gets;
    if (key == fail_on) return errors::New("disk on fire");
    auto it = data.find(std::string(key));
    if (it == data.end()) return store::Value();
    return store::Value(it->second);
  }
  errors::Result<std::vector<store::Value>> MultiGet(
      std::span<const std::string_view> keys) const override {
    // The qualifier is needed: inside the class, plain `MultiGet` finds this member and hides the
    // free function.
    return store::MultiGet(*this, keys);
  }
  std::unique_ptr<KVIterator> PrefixIterator(std::string_view) const override {
    return nullptr;
  }
  std::unique_ptr<KVIterator> RangeIterator(
      std::optional<std::string_view>,
      std::optional<std::string_view>) const override {
    return nullptr;
  }

  std::map<std::string, std::string> data;
  // No test here asks for this default key, so `Get` fails only where a test sets another.
  std::string fail_on = "\x01never";
  mutable int gets = 0;
};

TEST(MultiGetTest, OneEntryPerKeyInOrder) {
  FakeReader reader;
  reader.data = {{"a", "1"}, {"c", ""}};
  std::vector<std::string_view> keys = {"a", "b", "c"};
  errors::Result<std::vector<Value>> got = MultiGet(reader, keys);
  ASSERT_TRUE(got.ok()) << got.status().message();
  // A missing key yields an absent value in its own position, distinct from the stored empty value
  // of "c".
  EXPECT_THAT(*got, ElementsAre(Value("1"), Value(), Value("")));
}

TEST(MultiGetTest, EmptyListTouchesNothing) {
  FakeReader reader;
  errors::Result<std::vector<Value>> got = MultiGet(reader, {});
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(reader.gets, 0);
}

TEST(MultiGetTest, StopsAtFirstFailure) {
  FakeReader reader;
  reader.data = {{"a", "1"}, {"c", "3"}};
  reader.fail_on = "b";
  std::vector<std::string_view> keys = {"a", "b", "c"};
  errors::Result<std::vector<Value>> got = MultiGet(reader, keys);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "disk on fire");
  // "a" succeeds and "b" fails, so "c" is never read.
  EXPECT_EQ(reader.gets, 2);
}

}  // namespace
}  // namespace trovix::index::store
