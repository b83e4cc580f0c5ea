/*
 * Exercises the store through its public interfaces and compares what readers return with rows
 * worked out by hand or kept in a std::map. The tests build on fixtures: StoreTest writes batches
 * through Apply and Put and reads through fresh readers, LayeredStoreTest repeats this under tiny
 * limits so that rows are spread over the map's levels, and PrefixCursorTest adds a comparison of
 * cursors with iterators. Much of the checking is about versions: a reader or iterator is opened,
 * the store is changed, compacted, reloaded or destroyed, and the old view must still give its old
 * rows.
 */
#include "engine/index/store/layered/layered_store.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/index/store/emulated_batch.h"
#include "engine/index/store/layered/layered_map.h"
#include "engine/index/store/testing/sum_merge.h"
#include "engine/registry/registry.h"
#include "engine/sync/executor.h"

namespace trovix::index::store::layered {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testutil::DecodeCount;
using testutil::EncodeCount;

using Rows = std::vector<std::pair<std::string, std::string>>;

// A store over the summing merge operator, with helpers that write one batch
// and read through a fresh reader.
class StoreTest : public ::testing::Test {
 protected:
  // Fixtures that need other tuning override this, or call MakeStore again in the test body, which
  // replaces the store made here.
  void SetUp() override { MakeStore(Options()); }

  // The merge operator adds encoded counts, so a test makes a fold fail by storing or merging text
  // that is not a count.
  void MakeStore(const Options& options) {
    auto made = NewWithOptions(std::make_shared<testutil::SumMerge>(),
                               {{"path", ""}}, options);
    ASSERT_TRUE(made.ok()) << made.status().message();
    store_ = std::move(made).value();
  }

  std::unique_ptr<KVReader> Read() {
    auto r = store_->Reader();
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
  }

  // Executes a batch that `fill` records; returns the execution's status.
  template <class Fill>
  errors::Status Apply(Fill fill) {
    // The batch and the writer are closed whether or not the execution succeeded, so a test can go
    // on with another Apply after a batch that was meant to fail. The execution's status is
    // returned unchecked for that reason.
    auto w = store_->Writer();
    EXPECT_TRUE(w.ok());
    std::unique_ptr<KVBatch> batch = (*w)->NewBatch();
    fill(*batch);
    errors::Status st = (*w)->ExecuteBatch(batch.get());
    EXPECT_TRUE(batch->Close().ok());
    EXPECT_TRUE((*w)->Close().ok());
    return st;
  }

  // Writes the rows as one batch, in the order given, so a key listed twice is set twice within
  // the same batch.
  void Put(const Rows& rows) {
    ASSERT_TRUE(Apply([&](KVBatch& b) {
                  for (const auto& [k, v] : rows) b.Set(k, v);
                }).ok());
  }

  // Walks from the iterator's present position, not from its start, so after a Seek it gives just
  // the rest. On the way it checks that Current agrees with Key and Value, and at the end that
  // Current is invalid with empty views. The iterator is left exhausted but open.
  static Rows Drain(KVIterator& it) {
    Rows out;
    for (; it.Valid(); it.Next()) {
      KVEntry e = it.Current();
      EXPECT_TRUE(e.valid);
      EXPECT_EQ(e.key, it.Key());
      EXPECT_EQ(e.value, it.Value());
      // Key and value are views, so they are copied before Next moves the iterator on.
      out.emplace_back(std::string(e.key), std::string(e.value));
    }
    KVEntry after = it.Current();
    EXPECT_FALSE(after.valid);
    EXPECT_TRUE(after.key.empty() && after.value.empty());
    return out;
  }

  static std::vector<std::string> Keys(const Rows& rows) {
    std::vector<std::string> keys;
    for (const auto& kv : rows) keys.push_back(kv.first);
    return keys;
  }

