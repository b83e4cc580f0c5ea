// Concurrent updates, single or ordered, end in the same rows as the same
// updates made one by one, and readers opened meanwhile always see
// consistent snapshots.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/index/upsidedown/reader.h"
#include "engine/index/upsidedown/test_index.h"

namespace trovix::index::upsidedown {
namespace {

using testing::DumpRows;
using testing::OpenIndex;
using testing::QuoteDocument;

constexpr int kThreads = 4;
constexpr int kDocsPerThread = 40;
const char* const kWords[] = {"red",  "green", "blue",  "cat",   "dog",
                              "fish", "river", "stone", "cloud", "light"};

// The text of version `v` of document `n`: words shared across documents,
// so that dictionary counts are merged from many updates.
std::string Text(int n, int v) {
  std::string text;
  for (int w = 0; w < 4; ++w) {
    if (!text.empty()) text += ' ';
    text += kWords[(n * 3 + w * (v + 1)) % 10];
  }
  return text;
}

std::string Id(int thread, int i) {
  return "doc" + std::to_string(thread) + "_" + std::to_string(i);
}

// Thread t indexes its documents, then re-indexes every other one with a
// second text; each thread's own updates stay in order.
void RunThread(UpsideDownVosk* idx, int t) {
  for (int v = 0; v < 2; ++v) {
    for (int i = 0; i < kDocsPerThread; ++i) {
      if (v == 1 && i % 2 == 1) continue;
      auto d = QuoteDocument(Id(t, i), Text(t * kDocsPerThread + i, v));
      errors::Status st = idx->Update(*d);
      EXPECT_TRUE(st.ok()) << st.message();
    }
  }
}

// The same updates as RunThread, given to UpdateInOrder in one call.
void RunThreadInOrder(UpsideDownVosk* idx, int t) {
  std::vector<std::pair<std::string, std::string>> docs;
  for (int v = 0; v < 2; ++v) {
    for (int i = 0; i < kDocsPerThread; ++i) {
      if (v == 1 && i % 2 == 1) continue;
      docs.emplace_back(Id(t, i), Text(t * kDocsPerThread + i, v));
    }
  }
  size_t outcomes = 0;
  errors::Status st = idx->UpdateInOrder(
      docs.size(),
      [&docs](size_t n) { return std::string_view(docs[n].first); },
      [&docs](size_t n) {
        return Index::OrderedDocument{
            QuoteDocument(docs[n].first, docs[n].second), {}};
      },
      [&outcomes](size_t n, errors::Status st) {
        EXPECT_EQ(n, outcomes);
        ++outcomes;
        EXPECT_TRUE(st.ok()) << st.message();
      });
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(outcomes, docs.size());
}

// For every word: the dictionary count equals the postings found.
void CheckSnapshot(UpsideDownVosk* idx, uint64_t* last_count) {
  auto reader = idx->Reader();
  ASSERT_TRUE(reader.ok());
  uint64_t count = *(*reader)->DocCount();
  EXPECT_GE(count, *last_count);
  *last_count = count;
  for (const char* word : kWords) {
    auto tfr = (*reader)->TermFieldReader(word, "_all", true, true, false);
    ASSERT_TRUE(tfr.ok());
    uint64_t postings = 0;
    TermFieldDoc doc;
    while (true) {
      auto next = (*tfr)->Next(&doc.Reset());
      ASSERT_TRUE(next.ok());
      if (*next == nullptr) break;
      ++postings;
    }
    EXPECT_EQ(postings, (*tfr)->Count()) << word;
    EXPECT_TRUE((*tfr)->Close().ok());
  }
  EXPECT_TRUE((*reader)->Close().ok());
}

TEST(UpdateConcurrencyTest, SameRowsAsOneByOne) {
  auto queue = NewAnalysisQueue(4);
  std::shared_ptr<AnalysisQueue> shared(std::move(queue));

  auto sequential = OpenIndex(shared);
  for (int t = 0; t < kThreads; ++t) RunThread(sequential.get(), t);

  auto concurrent = OpenIndex(shared);
  std::atomic<bool> done{false};
  std::thread checker([&] {
    uint64_t last = 0;
    while (!done.load()) CheckSnapshot(concurrent.get(), &last);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back(RunThread, concurrent.get(), t);
  }
  for (auto& th : threads) th.join();
  done.store(true);
  checker.join();

  EXPECT_EQ(DumpRows(concurrent->store()), DumpRows(sequential->store()));
  EXPECT_EQ(concurrent->docCount(), uint64_t{kThreads * kDocsPerThread});
  EXPECT_EQ(concurrent->docCount(), sequential->docCount());
  EXPECT_EQ(concurrent->StatsMap()["updates"],
            sequential->StatsMap()["updates"]);
  uint64_t last = 0;
  CheckSnapshot(concurrent.get(), &last);
}

// Half the threads feed their documents through UpdateInOrder while the
// others call Update, all on one index and one analysis queue, with a reader
// checking snapshots meanwhile: the rows end as those of the same updates
// made one by one.
TEST(UpdateConcurrencyTest, OrderedAndSingleUpdatesTogether) {
  std::shared_ptr<AnalysisQueue> shared(NewAnalysisQueue(4));

  auto sequential = OpenIndex(shared);
  for (int t = 0; t < kThreads; ++t) RunThread(sequential.get(), t);

  auto concurrent = OpenIndex(shared);
  std::atomic<bool> done{false};
  std::thread checker([&] {
    uint64_t last = 0;
    while (!done.load()) CheckSnapshot(concurrent.get(), &last);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back(t % 2 == 0 ? RunThreadInOrder : RunThread,
                         concurrent.get(), t);
  }
  for (auto& th : threads) th.join();
  done.store(true);
  checker.join();

  EXPECT_EQ(DumpRows(concurrent->store()), DumpRows(sequential->store()));
  EXPECT_EQ(concurrent->docCount(), sequential->docCount());
  EXPECT_EQ(concurrent->StatsMap()["updates"],
            sequential->StatsMap()["updates"]);
}

}  // namespace
}  // namespace trovix::index::upsidedown
