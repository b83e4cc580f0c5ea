#include "engine/index/store/layered/sorted_run.h"

#include <atomic>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace trovix::index::store::layered {
namespace {

// Entry of a run under test: a value, or nullopt for a tombstone.
using Entries = std::map<std::string, std::optional<std::string>>;

std::shared_ptr<const SortedRun> Build(const Entries& entries,
                                       const SortedRun::Format& format = {}) {
  SortedRun::Builder b(0, format);
  for (const auto& [k, v] : entries) {
    if (v) {
      b.Add(k, std::string_view(*v));
    } else {
      b.Add(k, std::nullopt);
    }
  }
  return b.Finish();
}

// Shapes that stress the format: keys sharing long prefixes (posting-like),
// the empty key, keys that are prefixes of others, 0x00 and 0xFF bytes,
// entries far larger than a block, empty values and tombstones.
Entries Shaped(uint64_t seed, size_t n) {
  std::mt19937_64 rng(seed);
  Entries e;
  e[""] = "empty key";
  e[std::string(1, '\xff')] = std::string();
  e[std::string("a\0", 2)] = std::nullopt;
  while (e.size() < n) {
    std::string k;
    switch (rng() % 4) {
      case 0:  // posting-like: a shared term prefix and a random id
        k = "t\x01\x02term" + std::to_string(rng() % 30) + '\xff';
        for (int i = 0; i < 11; ++i) k += static_cast<char>(rng());
        break;
      case 1:
        k = std::string(1 + rng() % 6, static_cast<char>("a\0\xff"[rng() % 3]));
        break;
      case 2:
        k = "long" + std::string(100 + rng() % 5000, 'k') +
            std::to_string(rng());
        break;
      default:
        k = "d" + std::to_string(rng() % 100000);
    }
    switch (rng() % 6) {
      case 0:
        e[k] = std::nullopt;
        break;
      case 1:
        e[k] = std::string(rng() % 9000, 'v');
        break;
      default:
        e[k] = std::to_string(rng());
    }
  }
  return e;
}

// The layouts a run's reads must not tell apart: every block plain; the
// posting-like and long keys packed, beside plain blocks of other kinds;
// every key packed, the empty key and 0xFF included.
struct FormatCase {
  const char* name;
  SortedRun::Format format;
};

SortedRun::Format Packing(std::initializer_list<std::string_view> keys) {
  SortedRun::Format f;
  for (std::string_view k : keys) f.packed.Add(k);
  return f;
}

SortedRun::Format PackingEverything() {
  SortedRun::Format f;
  f.packed.Add("");
  for (int c = 0; c < 256; ++c) {
    const char b = static_cast<char>(c);
    f.packed.Add(std::string_view(&b, 1));
  }
  return f;
}

class SortedRunFormatTest : public ::testing::TestWithParam<FormatCase> {};

INSTANTIATE_TEST_SUITE_P(
    Layouts, SortedRunFormatTest,
    ::testing::Values(FormatCase{"plain", {}},
                      FormatCase{"some_packed", Packing({"t", "l"})},
                      FormatCase{"all_packed", PackingEverything()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(SortedRunFormatTest, LookupFindsEveryEntryAndNothingElse) {
  for (size_t n : {3u, 40u, 3000u}) {
    SCOPED_TRACE(n);
    const Entries entries = Shaped(n, n);
    auto run = Build(entries, GetParam().format);
    EXPECT_EQ(run->entries(), entries.size());
    size_t tombstones = 0;
    for (const auto& [k, v] : entries) {
      std::string_view got;
      const SortedRun::Found f = run->Lookup(k, &got);
      if (v) {
        ASSERT_EQ(f, SortedRun::Found::kValue) << k.size();
        ASSERT_EQ(got, *v);
      } else {
        ++tombstones;
        ASSERT_EQ(f, SortedRun::Found::kTombstone);
      }
      // Keys just above and just below an entry that are not entries.
      for (std::string probe :
           {k + '\0', k + "zz", k.empty() ? "" : k.substr(0, k.size() - 1)}) {
        if (entries.count(probe)) continue;
        ASSERT_EQ(run->Lookup(probe, &got), SortedRun::Found::kAbsent);
      }
    }
    EXPECT_EQ(run->tombstones(), tombstones);
    EXPECT_GT(run->bytes(), 0u);
    // The packing layouts do pack (the shapes' long values compress).
    if (n >= 3000 && GetParam().format.packed.MayHold("t")) {
      EXPECT_GT(run->packed_blocks(), 0u);
    }
  }
}

TEST_P(SortedRunFormatTest, CursorSeeksAndWalksInOrderWithBlockBounds) {
  const Entries entries = Shaped(7, 4000);
  auto run = Build(entries, GetParam().format);
  // A full walk yields every entry once, in order; the block's remaining
  // count always ends exactly on the block's last key.
  SortedRun::Cursor c(run.get());
  c.Seek("");
  auto want = entries.begin();
  int remaining = -1;
  std::string last;
  for (; c.Valid(); c.Next(), ++want) {
    ASSERT_NE(want, entries.end());
    ASSERT_EQ(c.key(), want->first);
    ASSERT_EQ(c.tombstone(), !want->second.has_value());
    if (want->second) {
      ASSERT_EQ(c.value(), *want->second);
    }
    if (remaining <= 0) {
      remaining = c.RemainingInBlock();
      last = std::string(c.BlockLastKey());
      ASSERT_LE(c.key(), last);
    } else {
      --remaining;
      ASSERT_EQ(c.RemainingInBlock(), remaining);
      ASSERT_EQ(c.BlockLastKey(), last);
    }
    if (c.RemainingInBlock() == 0) {
      ASSERT_EQ(c.key(), c.BlockLastKey());
    }
  }
  ASSERT_EQ(want, entries.end());

  // Seek lands on the first entry >= the target, from any position.
  std::mt19937_64 rng(3);
  for (int i = 0; i < 3000; ++i) {
    auto pick = entries.begin();
    std::advance(pick, rng() % entries.size());
    std::string target = pick->first;
    switch (rng() % 3) {
      case 0:
        target += '\0';
        break;
      case 1:
        if (!target.empty())
          target.back() = static_cast<char>(target.back() + 1);
        break;
      default:
        break;
    }
    c.Seek(target);
    auto expect = entries.lower_bound(target);
    if (expect == entries.end()) {
      ASSERT_FALSE(c.Valid());
    } else {
      ASSERT_TRUE(c.Valid());
      ASSERT_EQ(c.key(), expect->first);
    }
  }
  c.Seek(std::string(6000, '\xff'));
  EXPECT_FALSE(c.Valid());
}

// The entries of `entries` with `prefix` and a value, from the first key
// >= prefix + suffix, as (suffix, value) pairs.
std::vector<std::pair<std::string, std::string>> PrefixModel(
    const Entries& entries, const std::string& prefix,
    const std::string& suffix) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto it = entries.lower_bound(prefix + suffix);
       it != entries.end() && it->first.starts_with(prefix); ++it) {
    if (it->second)
      out.emplace_back(it->first.substr(prefix.size()), *it->second);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> PrefixWalk(
    SortedRun::PrefixCursor& c) {
  std::vector<std::pair<std::string, std::string>> out;
  for (; c.Valid(); c.Next()) {
    out.emplace_back(std::string(c.suffix()), std::string(c.value()));
  }
  return out;
}

TEST_P(SortedRunFormatTest,
       PrefixCursorYieldsTheSuffixesOfItsPrefixSkippingTombstones) {
  Entries entries = Shaped(11, 6000);
  // A term whose postings fill several blocks and restart intervals, whose
  // neighbours share all but the last byte of its prefix, and with
  // tombstones at a block's first entry and inside one.
  for (int i = 0; i < 3000; ++i) {
    entries["t\x01\x02many\xff" + std::to_string(100000 + i * 7)] =
        std::to_string(i);
  }
  entries
      ["t\x01\x02many\xfe"
       "9"] = "just below";
  entries["t\x01\x02many\xff"] = "the prefix itself";
  entries["t\x01\x02manz"] = "just above";
  entries
      ["t\x01\x02many\xff"
       "100007"] = std::nullopt;
  entries
      ["t\x01\x02many\xff"
       "100700"] = std::nullopt;
  auto run = Build(entries, GetParam().format);
  // Make a block begin with a tombstone of the term, so that the walk
  // skips it across the block boundary.
  SortedRun::Cursor c(run.get());
  c.Seek("t\x01\x02many\xff");
  ASSERT_TRUE(c.Valid());
  while (c.RemainingInBlock() > 0) c.Next();
  c.Next();
  ASSERT_TRUE(c.Valid() && c.key().starts_with("t\x01\x02many\xff"));
  Entries with_gap = entries;
  with_gap[std::string(c.key())] = std::nullopt;
  run = Build(with_gap, GetParam().format);
  entries = with_gap;

  const std::vector<std::string> prefixes = {"",
                                             "t\x01\x02many\xff",
                                             "t\x01\x02many",
                                             "t\x01\x02term1\xff",
                                             "t",
                                             "long",
                                             "d1",
                                             std::string("a\0", 2),
                                             "\xff",
                                             "absent",
                                             "t\x01\x02many\xff"
                                             "1005"};
  SortedRun::PrefixCursor pc;
  std::mt19937_64 rng(5);
  for (const std::string& prefix : prefixes) {
    SCOPED_TRACE(prefix);
    pc.Reset(run.get(), prefix);
    EXPECT_FALSE(pc.Valid());
    pc.Seek("");
    ASSERT_EQ(PrefixWalk(pc), PrefixModel(entries, prefix, ""));
    // Seeks from any position, to suffixes that are and are not there.
    const auto all = PrefixModel(entries, prefix, "");
    for (int i = 0; i < 200; ++i) {
      std::string suffix;
      if (!all.empty() && rng() % 4 != 0) {
        suffix = all[rng() % all.size()].first;
        if (rng() % 2 != 0) suffix += '\0';
      } else {
        for (int j = rng() % 4; j > 0; --j) suffix += static_cast<char>(rng());
      }
      pc.Seek(suffix);
      const auto want = PrefixModel(entries, prefix, suffix);
      if (want.empty()) {
        ASSERT_FALSE(pc.Valid());
        continue;
      }
      ASSERT_TRUE(pc.Valid());
      ASSERT_EQ(pc.suffix(), want[0].first);
      ASSERT_EQ(pc.value(), want[0].second);
      // A few steps on from there.
      for (size_t k = 1; k < want.size() && k < 40; ++k) {
        pc.Next();
        ASSERT_TRUE(pc.Valid());
        ASSERT_EQ(pc.suffix(), want[k].first);
      }
    }
  }
}

TEST_P(SortedRunFormatTest, BlockTombstoneFlagMatchesItsEntries) {
  Entries entries;
  for (int i = 0; i < 2000; ++i) {
    char k[16];
    snprintf(k, sizeof k, "k%06d", i);
    // Tombstones only among the first 300 keys.
    entries[k] = (i < 300 && i % 7 == 0) ? std::nullopt
                                         : std::optional<std::string>("value");
  }
  auto run = Build(entries, GetParam().format);
  SortedRun::Cursor c(run.get());
  c.Seek("");
  bool saw_flagged = false, saw_clean = false;
  while (c.Valid()) {
    const bool flagged = c.BlockHasTombstones();
    bool any = false;
    for (int n = c.RemainingInBlock();; --n) {
      any = any || c.tombstone();
      c.Next();
      if (n == 0) break;
    }
    ASSERT_EQ(flagged, any);
    (flagged ? saw_flagged : saw_clean) = true;
  }
  EXPECT_TRUE(saw_flagged);
  EXPECT_TRUE(saw_clean);
}

// A run answers "may hold" for every key it holds, and "no" for keys of a
// first byte none of its keys has, with a filter or without; its filter
// also turns away most other absent keys.
TEST(SortedRunTest, MayHoldNeverMissesAKeyAndSkipsMostOthers) {
  Entries entries;
  for (int i = 0; i < 5000; ++i) entries["t" + std::to_string(i * 7919)] = "v";
  entries[""] = "empty";
  entries["\xff\xff"] = std::nullopt;
  for (size_t expected : {size_t{0}, entries.size()}) {
    SCOPED_TRACE(expected);
    SortedRun::Builder b(expected);
    for (const auto& [k, v] : entries) {
      b.Add(k, v ? std::optional<std::string_view>(*v) : std::nullopt);
    }
    auto run = b.Finish();
    for (const auto& [k, v] : entries) ASSERT_TRUE(run->MayHold(k)) << k;
    EXPECT_FALSE(run->MayHold("d1"));
    EXPECT_FALSE(run->MayHold("\xfe"));
    std::string_view value;
    EXPECT_EQ(run->Lookup("d1", &value), SortedRun::Found::kAbsent);
    EXPECT_EQ(run->Lookup("t7919", &value), SortedRun::Found::kValue);
    int maybe = 0;
    for (int i = 0; i < 10000; ++i) {
      maybe += run->MayHold("t" + std::to_string(i * 7919 + 1)) ? 1 : 0;
    }
    if (expected == 0) {
      EXPECT_EQ(maybe, 10000);  // no filter: every key of the kind may be there
    } else {
      EXPECT_LT(maybe, 300);  // about 1% false positives
    }
  }
}

TEST(SortedRunTest, CountsItsBytesInTheProcessTotal) {
  const size_t before = SortedRun::AllocatedBytes();
  {
    auto run = Build(Shaped(11, 500));
    EXPECT_EQ(SortedRun::AllocatedBytes(), before + run->bytes());
  }
  EXPECT_EQ(SortedRun::AllocatedBytes(), before);
  {
    // Builders dropped unfinished, one of them spent by Append.
    SortedRun::Builder a, b;
    a.Add("a", std::string_view("1"));
    b.Add("b", std::string_view("2"));
    a.Append(std::move(b));
    SortedRun::Builder unfinished;
    for (const auto& [k, v] : Shaped(12, 500)) {
      unfinished.Add(k, v ? std::optional<std::string_view>(*v) : std::nullopt);
    }
  }
  EXPECT_EQ(SortedRun::AllocatedBytes(), before);
}

// Packed blocks take less than plain ones and are inflated on first read,
// once, their plain copy then counted with the run; views handed out before
// later reads stay valid as long as the run; packed and plain keys never
// share a block.
TEST(SortedRunTest, PackedBlocksInflateOnceOnFirstRead) {
  Entries entries;
  for (int i = 0; i < 3000; ++i) {
    const std::string n = std::to_string(1000000 + i);
    entries["b" + n] = "terms of document " + n + " and a common tail";
    entries["t" + n] = n;
  }
  const size_t before = SortedRun::AllocatedBytes();
  {
    auto plain = Build(entries);
    auto packed = Build(entries, Packing({"b"}));
    EXPECT_EQ(plain->packed_blocks(), 0u);
    ASSERT_GT(packed->packed_blocks(), 1u);
    EXPECT_LT(packed->bytes(), plain->bytes());
    EXPECT_EQ(packed->inflated_blocks(), 0u);
    EXPECT_EQ(SortedRun::AllocatedBytes(),
              before + plain->bytes() + packed->bytes());

    // A plain key's read inflates nothing.
    std::string_view first;
    ASSERT_EQ(packed->Lookup("t1000000", &first), SortedRun::Found::kValue);
    EXPECT_EQ(packed->inflated_blocks(), 0u);

    // Every packed key read, some twice: each block inflated once.
    std::vector<std::string_view> views;
    for (int pass = 0; pass < 2; ++pass) {
      for (const auto& [k, v] : entries) {
        if (k[0] != 'b') continue;
        std::string_view got;
        ASSERT_EQ(packed->Lookup(k, &got), SortedRun::Found::kValue);
        ASSERT_EQ(got, *v);
        if (pass == 0) views.push_back(got);
      }
    }
    EXPECT_EQ(packed->inflated_blocks(), packed->packed_blocks());
    EXPECT_GT(packed->bytes(), plain->bytes());  // compressed and plain kept
    EXPECT_EQ(SortedRun::AllocatedBytes(),
              before + plain->bytes() + packed->bytes());
    size_t i = 0;
    for (const auto& [k, v] : entries) {
      if (k[0] == 'b') {
        ASSERT_EQ(views[i++], *v);
      }
    }

    // The last packed key and the first plain one sit in different blocks.
    SortedRun::Cursor c(packed.get());
    c.Seek("b1002999");
    ASSERT_TRUE(c.Valid());
    EXPECT_EQ(c.RemainingInBlock(), 0);
  }
  EXPECT_EQ(SortedRun::AllocatedBytes(), before);
}

// A packed kind whose blocks would not shrink by an eighth keeps them plain.
TEST(SortedRunTest, IncompressibleBlocksStayPlain) {
  std::mt19937_64 rng(9);
  Entries entries;
  for (int i = 0; i < 2000; ++i) {
    std::string v(40, '\0');
    for (char& ch : v) ch = static_cast<char>(rng());
    entries["s" + std::to_string(rng())] = v;
  }
  auto run = Build(entries, Packing({"s"}));
  EXPECT_EQ(run->packed_blocks(), 0u);
  for (const auto& [k, v] : entries) {
    std::string_view got;
    ASSERT_EQ(run->Lookup(k, &got), SortedRun::Found::kValue);
    ASSERT_EQ(got, *v);
  }
}

// Threads reading a packed block for the first time at once all see its
// entries; one plain copy is kept.
TEST(SortedRunTest, ConcurrentFirstReadsOfAPackedBlock) {
  Entries entries;
  for (int i = 0; i < 4000; ++i) {
    entries["s" + std::to_string(100000 + i)] = std::string(30, 'a' + i % 26);
  }
  auto run = Build(entries, Packing({"s"}));
  ASSERT_GT(run->packed_blocks(), 1u);
  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      SortedRun::Cursor c(run.get());
      for (int round = 0; round < 3; ++round) {
        // Each thread starts at another place, then walks the whole run.
        c.Seek("s" + std::to_string(100000 + 1000 * t));
        for (; c.Valid(); c.Next()) {
          if (c.value() != *entries.at(std::string(c.key()))) ++wrong;
        }
      }
    });
  }
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(run->inflated_blocks(), run->packed_blocks());
}

}  // namespace
}  // namespace trovix::index::store::layered