  // Runs the background work of stores that a test builds over it; made
  // before the store, so that it outlives the store's jobs.
  sync::Executor executor_{2};
  std::unique_ptr<KVStore> store_;
};

TEST(TreapStoreNewTest, ConfigurationIsChecked) {
  struct Case {
    const char* name;
    KVStoreConfig config;
    const char* error;  // null: opens
  };
  // The tuning errors come with a valid path, so that the message can only be about the tuning. A
  // null configuration is not an object: it passes through the tuning step with defaults and fails
  // at the path check. The -1 is an integer but negative, and "9" is text, so neither counts as a
  // whole number.
  const Case cases[] = {
      {"empty path", {{"path", ""}}, nullptr},
      {"extra keys", {{"path", ""}, {"other", 1}}, nullptr},
      {"no path", KVStoreConfig::object(), "must specify path"},
      {"null config", KVStoreConfig(), "must specify path"},
      {"numeric path", {{"path", 3}}, "must specify path"},
      {"non-empty path", {{"path", "/tmp/x"}}, "invalid argument"},
      {"tuning", {{"path", ""}, {"recent_entries", 8}, {"fan_in", 2}}, nullptr},
      {"fan-in of one", {{"path", ""}, {"fan_in", 1}}, "invalid fan_in"},
      {"negative bound",
       {{"path", ""}, {"recent_bytes", -1}},
       "invalid recent_bytes"},
      {"text bound",
       {{"path", ""}, {"merged_entries", "9"}},
       "invalid merged_entries"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null merge operator is enough here, because no case executes a merge.
    auto made = New(nullptr, c.config);
    if (c.error == nullptr) {
      EXPECT_TRUE(made.ok()) << made.status().message();
    } else {
      ASSERT_FALSE(made.ok());
      EXPECT_EQ(made.status().message(), c.error);
    }
  }
}

// The tuning keys of a configuration, each at its bounds and past them.
TEST(TreapStoreNewTest, TuningComesFromTheConfiguration) {
  // OptionsFromConfig does not look at "path", so the configurations below can leave it out. A
  // missing tuning key must leave the default as it is, which is why the result is compared with a
  // default Options and not with literal numbers.
  const Options defaults;
  auto none = OptionsFromConfig({{"path", ""}});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->limits.recent_entries, defaults.limits.recent_entries);
  EXPECT_EQ(none->split_minimum, defaults.split_minimum);

  // recent_entries, recent_bytes, fan_in and background_flush_entries sit exactly at their
  // minimum, to show that the bounds are inclusive. The other numbers differ from one another, so
  // a value stored in the wrong field would show.
  auto all = OptionsFromConfig({{"recent_entries", 1},
                                {"recent_bytes", 0},
                                {"merged_entries", 3},
                                {"fan_in", 2},
                                {"compaction_part_entries", 5},
                                {"background_flush_entries", 0},
                                {"split_minimum", 7},
                                {"packed_first_bytes", "bs"}});
  ASSERT_TRUE(all.ok()) << all.status().message();
  // Without the key no first byte is packed. With "bs", the key "b1" matches by its first byte,
  // "s" matches as a whole key, and "t" matches neither entry.
  EXPECT_FALSE(none->run_format.packed.MayHold("b"));
  EXPECT_TRUE(all->run_format.packed.MayHold("b1"));
  EXPECT_TRUE(all->run_format.packed.MayHold("s"));
  EXPECT_FALSE(all->run_format.packed.MayHold("t"));
  EXPECT_EQ(all->limits.recent_entries, 1u);
  EXPECT_EQ(all->limits.recent_bytes, 0u);
  EXPECT_EQ(all->limits.merged_entries, 3u);
  EXPECT_EQ(all->limits.fan_in, 2u);
  EXPECT_EQ(all->limits.compaction_part_entries, 5u);
  EXPECT_EQ(all->limits.background_flush_entries, 0u);
  EXPECT_EQ(all->split_minimum, 7u);

  struct Bad {
    KVStoreConfig config;
    const char* error;
  };
  // The zeros and the fan_in of 1 are one below their minimum. For background_flush_entries and
  // merged_entries zero is allowed, so those are tested with a wrong type instead: 1.5 is a
  // fraction and nullptr becomes a JSON null.
  const Bad bad[] = {
      {{{"recent_entries", 0}}, "invalid recent_entries"},
      {{{"compaction_part_entries", 0}}, "invalid compaction_part_entries"},
      {{{"split_minimum", 0}}, "invalid split_minimum"},
      {{{"fan_in", 1}}, "invalid fan_in"},
      {{{"background_flush_entries", 1.5}}, "invalid background_flush_entries"},
      {{{"merged_entries", nullptr}}, "invalid merged_entries"},
      {{{"packed_first_bytes", 98}}, "invalid packed_first_bytes"},
  };
  for (const Bad& b : bad) {
    // The dumped configuration names the failing case, since these cases carry no name.
    SCOPED_TRACE(b.config.dump());
    auto got = OptionsFromConfig(b.config);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().message(), b.error);
  }
}

// A store whose configuration bounds its recent level at one entry writes
// its changes out into sorted runs, where one with the default bound keeps
// them in its mutable level; both read back what they were given.
TEST(TreapStoreNewTest, ConfiguredLimitsReachTheStore) {
  for (bool bounded : {false, true}) {
    SCOPED_TRACE(bounded);
    // The background threshold is far above the 20 rows written, so a level that fills up is
    // written out by the writer itself. Otherwise the byte count below could be read before a
    // background job had built its run.
    KVStoreConfig config = {{"path", ""},
                            {"background_flush_entries", 1000000}};
    if (bounded) config["recent_entries"] = 1;
    auto made = New(std::make_shared<testutil::SumMerge>(), config);
    ASSERT_TRUE(made.ok()) << made.status().message();
    std::unique_ptr<KVStore> store = std::move(made).value();
    // The counter is static, not tied to this store, so the test compares it with its value from
    // just before the writes instead of with zero.
    const size_t runs_before = SortedRun::AllocatedBytes();
    auto writer = std::move(store->Writer()).value();
    // One batch per row gives the map 20 separate chances to find its recent level full. With a
    // bound of one entry that must produce runs.
    for (int i = 0; i < 20; ++i) {
      auto batch = writer->NewBatch();
      batch->Set("k" + std::to_string(i), "v" + std::to_string(i));
      ASSERT_TRUE(writer->ExecuteBatch(batch.get()).ok());
      ASSERT_TRUE(batch->Close().ok());
    }
    ASSERT_TRUE(writer->Close().ok());
    // The comparison gives a bool that must equal bounded: run memory has grown with the bound of
    // one entry and has not grown with the default.
    EXPECT_EQ(SortedRun::AllocatedBytes() > runs_before, bounded);
    auto reader = std::move(store->Reader()).value();
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(*reader->Get("k" + std::to_string(i)),
                Value("v" + std::to_string(i)));
    }
  }
}

TEST(TreapStoreNewTest, RegisteredUnderItsName) {
  RegisterLayeredStore();
  RegisterLayeredStore();  // idempotent: a second registration would abort
  // Looks the constructor up by name, as a caller that knows just the configured name would, and
  // then proves that it makes a working, empty store.
  registry::KVStoreConstructor make = registry::KVStoreConstructorByName(kName);
  ASSERT_TRUE(make);
  auto made = make(nullptr, {{"path", ""}});
  ASSERT_TRUE(made.ok()) << made.status().message();
  auto reader = (*made)->Reader();
  ASSERT_TRUE(reader.ok());
  EXPECT_FALSE((*reader)->Get("v")->has_value());
}

TEST_F(StoreTest, GetReturnsOwnedCopiesAndTellsAbsentFromEmpty) {
  Put({{"k", "value"}, {"empty", ""}});
  auto r = Read();
  // Get returns a value of its own. Overwriting its first byte must not reach the store, so the
  // second Get through the same reader still gives "value".
  Value got = *r->Get("k");
  ASSERT_TRUE(got.has_value());
  (*got)[0] = 'X';
  EXPECT_EQ(*r->Get("k"), Value("value"));
  // A stored empty string is a present value of length zero, while a missing key gives a Value
  // that holds nothing. The two must not compare equal.
  EXPECT_EQ(*r->Get("empty"), Value(""));
  EXPECT_EQ(*r->Get("missing"), Value());
  std::vector<std::string_view> keys = {"k", "missing", "empty"};
  // The keys are not in sorted order, and one is absent. Results must follow the order of the
  // request and keep a place for the missing key, so that they can be matched by index.
  EXPECT_THAT(*r->MultiGet(keys),
              ElementsAre(Value("value"), Value(), Value("")));
  EXPECT_TRUE(r->Close().ok());
}

