// Counts heap allocations during collection: a search must allocate nothing
// per posting or per match, so the count of a run must not grow with the
// number of postings. The program links the counting operator new of
// bench/support/alloc_counter.h.
#include <gtest/gtest.h>

#include "bench/support/alloc_counter.h"

#include "engine/search/collector/topn.h"
#include "engine/search/searcher/disjunction_searcher.h"
#include "engine/search/searcher/term_searcher.h"
#include "engine/search/testing/fake_index.h"

namespace trovix::search::collector {
namespace {

using testing::FakeIndexReader;
using testing::FakePosting;

// Allocations made by one Collect of a 3-word disjunction over `docs`
// documents, every word in most of them.
long AllocationsOfOneSearch(int docs, int size, uint64_t* total) {
  FakeIndexReader reader(docs);
  for (const char* t : {"w1", "w2", "w3"}) {
    std::vector<FakePosting> postings;
    for (int d = 0; d < docs; ++d) {
      if ((d + t[1]) % 4 == 0) continue;
      char id[16];
      snprintf(id, sizeof id, "id%07d", d);
      postings.push_back({id, uint64_t(1 + d % 5), 1.0 / (1 + d % 3)});
    }
    reader.Add("_all", t, postings);
  }
  std::vector<SearcherPtr> children;
  for (const char* t : {"w1", "w2", "w3"}) {
    children.push_back(
        searcher::NewTermSearcher(reader, t, "_all", 1.0, {}).value());
  }
  SearcherPtr root =
      searcher::NewDisjunctionSearcher(reader, std::move(children), 1, {})
          .value();
  TopNCollector c(size, 0, SortOrder::ByScoreDescending());
  const int64_t before = trovix::bench::Allocations();
  trovix::bench::CountAllocations(true);
  errors::Status err = c.Collect(*context::Background(), *root, reader);
  trovix::bench::CountAllocations(false);
  EXPECT_TRUE(err.ok());
  *total = c.Total();
  EXPECT_EQ(c.Results().size(), std::min<uint64_t>(size, c.Total()));
  (void)root->Close();
  return static_cast<long>(trovix::bench::Allocations() - before);
}

TEST(CollectAllocationTest, NothingIsAllocatedPerPostingOrMatch) {
  uint64_t warm_up_total = 0;
  // The first run also builds process-wide statics (the background
  // context and the like); they are not the search's.
  (void)AllocationsOfOneSearch(10, 10, &warm_up_total);
  for (int size : {10, 50}) {  // the list store, then the heap store
    SCOPED_TRACE(size);
    uint64_t small_total = 0, large_total = 0;
    long small = AllocationsOfOneSearch(1000, size, &small_total);
    long large = AllocationsOfOneSearch(20000, size, &large_total);
    EXPECT_GT(large_total, 10 * small_total);
    EXPECT_EQ(small, large) << "allocations grow with the postings";
    RecordProperty("allocations_per_search_size_" + std::to_string(size),
                   static_cast<int>(large));
    std::printf("size %d: %ld allocations per search (%llu and %llu matches)\n",
                size, large, (unsigned long long)small_total,
                (unsigned long long)large_total);
  }
}

}  // namespace
}  // namespace trovix::search::collector
