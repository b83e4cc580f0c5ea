// The bulk build against one update per document: through the facade (the
// default mapping, date detection included), IndexTexts into a fresh index
// must leave every row, the document count and every outcome exactly as one
// IndexDocument call per text in order does; and so must the index's own
// UpdateInOrder against one Update per document on executors whose workers
// are few, or could not be started.

#include "engine/index/upsidedown/bulk_build.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/facade/index.h"
#include "engine/index/analysis.h"
#include "engine/index/index.h"
#include "engine/index/store/kvstore.h"
#include "engine/index/upsidedown/test_index.h"
#include "engine/mapping/index_mapping.h"
#include "engine/sync/executor.h"

namespace trovix::index::upsidedown {
namespace {

struct Quote {
  std::string id;
  std::string text;
};

// What an index holds and answered after its texts went in.
struct Outcome {
  std::map<std::string, std::string> rows;  // every key of the store
  uint64_t docs = 0;
  std::vector<std::string> messages;  // one per text, "" for success
};

std::unique_ptr<trovix::Index> NewIndex() {
  auto created = NewMemOnly(mapping::NewIndexMapping());
  EXPECT_TRUE(created.ok()) << created.status().message();
  return created.ok() ? std::move(*created) : nullptr;
}

Outcome Dump(trovix::Index& index) {
  Outcome out;
  auto inner = index.Advanced();
  EXPECT_TRUE(inner.ok());
  auto kv = (*inner)->Advanced();
  EXPECT_TRUE(kv.ok());
  auto reader = (*kv)->Reader();
  EXPECT_TRUE(reader.ok());
  auto it = (*reader)->RangeIterator(std::nullopt, std::nullopt);
  for (; it->Valid(); it->Next()) {
    if (!out.rows.empty()) {
      EXPECT_LT(out.rows.rbegin()->first, it->Key()) << "keys out of order";
    }
    out.rows.emplace_hint(out.rows.end(), std::string(it->Key()),
                          std::string(it->Value()));
  }
  EXPECT_TRUE(it->Close().ok());
  // Every row is found by its key, as the index's readers look rows up.
  size_t found = 0;
  for (const auto& [key, value] : out.rows) {
    auto got = (*reader)->Get(key);
    found += got.ok() && got->has_value() && **got == value;
  }
  EXPECT_EQ(found, out.rows.size());
  EXPECT_TRUE((*reader)->Close().ok());
  auto docs = index.DocCount();
  EXPECT_TRUE(docs.ok());
  out.docs = docs.ok() ? *docs : 0;
  return out;
}

Outcome OneByOne(const std::vector<Quote>& quotes) {
  auto index = NewIndex();
  std::vector<std::string> messages;
  for (const Quote& q : quotes) {
    messages.push_back(
        index->IndexDocument(q.id, nlohmann::json(q.text)).message());
  }
  Outcome out = Dump(*index);
  out.messages = std::move(messages);
  return out;
}

Outcome InBulk(const std::vector<Quote>& quotes) {
  auto index = NewIndex();
  std::vector<std::string> messages;
  errors::Status st = index->IndexTexts(
      quotes.size(),
      [&quotes](size_t n) {
        return trovix::Index::Text{quotes[n].id, quotes[n].text};
      },
      [&messages](size_t n, const errors::Status& st) {
        EXPECT_EQ(n, messages.size());
        messages.push_back(st.message());
      });
  EXPECT_TRUE(st.ok()) << st.message();
  Outcome out = Dump(*index);
  out.messages = std::move(messages);
  return out;
}

// Bytes as text, those outside printable ASCII as \xNN.
std::string Printable(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void ExpectSame(const Outcome& got, const Outcome& want) {
  EXPECT_EQ(got.messages, want.messages);
  EXPECT_EQ(got.docs, want.docs);
  EXPECT_EQ(got.rows.size(), want.rows.size());
  // The first row that differs, rather than two dumps of thousands of rows.
  auto g = got.rows.begin();
  auto w = want.rows.begin();
  for (; g != got.rows.end() && w != want.rows.end(); ++g, ++w) {
    if (*g != *w) {
      ADD_FAILURE() << "first difference: got " << Printable(g->first) << " = "
                    << Printable(g->second) << ", want " << Printable(w->first)
                    << " = " << Printable(w->second);
      return;
    }
  }
}

// Runs `body` with the calling thread's CPUs narrowed to its current one,
// which is what the build sizes its threads from.
template <class F>
void OnOneCpu(F body) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  ASSERT_EQ(sync::UsableCpus(), 1);
  body();
  ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
}

const std::string kSeparatorId(
    "k\xFF"
    "1");

TEST(BulkBuildTest, LeavesWhatOneUpdatePerDocumentLeaves) {
  struct Case {
    const char* name;
    std::vector<Quote> quotes;
  };
  const std::vector<Case> cases = {
      {"empty catalogue", {}},
      {"one quote", {{"k1", "Hello world"}}},
      {"distinct ids sharing terms",
       {{"k1", "hello world"}, {"k2", "hello planet"}, {"k3", "moon"}}},
      {"repeated id, the later lacking terms",
       {{"k1", "hello world"}, {"k2", "world"}, {"k1", "planet"}}},
      {"repeated id three times and back to back",
       {{"k1", "hello world"},
        {"k1", "hello moon"},
        {"k1", "moon again"},
        {"k2", "hello"},
        {"k2", "hello"}}},
      {"repeated id with the same text",
       {{"k1", "same words"}, {"k1", "same words"}}},
      {"refused ids",
       {{"", "hello"},
        {"k1", "hello"},
        {kSeparatorId, "world"},
        {"", ""},
        {"k2", "world"}}},
      {"refused ids only", {{"", "hello"}, {kSeparatorId, "world"}}},
      {"date-only quotes",
       {{"k1", "2016-04-03"},
        {"k2", "hello 2016-04-03"},
        {"k3", "2001-02-03T04:05:06Z"}}},
      {"date replaced by text and text by date",
       {{"k1", "2016-04-03"},
        {"k2", "hello"},
        {"k1", "hello again"},
        {"k2", "2016-04-03"}}},
      {"stop words only and empty texts",
       {{"k1", "the and of"},
        {"k2", ""},
        {"k3", "the hello"},
        {"k1", "hello"},
        {"k3", "of the"}}},
      {"refused id first, fields from a later quote",
       {{"", "hello"}, {kSeparatorId, "x"}, {"k1", "world"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome want = OneByOne(c.quotes);
    ExpectSame(InBulk(c.quotes), want);
    OnOneCpu([&] { ExpectSame(InBulk(c.quotes), want); });
  }
}

// A catalogue of many chunks: repeated ids near and far (across chunks),
// refused ids, dates, stop words and Zipf-like words, so that dictionary
// keys meet in many chunks.
std::vector<Quote> GeneratedCatalogue(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> words;
  for (int i = 0; i < 3000; ++i)
    words.push_back("w" + std::to_string(i * 7919 % 100003));
  const char* stop[] = {"the", "and", "of", "a", "to"};
  auto word = [&] {
    // The square of a uniform: the first words are far more frequent.
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    return words[static_cast<size_t>(u * u *
                                     static_cast<double>(words.size()))];
  };
  std::vector<Quote> quotes;
  for (size_t n = 0; n < count; ++n) {
    Quote q;
    const uint32_t r = rng() % 1000;
    if (r < 150 && n > 0) {
      q.id = quotes[rng() % n].id;  // an earlier id again
    } else if (r < 155) {
      q.id = "";
    } else if (r < 158) {
      q.id = "x\xFF" + std::to_string(n);
    } else {
      q.id = "id" + std::to_string(n);
    }
    const uint32_t kind = rng() % 100;
    if (kind < 2) {
      q.text = "2016-04-" + std::to_string(10 + rng() % 18);
    } else if (kind < 4) {
      q.text = std::string(stop[rng() % 5]) + " " + stop[rng() % 5];
    } else {
      const int length = 3 + static_cast<int>(rng() % 20);
      for (int i = 0; i < length; ++i) {
        if (i > 0) q.text += rng() % 7 == 0 ? ", " : " ";
        q.text += rng() % 6 == 0 ? stop[rng() % 5] : word();
      }
    }
    quotes.push_back(std::move(q));
  }
  return quotes;
}

TEST(BulkBuildTest, GeneratedCatalogueOfManyChunks) {
  const std::vector<Quote> quotes = GeneratedCatalogue(10000, 7);
  const Outcome want = OneByOne(quotes);
  ASSERT_GT(want.docs, 5000u);
  ExpectSame(InBulk(quotes), want);
  OnOneCpu([&] { ExpectSame(InBulk(quotes), want); });
}

// A second IndexTexts finds documents and takes them one by one, as updates
// of what the first left.
TEST(BulkBuildTest, SecondCallUpdatesWhatTheFirstLeft) {
  const std::vector<Quote> first = GeneratedCatalogue(300, 1);
  const std::vector<Quote> second = GeneratedCatalogue(300, 2);
  std::vector<Quote> both = first;
  both.insert(both.end(), second.begin(), second.end());
  const Outcome want = OneByOne(both);

  auto index = NewIndex();
  std::vector<std::string> messages;
  for (const auto* part : {&first, &second}) {
    errors::Status st = index->IndexTexts(
        part->size(),
        [part](size_t n) {
          return trovix::Index::Text{(*part)[n].id, (*part)[n].text};
        },
        [&messages](size_t, const errors::Status& st) {
          messages.push_back(st.message());
        });
    ASSERT_TRUE(st.ok()) << st.message();
  }
  Outcome got = Dump(*index);
  got.messages = std::move(messages);
  ExpectSame(got, want);
}

// Memory running out while the documents are made (here: the source throws
// as an allocation would) fails the whole build: no outcome, no document,
// the rows of a fresh index.
TEST(BulkBuildTest, AllocationFailureLeavesNoHalfBuiltIndex) {
  const std::vector<Quote> quotes = GeneratedCatalogue(6000, 3);
  const Outcome fresh = Dump(*NewIndex());
  // The first call for a position comes from the pass over the ids, the
  // second from the chunk that makes its document.
  const std::pair<size_t, int> cases[] = {{0, 1}, {10, 2}, {5000, 2}};
  for (const auto& [fail_at, nth_call] : cases) {
    SCOPED_TRACE(fail_at);
    auto index = NewIndex();
    std::atomic<int> calls{0};
    size_t outcomes = 0;
    errors::Status st = index->IndexTexts(
        quotes.size(),
        [&, fail_at = fail_at, nth_call = nth_call](size_t n) {
          if (n == fail_at && calls.fetch_add(1) + 1 == nth_call) {
            throw std::bad_alloc();
          }
          return trovix::Index::Text{quotes[n].id, quotes[n].text};
        },
        [&outcomes](size_t, const errors::Status&) { ++outcomes; });
    EXPECT_EQ(st.message(), "cannot build the index: out of memory");
    EXPECT_EQ(outcomes, 0u);
    const Outcome got = Dump(*index);
    EXPECT_EQ(got.docs, 0u);
    EXPECT_EQ(got.rows, fresh.rows);
  }
}

// The chunks run on the executor of the index's analysis queue, the calling
// thread included, whatever becomes of its workers: on one thread, on
// workers of which some or all could not be started, the rows, the count
// and the outcomes are those of one Update per document.
TEST(BulkBuildTest, ChunksOnTheIndexExecutorWhateverWorkersStart) {
  using testing::QuoteDocument;
  const std::vector<Quote> quotes = GeneratedCatalogue(10000, 5);
  auto one_by_one = testing::OpenIndex();
  std::vector<std::string> want;
  for (const Quote& q : quotes) {
    auto doc = QuoteDocument(q.id, q.text);
    want.push_back(one_by_one->Update(*doc).message());
  }
  const auto want_rows = testing::DumpRows(one_by_one->store());

  struct Case {
    const char* name;
    int parallelism;
    int failing_start;  // the worker start that fails, and every later one
    bool caller_only;   // every chunk runs on the calling thread
  };
  const Case cases[] = {
      {"one thread", 1, 0, true},
      {"no worker starts", 4, 1, true},
      {"second worker fails to start", 4, 2, false},
      {"every worker starts", 4, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> starts{0};
    sync::Executor executor(c.parallelism, [&](std::function<void()> body) {
      const int start = ++starts;
      if (c.failing_start > 0 && start >= c.failing_start) {
        throw std::system_error(
            std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      return std::thread(std::move(body));
    });
    auto bulk =
        testing::OpenIndex(std::make_shared<index::AnalysisQueue>(&executor));
    std::mutex mu;
    std::set<std::thread::id> threads;
    std::vector<std::string> got;
    errors::Status st = bulk->UpdateInOrder(
        quotes.size(), [&](size_t n) { return std::string_view(quotes[n].id); },
        [&](size_t n) {
          {
            std::lock_guard lock(mu);
            threads.insert(std::this_thread::get_id());
          }
          return index::Index::OrderedDocument{
              QuoteDocument(quotes[n].id, quotes[n].text), {}};
        },
        [&](size_t, errors::Status st) { got.push_back(st.message()); });
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(got, want);
    EXPECT_EQ(bulk->docCount(), one_by_one->docCount());
    EXPECT_EQ(testing::DumpRows(bulk->store()), want_rows);
    if (c.failing_start > 0) {
      EXPECT_GE(starts.load(), c.failing_start);
    }
    EXPECT_LE(executor.workers_started(),
              c.failing_start > 0 ? c.failing_start - 1 : c.parallelism - 1);
    if (c.caller_only) {
      EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
    }
  }
}

TEST(SortedSpillTest, GivesBackWhatWasAdded) {
  SortedSpill spill;
  std::vector<std::pair<std::string, std::string>> want;
  for (int i = 0; i < 20000; ++i) {
    std::string key =
        "t" + std::to_string(100000 + i / 3) + "\xFF" + std::to_string(i % 3);
    want.emplace_back(key, std::string(static_cast<size_t>(i % 40), 'v'));
  }
  want.emplace_back(std::string(70000, 'z'), std::string(300000, 'w'));
  for (const auto& [k, v] : want) spill.Add(k, v);
  EXPECT_EQ(spill.entries(), want.size());
  std::vector<std::pair<std::string, std::string>> got;
  for (SortedSpill::Reader r(&spill); r.Valid(); r.Next()) {
    got.emplace_back(std::string(r.key()), std::string(r.value()));
  }
  EXPECT_EQ(got, want);
}

// Packed kinds go in segments of their own, compressed, and read back as
// they went in, across kind changes and segment bounds, with an entry
// larger than a segment and keys sharing bytes across the change of kind;
// packing takes less memory than the plain spill of the same entries.
TEST(SortedSpillTest, PackedKindsReadBackAsAdded) {
  std::vector<std::pair<std::string, std::string>> want;
  for (int i = 0; i < 30000; ++i) {
    want.emplace_back("b" + std::to_string(100000 + i),
                      "terms of document " + std::to_string(i % 50));
  }
  want.emplace_back("b9", std::string(200000, 'x'));  // over a segment
  for (int i = 0; i < 3000; ++i) {
    want.emplace_back("d" + std::to_string(100000 + i), "1");
  }
  for (int i = 0; i < 30000; ++i) {
    want.emplace_back("s" + std::to_string(100000 + i), "stored text");
  }
  want.emplace_back("t", "");  // shares nothing but the segment break
  std::sort(want.begin(), want.end());
  SortedSpill plain;
  SortedSpill packed(+[](char kind) { return kind == 'b' || kind == 's'; });
  for (const auto& [k, v] : want) {
    plain.Add(k, v);
    packed.Add(k, v);
  }
  plain.Finish();
  packed.Finish();
  EXPECT_LT(packed.bytes(), plain.bytes() / 2);
  std::vector<std::pair<std::string, std::string>> got;
  for (SortedSpill::Reader r(&packed); r.Valid(); r.Next()) {
    got.emplace_back(std::string(r.key()), std::string(r.value()));
  }
  EXPECT_EQ(got, want);
}

// Readers of the key ranges of one spill, on threads of their own, read
// every entry once between them, across packed and plain segments, with
// bounds below every key, at a segment's first key, inside segments (the
// spill then cut there) and above every key; every segment is freed.
TEST(SortedSpillTest, RangeReadersShareTheSpill) {
  std::vector<std::pair<std::string, std::string>> all;
  for (int i = 0; i < 20000; ++i) {
    all.emplace_back("b" + std::to_string(100000 + i),
                     "terms " + std::to_string(i % 50));
    all.emplace_back("t" + std::to_string(100000 + i),
                     std::string(static_cast<size_t>(i % 30), 'v'));
  }
  std::sort(all.begin(), all.end());
  SortedSpill spill(+[](char kind) { return kind == 'b'; });
  for (const auto& [k, v] : all) spill.Add(k, v);
  spill.Finish();
  ASSERT_GT(spill.first_keys().size(), 4u);
  // A segment's first key between two bounds inside segments.
  const std::vector<std::string>& firsts = spill.first_keys();
  auto at_segment =
      std::upper_bound(firsts.begin(), firsts.end(), std::string("b105000"));
  ASSERT_NE(at_segment, firsts.end());
  ASSERT_LT(*at_segment, "t100000");
  const std::vector<std::string> bounds = {"a",       "b105000",  *at_segment,
                                           "t100000", "t110000x", "zz"};
  spill.SplitAt(bounds);
  std::vector<std::vector<std::pair<std::string, std::string>>> got(
      bounds.size() + 1);
  std::vector<std::thread> readers;
  for (size_t part = 0; part <= bounds.size(); ++part) {
    readers.emplace_back([&, part] {
      std::optional<std::string_view> to;
      if (part < bounds.size()) to = bounds[part];
      SortedSpill::Reader r(&spill, part == 0 ? "" : bounds[part - 1], to,
                            /*give_back=*/part % 2 == 0);
      for (; r.Valid(); r.Next()) {
        got[part].emplace_back(std::string(r.key()), std::string(r.value()));
      }
    });
  }
  for (std::thread& t : readers) t.join();
  std::vector<std::pair<std::string, std::string>> joined;
  for (size_t part = 0; part < got.size(); ++part) {
    for (const auto& e : got[part]) {
      if (part > 0) {
        EXPECT_GE(e.first, bounds[part - 1]);
      }
      if (part < bounds.size()) {
        EXPECT_LT(e.first, bounds[part]);
      }
      joined.push_back(e);
    }
  }
  EXPECT_EQ(joined, all);
  EXPECT_TRUE(got[0].empty());
  EXPECT_TRUE(got.back().empty());
  EXPECT_EQ(spill.bytes(), 0u);  // every segment freed
}

}  // namespace
}  // namespace trovix::index::upsidedown