TEST_F(StoreTest, ReaderIsASnapshot) {
  Put({{"a", "1"}});
  // The first reader is opened between batches: it must see "a" as "1" although "a" is then
  // overwritten and deleted, and must not see "b", which is added later.
  auto before = Read();
  Put({{"a", "2"}, {"b", "2"}});
  ASSERT_TRUE(Apply([](KVBatch& b) { b.Delete("a"); }).ok());
  auto after = Read();
  EXPECT_EQ(*before->Get("a"), Value("1"));
  EXPECT_EQ(*before->Get("b"), Value());
  EXPECT_EQ(*after->Get("a"), Value());
  EXPECT_EQ(*after->Get("b"), Value("2"));
  // An iterator opened on the old reader walks the old version too.
  auto it = before->RangeIterator(std::nullopt, std::nullopt);
  EXPECT_EQ(Drain(*it), (Rows{{"a", "1"}}));
  EXPECT_TRUE(it->Close().ok());
}

TEST_F(StoreTest, IteratorsOverNothingAreInvalidAtOnce) {
  auto empty = Read();
  EXPECT_FALSE(empty->PrefixIterator("")->Valid());
  EXPECT_FALSE(empty->RangeIterator(std::nullopt, std::nullopt)->Valid());
  Put({{"a", "1"}, {"c", "3"}});
  auto r = Read();
  // The prefix "b" falls into the gap between "a" and "c", so the search lands on "c", which lies
  // outside the prefix.
  EXPECT_FALSE(r->PrefixIterator("b")->Valid());
  // Both neighbours are excluded here: "a" sorts below the start "a\x01", and "c" is the end,
  // which does not belong to the range.
  EXPECT_FALSE(r->RangeIterator("a\x01", "c")->Valid());
  EXPECT_FALSE(r->RangeIterator("d", std::nullopt)->Valid());
}

TEST_F(StoreTest, PrefixAndRangeIteratorsYieldTheirKeys) {
  // Keys are ordered as unsigned bytes, so "\xff" comes last. With signed characters it would sort
  // before "a" and the expected lists below would be wrong.
  Put({{"a", "1"}, {"ab", "2"}, {"abc", "3"}, {"b", "4"}, {"\xff", "5"}});
  auto r = Read();
  struct Case {
    const char* name;
    std::unique_ptr<KVIterator> it;
    std::vector<std::string> keys;
  };
  // The prefix "\xff" has no successor that could serve as an upper bound, so its range is open at
  // the top. An empty start behaves like no start, and an end is exclusive: ["ab", "b") gives "ab"
  // and "abc".
  Case cases[] = {
      {"prefix ab", r->PrefixIterator("ab"), {"ab", "abc"}},
      {"empty prefix", r->PrefixIterator(""), {"a", "ab", "abc", "b", "\xff"}},
      {"prefix ff", r->PrefixIterator("\xff"), {"\xff"}},
      {"range ab..b", r->RangeIterator("ab", "b"), {"ab", "abc"}},
      {"range from b", r->RangeIterator("b", std::nullopt), {"b", "\xff"}},
      {"range to ab", r->RangeIterator(std::nullopt, "ab"), {"a"}},
      {"range empty start", r->RangeIterator("", "abc"), {"a", "ab"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Keys(Drain(*c.it)), c.keys);
    // Next on an exhausted iterator must be harmless and must not bring it back to a row. Drain
    // has just left it past its last key.
    c.it->Next();  // stays invalid
    EXPECT_FALSE(c.it->Valid());
    EXPECT_TRUE(c.it->Close().ok());
  }
}

TEST_F(StoreTest, SeekRepositionsWithinTheRange) {
  Put({{"a", "1"}, {"ab", "2"}, {"abc", "3"}, {"abd", "4"}, {"b", "5"}});
  auto r = Read();
  struct Case {
    const char* name;
    bool prefix;  // prefix "ab"; otherwise range ["ab", "abd")
    std::string seek;
    std::vector<std::string> keys;  // what the walk yields after the seek
  };
  // A seek below the range is clamped to its first key, and a seek past it yields nothing, even
  // when the store has a row there: "b" exists but is outside both ranges. A target between keys
  // lands on the next one, so "abcc" gives "abd".
  const Case cases[] = {
      {"prefix: below lands on first", true, "a", {"ab", "abc", "abd"}},
      {"prefix: inside", true, "abc", {"abc", "abd"}},
      {"prefix: between keys", true, "abcc", {"abd"}},
      {"prefix: above every key", true, "ac", {}},
      {"prefix: far above", true, "z", {}},
      {"range: below start", false, "", {"ab", "abc"}},
      {"range: inside", false, "abb", {"abc"}},
      {"range: at end", false, "abd", {}},
      {"range: above end", false, "b", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<KVIterator> it =
        c.prefix ? r->PrefixIterator("ab") : r->RangeIterator("ab", "abd");
    // The prefix iterator goes from "ab" to "abc" to "abd". The range stops before "abd", so there
    // the second step already exhausts it, and the seek must work from that state as well.
    it->Next();
    it->Next();  // walk forward first: seeks may go backwards
    it->Seek(c.seek);
    EXPECT_EQ(Keys(Drain(*it)), c.keys);
    // A seek revives an exhausted iterator.
    it->Seek("ab");
    EXPECT_EQ(it->Key(), "ab");
    EXPECT_TRUE(it->Close().ok());
    // The iterator stood on "ab" just before Close, so it is the closing that makes it invalid.
    EXPECT_FALSE(it->Valid());
  }
}

TEST_F(StoreTest, SeekOnPrefixEndingInFF) {
  // The prefix's successor skips the 0xFF tail: prefix 61 FF seeks past to 62.
  Put({{"a\xff", "1"}, {"a\xff\x01", "2"}, {"b", "3"}, {"\xff\xff\x01", "4"}});
  auto r = Read();
  auto it = r->PrefixIterator("a\xff");
  // The target contains a zero byte, so its length is given explicitly: a plain literal would end
  // at the zero and seek to "a\xff". The target sorts after "a\xff" and before "a\xff\x01",
  // because 00 is less than 01, so the seek lands on the latter.
  it->Seek(std::string("a\xff\x00\x01", 4));
  EXPECT_EQ(it->Key(), std::string("a\xff\x01"));
  // The row "b" exists, but it is the first key after the prefix, so landing on it must count as
  // the end.
  it->Seek("b");
  EXPECT_FALSE(it->Valid());
  // A prefix made of 0xFF bytes alone has no successor, so the range has no upper bound. The one
  // row in it is still found, and a seek to three 0xFF bytes goes past it, since 01 is less than
  // FF.
  auto all_ff = r->PrefixIterator("\xff\xff");
  EXPECT_EQ(Keys(Drain(*all_ff)), std::vector<std::string>{"\xff\xff\x01"});
  all_ff->Seek("\xff\xff\xff");
  EXPECT_FALSE(all_ff->Valid());
}

TEST_F(StoreTest, IteratorViewsSurviveLaterBatches) {
  Put({{"k1", std::string(2000, 'x')}, {"k2", "v2"}});
  auto r = Read();
  auto it = r->PrefixIterator("k");
  // This view points at the stored bytes and is kept across the batches below. It stays readable
  // because the iterator holds on to the version it was opened on.
  std::string_view value = it->Value();
  // The loop overwrites "k1" in each batch and "k2" once, at i = 2. It also adds keys such as
  // "k10", which sort between "k1" and "k2". The old iterator must still step straight from "k1"
  // to "k2" and find "v2" there.
  for (int i = 0; i < 200; ++i) {
    Put({{"k1", "gone"}, {"k" + std::to_string(i), std::string(100, 'y')}});
  }
  ASSERT_TRUE(Apply([](KVBatch& b) { b.Delete("k1"); }).ok());
  EXPECT_EQ(value, std::string(2000, 'x'));
  EXPECT_EQ(it->Key(), "k1");
  it->Next();
  EXPECT_EQ(it->Key(), "k2");
  EXPECT_EQ(it->Value(), "v2");
}

TEST_F(StoreTest, BatchOrderAndMergesFirst) {
  Put({{"count", EncodeCount(10)}});
  // For a key that is both set and deleted the later operation decides. A set also overrides a
  // merge of the same key in the batch. The two merges of "count" add up with the stored value, 10
  // + 5 - 2 = 13, while "fresh" has no stored value and ends at 3. Deleting an absent key is no
  // error.
  ASSERT_TRUE(Apply([](KVBatch& b) {
                b.Set("set-then-delete", "x");
                b.Delete("set-then-delete");
                b.Delete("delete-then-set");
                b.Set("delete-then-set", "y");
                b.Merge("merged-and-set", EncodeCount(1));
                b.Set("merged-and-set", "set wins");
                b.Merge("count", EncodeCount(5));
                b.Merge("count", EncodeCount(-2));
                b.Merge("fresh", EncodeCount(3));
                b.Delete("never-there");
              }).ok());
  auto r = Read();
  EXPECT_EQ(*r->Get("set-then-delete"), Value());
  EXPECT_EQ(*r->Get("delete-then-set"), Value("y"));
  EXPECT_EQ(*r->Get("merged-and-set"), Value("set wins"));
  EXPECT_EQ(DecodeCount(**r->Get("count")), 13);
  EXPECT_EQ(DecodeCount(**r->Get("fresh")), 3);
}

TEST_F(StoreTest, MergeFailureAppliesNothingAndStoreStaysUsable) {
  // The rows are listed in key order, so that they can be compared directly with a walk over the
  // store. The merges of the "bad" keys fail because of the text stored under them; the operand
  // itself is a valid count.
  const Rows initial = {{"a", EncodeCount(1)},
                        {"bad1", "not a count"},
                        {"bad2", "not a count"},
                        {"bad3", "not a count"},
                        {"z", EncodeCount(1)}};
  Put(initial);
  // Good merges around one that cannot be folded, plus a set and a delete.
  // Each failing key is tried, recorded first, among the good merges and
  // last: merges of keys present ("a", "z") and absent (the other letters)
  // that were folded before the failure must be undone.
  const struct {
    const char* bad;
    char before;  // the good merges recorded before the failing one: a..before
  } cases[] = {{"bad1", 'a' - 1}, {"bad2", 'm'}, {"bad3", 'z'}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bad);
    errors::Status st = Apply([&](KVBatch& b) {
      // With 'a' - 1 this loop does not run, and the failing merge comes first with 26 good ones
      // after it. With 'm' there are 13 on either side, and with 'z' all 26 come before it and the
      // second loop does not run.
      for (char l = 'a'; l <= c.before; ++l)
        b.Merge(std::string(1, l), EncodeCount(1));
      b.Merge(c.bad, EncodeCount(1));
      for (char l = c.before + 1; l <= 'z'; ++l)
        b.Merge(std::string(1, l), EncodeCount(1));
      b.Set("new", "row");
      b.Delete("a");
    });
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message(), "merge operator returned failure");
    // The reader is a temporary that is gone after this statement. The iterator goes on by itself,
    // since it keeps the version it walks.
    auto it = Read()->RangeIterator(std::nullopt, std::nullopt);
    EXPECT_EQ(Drain(*it), initial);
  }
  // The lock was released: the next batch runs normally.
  ASSERT_TRUE(Apply([](KVBatch& b) {
                // The stored count is 1, so 4 more gives 5. A higher number would mean that an
                // increment from one of the three failed batches had stayed behind.
                b.Merge("a", EncodeCount(4));
                b.Set("new", "row");
              }).ok());
  auto last = Read();
  EXPECT_EQ(DecodeCount(**last->Get("a")), 5);
  EXPECT_EQ(*last->Get("new"), Value("row"));
}

// The store over a map with tiny limits, so that a few dozen rows spread
// over runs, the recent level and the merged level.
class LayeredStoreTest : public StoreTest {
 protected:
  // Does not call the base SetUp, which would just build a store to be thrown away. The limits
  // stay in options_, so that a test can copy them and change a few before it makes another store.
  void SetUp() override {
    options_.limits.recent_entries = 8;
    options_.limits.recent_bytes = 1024;
    options_.limits.merged_entries = 12;
    options_.limits.compaction_part_entries = 4;
    MakeStore(options_);
  }

  Rows All(const KVReader& r) {
    auto it = r.RangeIterator(std::nullopt, std::nullopt);
    Rows rows = Drain(*it);
    EXPECT_TRUE(it->Close().ok());
    return rows;
  }

  errors::Status Compact() {
    // Compaction belongs to a separate interface that a KVStore need not offer, hence the cast. If
    // the store lacks it, the test gets an error status instead of a null dereference.
    auto* m = dynamic_cast<KVStoreMaintenance*>(store_.get());
    if (m == nullptr) return errors::New("no maintenance");
    return m->Compact();
  }

  // Rows k00..k49 set, every third one merged afterwards, every fifth
  // deleted: their values live in every level.
  Rows Spread() {
    // The numbers have two digits, so key order equals number order and want comes out sorted. It
    // has 40 rows: k01 holds 1, k03 holds 103, and k15 is missing because it was merged and then
    // deleted.
    Rows want;
    for (int i = 0; i < 50; ++i) {
      char k[16];
      snprintf(k, sizeof k, "k%02d", i);
      // A batch per row, 50 in a row against a recent level of 8 entries, makes the map write
      // levels out repeatedly instead of taking all rows at once.
      Put({{k, EncodeCount(i)}});
    }
    for (int i = 0; i < 50; i += 3) {
      char k[16];
      snprintf(k, sizeof k, "k%02d", i);
      EXPECT_TRUE(
          Apply([&](KVBatch& b) { b.Merge(k, EncodeCount(100)); }).ok());
    }
    for (int i = 0; i < 50; i += 5) {
      char k[16];
      snprintf(k, sizeof k, "k%02d", i);
      EXPECT_TRUE(Apply([&](KVBatch& b) { b.Delete(k); }).ok());
    }
    for (int i = 0; i < 50; ++i) {
      if (i % 5 == 0) continue;
      char k[16];
      snprintf(k, sizeof k, "k%02d", i);
      want.emplace_back(k, EncodeCount(i % 3 == 0 ? i + 100 : i));
    }
    return want;
  }

  Options options_;
};

TEST_F(LayeredStoreTest, CompactionKeepsContentAndOpenSnapshots) {
  const Rows want = Spread();
  EXPECT_EQ(All(*Read()), want);
  // The snapshot and the iterator are opened before the change and the compaction, so both have to
  // outlive the levels they read from being replaced. The iterator starts at k01 because k00 was
  // deleted.
  auto before = Read();
  auto it = before->PrefixIterator("k");
  ASSERT_TRUE(it->Valid());
  EXPECT_EQ(it->Key(), "k01");
  // Change the store, then compact it under the open reader and iterator.
  ASSERT_TRUE(Apply([](KVBatch& b) {
                // One change of each kind over older rows: a delete, an overwrite, and a set that
                // brings back the deleted k05.
                b.Delete("k01");
                b.Set("k02", "changed");
                b.Set("k05", "back");
              }).ok());
  ASSERT_TRUE(Compact().ok());
  EXPECT_EQ(All(*before), want);
  Rows rest;
  // The iterator has not moved since before the compaction, so it must still yield the full old
  // content, k01 included.
  for (; it->Valid(); it->Next()) rest.emplace_back(it->Key(), it->Value());
  EXPECT_EQ(rest, want);
  ASSERT_TRUE(it->Close().ok());
  Rows now = want;
  now.erase(now.begin());                        // k01
  now[0].second = "changed";                     // k02
  now.insert(now.begin() + 3, {"k05", "back"});  // after k02, k03, k04
  EXPECT_EQ(All(*Read()), now);
  // Compacting again changes nothing, and batches go on afterwards.
  ASSERT_TRUE(Compact().ok());
  EXPECT_EQ(All(*Read()), now);
  Put({{"k99", "last"}});
  EXPECT_EQ(*Read()->Get("k99"), Value("last"));
}

// The layered store, with a check that a prefix cursor agrees with the prefix
// iterator of the same reader: the full walk, and a walk on from each seek of
// `seeks`.
class PrefixCursorTest : public LayeredStoreTest {
 protected:
  static void ExpectCursorMatchesIterator(
      const KVReader& r, const std::string& prefix,
      const std::vector<std::string>& seeks);
};

// A cursor works with the part of the key after its prefix, both in what it returns and in what
// Seek takes, while the iterator uses whole keys. The prefix is therefore put back in front for
// the comparison and added to the iterator's seek target.
void PrefixCursorTest::ExpectCursorMatchesIterator(
    const KVReader& r, const std::string& prefix,
    const std::vector<std::string>& seeks) {
  SCOPED_TRACE("prefix " + prefix);
  auto rows = [&](KVPrefixCursor& c) {
    Rows out;
    for (; c.Valid(); c.Next()) {
      out.emplace_back(prefix + std::string(c.Suffix()),
                       std::string(c.Value()));
    }
    // Past the last row both views must be empty. This alone does not tell the end, as a row can
    // have an empty suffix or value; Valid does.
    EXPECT_TRUE(c.Suffix().empty() && c.Value().empty());
    return out;
  };
  auto it = r.PrefixIterator(prefix);
  std::unique_ptr<KVPrefixCursor> c = r.PrefixCursor(prefix);
  // Both walks run to the end, so each of the seeks below starts from an exhausted cursor and
  // iterator and must revive them.
  EXPECT_EQ(rows(*c), Drain(*it));
  for (const std::string& suffix : seeks) {
    SCOPED_TRACE("seek " + suffix);
    it->Seek(prefix + suffix);
    c->Seek(suffix);
    EXPECT_EQ(rows(*c), Drain(*it));
  }
  EXPECT_TRUE(c->Close().ok());
  EXPECT_FALSE(c->Valid());
  EXPECT_TRUE(it->Close().ok());
}

// A load in parts, filled at once on the store's executor, holds every
// part's entries in key order, empty parts and packed kinds included, and
// replaces what the store held; readers opened before keep their version.
TEST_F(StoreTest, ReplaceSortedInPartsJoinsThePartsInOrder) {
  sync::Executor four(4);
  Options options;
  options.executor = &four;
  // Keys starting with "b" are kept compressed and those starting with "t" are not, so one load
  // covers both layouts.
  options.run_format.packed.Add("b");
  MakeStore(options);
  Put({{"old", "1"}});
  auto before = Read();
  // Part p holds the keys p*1000 to p*1000 + 999 of its kind; part 2 none.
  auto key = [](char kind, int n) {
    // The number is padded to six digits, so that the keys of a kind sort by number.
    char k[16];
    snprintf(k, sizeof k, "%c%06d", kind, n);
    return std::string(k);
  };
  Rows want;
  for (char kind : {'b', 't'}) {
    // The numbers 2000 to 2999 are left out, so each kind has 3000 rows with a gap in the middle,
    // and want has 6000 in total.
    for (int p : {0, 1, 3}) {
      for (int i = 0; i < 1000; ++i) {
        want.emplace_back(key(kind, p * 1000 + i),
                          "value " + std::to_string(i));
      }
    }
  }
  std::sort(want.begin(), want.end());
  auto* bulk = dynamic_cast<KVStoreBulkLoad*>(store_.get());
  ASSERT_NE(bulk, nullptr);
  // Atomic because the parts may be filled on several threads at once. The callback otherwise just
  // reads shared data, and writes to the sink it was given.
  std::atomic<int> filled{0};
  ASSERT_TRUE(bulk->ReplaceSorted(0, 4,
                                  [&](size_t part, KVSortedSink& sink) {
                                    ++filled;
                                    // Parts by kind and number: b first.
                                    const char kind = part < 2 ? 'b' : 't';
                                    // Each part covers 2000 numbers of one kind: parts 0 and 1
                                    // take b from 0 and from 2000, parts 2 and 3 do the same for
                                    // t. Because of the gap, the odd parts get 1000 rows and the
                                    // even ones 2000. Going through want in order makes each part
                                    // add its keys in ascending order.
                                    const int from = (part % 2) * 2000;
                                    for (const auto& [k, v] : want) {
                                      const int n = std::stoi(k.substr(1));
                                      if (k[0] == kind && n >= from &&
                                          n < from + 2000) {
                                        sink.Add(k, v);
                                      }
                                    }
                                  })
                  .ok());
  EXPECT_EQ(filled.load(), 4);
  auto after = Read();
  auto it = after->RangeIterator(std::nullopt, std::nullopt);
  EXPECT_EQ(Drain(*it), want);
  EXPECT_TRUE(it->Close().ok());
  // Looks each key up singly as well, since a point lookup can go wrong where a full walk does
  // not, for example at the border between two parts.
  for (const auto& [k, v] : want) {
    auto got = after->Get(k);
    ASSERT_TRUE(got.ok() && got->has_value()) << k;
    ASSERT_EQ(**got, v);
  }
  // The load replaces the content instead of adding to it: "old" is gone for a new reader, while
  // the reader opened before the load still finds it.
  auto old = before->Get("old");
  ASSERT_TRUE(old.ok() && old->has_value());
  EXPECT_FALSE(after->Get("old")->has_value());
  EXPECT_TRUE(before->Close().ok());
  EXPECT_TRUE(after->Close().ok());
}

TEST_F(PrefixCursorTest, SeesWhatTheIteratorSeesInEveryLevel) {
  // The prefixes cover the whole store, a large range, parts of it and an empty one. "q" is a key
  // itself, so its first row has an empty suffix, and "q/1" has an empty value; neither may be
  // taken for the end.
  const std::vector<std::string> prefixes = {"", "p/", "p/1", "q", "p/5", "zz"};
  // The targets hit keys, gaps and both sides of the digits: "/" sorts just below "0" and "~"
  // above "9". The key "p/50x" does not exist until later, so at first "50x" lands on "p/51".
  const std::vector<std::string> seeks = {"", "3", "50", "50x", "7", "~", "/"};
  auto check = [&](const KVReader& r) {
    for (const std::string& prefix : prefixes)
      ExpectCursorMatchesIterator(r, prefix, seeks);
  };
  auto* bulk = dynamic_cast<KVStoreBulkLoad*>(store_.get());
  ASSERT_NE(bulk, nullptr);
  ASSERT_TRUE(bulk->ReplaceSorted(0, 1,
                                  [](size_t, KVSortedSink& sink) {
                                    sink.Add("a", "1");
                                    for (int i = 0; i < 100; ++i) {
                                      char k[16];
                                      snprintf(k, sizeof k, "p/%02d", i);
                                      sink.Add(k, std::to_string(i));
                                    }
                                    sink.Add("q", "q");
                                    sink.Add("q/1", "");
                                  })
                  .ok());
  auto loaded = Read();
  check(*loaded);
  // Keeps the rows under "p/" as loaded, to compare them with what the old snapshot gives after
  // the writes below.
  const Rows loaded_p = [&] {
    auto it = loaded->PrefixIterator("p/");
    Rows rows = Drain(*it);
    EXPECT_TRUE(it->Close().ok());
    return rows;
  }();
  ASSERT_EQ(loaded_p.size(), 100u);

  // Later writes inside and outside the range: the snapshot taken before
  // keeps its rows, a new one shows them.
  Put({{"p/50x", "new"}, {"r", "outside"}});
  ASSERT_TRUE(Apply([](KVBatch& b) { b.Delete("p/07"); }).ok());
  auto updated = Read();
  // Both snapshots are checked again after the writes, because they can now share data while
  // showing different rows.
  check(*loaded);
  check(*updated);
  {
    auto c = loaded->PrefixCursor("p/");
    Rows got;
    for (; c->Valid(); c->Next())
      got.emplace_back("p/" + std::string(c->Suffix()),
                       std::string(c->Value()));
    EXPECT_EQ(got, loaded_p);
    EXPECT_TRUE(c->Close().ok());
  }
  {
    auto c = updated->PrefixCursor("p/0");
    std::vector<std::string> suffixes;
    for (; c->Valid(); c->Next()) suffixes.emplace_back(c->Suffix());
    // The suffix "7" is missing because "p/07" was deleted, and a cursor must step over a deleted
    // row without showing it.
    EXPECT_THAT(suffixes,
                ElementsAre("0", "1", "2", "3", "4", "5", "6", "8", "9"));
    // The target is "p/050", which sorts after "p/05" and before "p/06", so the cursor lands on
    // the suffix "6".
    c->Seek("50");
    ASSERT_TRUE(c->Valid());
    EXPECT_EQ(c->Suffix(), "6");
    // The target lies just after "p/09". The next key in the store is "p/10", which is outside the
    // prefix "p/0", so the cursor ends.
    c->Seek("9\x01");
    EXPECT_FALSE(c->Valid());
    EXPECT_TRUE(c->Close().ok());
    c = updated->PrefixCursor("p/5");
    // The target "p/50\x01" sorts after "p/50" and before the newly written "p/50x", whose suffix
    // under "p/5" is "0x".
    c->Seek("0\x01");
    ASSERT_TRUE(c->Valid());
    EXPECT_EQ(c->Suffix(), "0x");
    EXPECT_EQ(c->Value(), "new");
    EXPECT_TRUE(c->Close().ok());
  }

  // Compacted back into one run, then spread over runs and both mutable
  // levels.
  ASSERT_TRUE(Compact().ok());
  check(*Read());
  // The returned rows are not needed, since the cursor is compared with the iterator. The new keys
  // start with "k" and leave the "p/" rows alone.
  Spread();
  check(*Read());
  ExpectCursorMatchesIterator(*Read(), "k", seeks);
  // Here seeks meet deleted rows: "k15" is gone, so "5" lands on k16, as does "50", while "9"
  // finds the last row, k19.
  ExpectCursorMatchesIterator(*Read(), "k1", {"", "5", "50", "9"});

  // A closed reader's cursors yield nothing.
  auto closed = Read();
  ASSERT_TRUE(closed->Close().ok());
  EXPECT_FALSE(closed->PrefixCursor("p/")->Valid());
}

TEST_F(LayeredStoreTest, FailingMergeAcrossLevelsLeavesTheStoreAsItWas) {
  const Rows want = Spread();
  // The snapshot may share data with the version that the failing batches work on, so undoing
  // their merges must leave its content alone too.
  auto before = Read();
  // Merges onto keys in every level and onto absent keys, enough to fill
  // the levels mid-batch, then one that cannot be folded.
  for (bool compacted : {false, true}) {
    SCOPED_TRACE(compacted);
    if (compacted) {
      ASSERT_TRUE(Compact().ok());
    }
    // The 60 merges exceed the limits of both mutable levels, 8 and 12 entries. They meet the 40
    // live rows, the 10 deleted ones and k50 to k59, which never existed, so the undo has to
    // restore values and remove new keys.
    errors::Status st = Apply([](KVBatch& b) {
      for (int i = 0; i < 60; ++i) {
        char k[16];
        snprintf(k, sizeof k, "k%02d", i);
        b.Merge(k, EncodeCount(1));
      }
      // Here it is the operand that cannot be folded, while the key is absent. It sorts after k59
      // and is recorded last among the merges.
      b.Merge("k~", "not a count");
      b.Set("k00", "set");
    });
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message(), "merge operator returned failure");
    EXPECT_EQ(All(*Read()), want);
    EXPECT_EQ(All(*before), want);
  }
  ASSERT_TRUE(Apply([](KVBatch& b) { b.Merge("k01", EncodeCount(1)); }).ok());
  // k01 held 1, so one successful merge gives 2. Anything more would be left over from the two
  // failed batches.
  EXPECT_EQ(DecodeCount(**Read()->Get("k01")), 2);
}

// Batches of many sets and many merges on rows of different kinds, which
// the store applies as two halves, on a worker and on the writer (or both on
// the writer when no worker is free): after each batch the content is what
// applying it in order gives, and a batch whose merge fails part-way leaves
// the store as it was, however far either half had got. Once with levels
// written out on the writer, once in the background.
TEST_F(LayeredStoreTest, BatchesAppliedInTwoHalvesMatchAModel) {
  for (bool background : {false, true}) {
    SCOPED_TRACE(background);
    Options options = options_;
    // With 0 each full level is written out in the background, and with SIZE_MAX the writer does
    // it itself.
    options.limits.background_flush_entries = background ? 0 : SIZE_MAX;
    options.executor = &executor_;
    options.split_minimum = 8;
    MakeStore(options);  // a fresh store
    std::map<std::string, std::string> model;
    // The generator starts from the same seed in both passes, so both stores receive the same
    // batches, and a failure can be repeated.
    std::mt19937_64 rng(5);
    for (int b = 0; b < 300; ++b) {
      // Both counts lie between 8 and 31, so each batch records at least as many sets and merges
      // as the split_minimum of 8 asks for.
      const int sets = 8 + static_cast<int>(rng() % 24);
      const int merges = 8 + static_cast<int>(rng() % 24);
      // Batches 16, 33, 50 and so on get one bad merge at a random place, so the failure comes
      // early in some and late in others. -1 matches no index and means that the batch must
      // succeed.
      const int bad_at = b % 17 == 16 ? static_cast<int>(rng() % merges) : -1;
      // The batch is applied to a copy of the model, which replaces the model only if the store
      // accepts the batch. A failed batch therefore leaves the model as it was, as it must leave
      // the store.
      std::map<std::string, std::string> next = model;
      errors::Status st = Apply([&](KVBatch& batch) {
        for (int i = 0; i < merges; ++i) {
          const std::string k = "m" + std::to_string(rng() % 64);
          if (i == bad_at) {
            batch.Merge(k, "not a count");
            continue;
          }
          const int64_t d = static_cast<int64_t>(rng() % 10);
          batch.Merge(k, EncodeCount(d));
          // A missing key counts as 0. Keys can repeat within a batch, so the sum is taken from
          // next, which already holds the batch's earlier merges, and not from model.
          auto it = next.find(k);
          next[k] = EncodeCount(
              d + (it == next.end() ? 0 : *DecodeCount(it->second)));
        }
        for (int i = 0; i < sets; ++i) {
          // Set keys start with "s" and merge keys with "m", so the two halves never touch the
          // same key and the model need not decide which goes first. Repeated keys among the sets
          // are likely, and the last one wins.
          const std::string k = "s" + std::to_string(rng() % 200);
          const std::string v(1 + rng() % 40, static_cast<char>('a' + b % 26));
          batch.Set(k, v);
          next[k] = v;
        }
      });
      if (bad_at >= 0) {
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.message(), "merge operator returned failure");
      } else {
        ASSERT_TRUE(st.ok()) << st.message();
        model = std::move(next);
      }
      Rows want(model.begin(), model.end());
      // The whole content is compared after each batch, so the first wrong batch is the one
      // reported. The std::map gives the rows in the same order as the store.
      ASSERT_EQ(All(*Read()), want) << "after batch " << b;
    }
    ASSERT_TRUE(Compact().ok());
    EXPECT_EQ(All(*Read()), Rows(model.begin(), model.end()));
  }
}

TEST_F(StoreTest, WriterErrors) {
  // A batch the store did not make.
  class ForeignBatch : public KVBatch {
    void Set(std::string_view, std::string_view) override {}
    void Delete(std::string_view) override {}
    void Merge(std::string_view, std::string_view) override {}
    void Reset() override {}
    errors::Status Close() override { return errors::Status(); }
  } foreign;
  auto w = std::move(store_->Writer()).value();
  // A foreign batch and a null one are refused with the same message, before anything is applied.
  EXPECT_EQ(w->ExecuteBatch(&foreign).message(), "wrong type of batch");
  EXPECT_EQ(w->ExecuteBatch(nullptr).message(), "wrong type of batch");

  auto ex = w->NewBatchEx({.TotalBytes = 64, .NumSets = 2});
  ASSERT_TRUE(ex.ok());
  // The buffer has the requested size and starts out zeroed.
  EXPECT_EQ(ex->buffer, std::vector<char>(64, 0));
  std::memcpy(ex->buffer.data(), "keyvalue", 8);
  std::string_view buf(ex->buffer.data(), ex->buffer.size());
  // The views cut the buffer into the key "key", bytes 0 to 2, and the value "value", bytes 3 to
  // 7.
  ex->batch->Set(buf.substr(0, 3), buf.substr(3, 5));
  std::memset(ex->buffer.data(), 'X', 8);  // the batch holds copies
  ASSERT_TRUE(w->ExecuteBatch(ex->batch.get()).ok());
  EXPECT_EQ(*Read()->Get("key"), Value("value"));
  EXPECT_FALSE(w->NewBatchEx({.TotalBytes = -1}).ok());

  ASSERT_TRUE(w->Close().ok());
  // A closed writer still hands out a batch that records operations. It is the execution that
  // fails, and nothing reaches the store.
  auto batch = w->NewBatch();
  batch->Set("after", "close");
  EXPECT_EQ(w->ExecuteBatch(batch.get()).message(), "writer is closed");
  EXPECT_EQ(*Read()->Get("after"), Value());
}

TEST(TreapStoreNoOperatorTest, MergeWithoutOperatorFailsTheBatch) {
  auto store = std::move(New(nullptr, {{"path", ""}})).value();
  auto w = std::move(store->Writer()).value();
  auto batch = w->NewBatch();
  // The set needs no operator, but it belongs to the same batch as the merge that fails, so "a"
  // must stay absent.
  batch->Set("a", "1");
  batch->Merge("m", "x");
  EXPECT_EQ(w->ExecuteBatch(batch.get()).message(),
            "merge operator returned failure");
  EXPECT_EQ(*std::move(store->Reader()).value()->Get("a"), Value());
}

TEST_F(StoreTest, ClosedReaderFailsGetsWhileItsIteratorsStillRead) {
  Put({{"a", "1"}, {"b", "2"}});
  auto r = Read();
  // Opened before the reader is closed, so it keeps its version and yields both rows, even after
  // another batch has changed "a".
  auto it = r->PrefixIterator("");
  ASSERT_TRUE(r->Close().ok());
  Put({{"a", "changed"}});
  EXPECT_EQ(Keys(Drain(*it)), (std::vector<std::string>{"a", "b"}));
  auto got = r->Get("a");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "reader is closed");
  std::vector<std::string_view> keys = {"a"};
  EXPECT_FALSE(r->MultiGet(keys).ok());
  // Opening an iterator returns a pointer and no status, so a closed reader answers with an
  // iterator that is invalid from the start, where Get and MultiGet return an error.
  EXPECT_FALSE(r->PrefixIterator("")->Valid());
  EXPECT_FALSE(r->RangeIterator(std::nullopt, std::nullopt)->Valid());
}

TEST_F(StoreTest, ClosingTheStoreLeavesReadersReadable) {
  Put({{"a", "1"}});
  auto r = Read();
  EXPECT_TRUE(store_->Close().ok());
  // Destroys the store after closing it. The reader must keep its version alive by itself, for
  // lookups as well as for iterators opened after the store is gone.
  store_.reset();
  EXPECT_EQ(*r->Get("a"), Value("1"));
  EXPECT_THAT(Keys(Drain(*r->PrefixIterator("a"))), ElementsAre("a"));
  EXPECT_THAT(Keys(Drain(*r->PrefixIterator("b"))), IsEmpty());
}

}  // namespace
}  // namespace trovix::index::store::layered
