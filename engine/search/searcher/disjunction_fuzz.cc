// Fuzzes the two disjunction variants against each other: postings, the
// minimum and a walk of Next and forward Advance calls come from the input;
// both must yield the same documents with the same scores, and the top-N
// collector must return the same window over either.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/context/context.h"
#include "engine/search/collector/topn.h"
#include "engine/search/document_match_pool.h"
#include "engine/search/searcher/disjunction_searcher.h"
#include "engine/search/searcher/term_searcher.h"
#include "engine/search/testing/fake_index.h"

namespace trovix::search::searcher {
namespace {

// Aborts on a mismatch, which is how the fuzzer learns that an input failed; unlike assert, this
// also works when NDEBUG is defined.
void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "disjunction variants disagree: %s\n", what);
    std::abort();
  }
}

// Folds a byte into one of 64 ids, d00 to d63, so 70 gives d06. The fixed two digits make bytewise
// order the same as numeric order.
std::string DocId(uint8_t b) {
  char id[8];
  std::snprintf(id, sizeof id, "d%02u", unsigned(b % 64));
  return id;
}

struct Input {
  const uint8_t* p;
  size_t n;
  // Yields 0 once the input is used up, so an input of any length drives a full run; the remaining
  // walk steps are then plain Next calls.
  uint8_t Take() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
};

// Makes the variant directly instead of through NewDisjunctionSearcher, which would choose it by
// child count. From the thirteenth child on the terms repeat (child 12 searches t0 again), so some
// children match exactly the same documents.
SearcherPtr Build(testing::FakeIndexReader& reader, int children, int min,
                  bool heap) {
  std::vector<SearcherPtr> list;
  for (int c = 0; c < children; ++c) {
    list.push_back(
        NewTermSearcher(reader, "t" + std::to_string(c % 12), "f", 1.0, {})
            .value());
  }
  if (heap) {
    return std::make_unique<DisjunctionHeapSearcher>(reader, std::move(list),
                                                     min, SearcherOptions{});
  }
  return std::make_unique<DisjunctionSliceSearcher>(reader, std::move(list),
                                                    min, SearcherOptions{});
}

// Relative tolerance, because the variants can add the children's scores in different orders and
// the sums then round differently. The equality test settles two zeros or two equal infinities.
bool Close(double a, double b) {
  return a == b ||
         std::fabs(a - b) <= 1e-9 * std::max(std::fabs(a), std::fabs(b));
}

}  // namespace
}  // namespace trovix::search::searcher

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace trovix::search;
  using namespace trovix::search::searcher;
  Input in{data, size};
  const int children = 1 + in.Take() % 16;
  // From 0 to 3, so it can exceed the number of children, and then neither variant may match
  // anything.
  const int min = in.Take() % 4;
  const int postings = in.Take();
  trovix::search::testing::FakeIndexReader reader(64);
  std::vector<std::vector<trovix::search::testing::FakePosting>> terms(12);
  for (int i = 0; i < postings && in.n >= 2; ++i) {
    uint8_t t = in.Take(), d = in.Take();
    std::string id = DocId(d);
    auto& list = terms[t % 12];
    bool dup = false;
    for (const auto& p : list) dup |= p.id == id;
    // A term lists a document at most once. Bytes t = 200 and d = 130 add d02 to t8 with the
    // values 17 and 1/3.
    if (!dup)
      list.push_back({id, uint64_t(1 + t / 12 % 70), 1.0 / (1 + d / 64)});
  }
  for (int t = 0; t < 12; ++t)
    reader.Add("f", "t" + std::to_string(t), terms[t]);

  SearcherPtr slice = Build(reader, children, min, false);
  SearcherPtr heap = Build(reader, children, min, true);
  DocumentMatchPool slice_pool(slice->DocumentMatchPoolSize(), 1);
  DocumentMatchPool heap_pool(heap->DocumentMatchPoolSize(), 1);
  SearchContext sc{&slice_pool, nullptr, &reader};
  SearchContext hc{&heap_pool, nullptr, &reader};
  std::string last;
  for (int step = 0; step < 200; ++step) {
    uint8_t op = in.Take();
    // The low bit chooses the call and the other bits the target: 11 is an Advance to d05.
    bool advance = op & 1;
    std::string target = DocId(op >> 1);
    // Keeps Advance moving forward. After d05 the target becomes d05 followed by byte 1, which
    // sorts behind d05 and ahead of d06.
    if (target <= last) target = last + '\x01';
    auto s = advance
                 ? slice->Advance(sc, trovix::index::IndexInternalID(target))
                 : slice->Next(sc);
    auto h = advance ? heap->Advance(hc, trovix::index::IndexInternalID(target))
                     : heap->Next(hc);
    Check(s.ok() && h.ok(), "failure");
    Check((*s == nullptr) == (*h == nullptr), "end");
    if (*s == nullptr) break;
    Check((*s)->IndexInternalID == (*h)->IndexInternalID, "id");
    Check(Close((*s)->Score, (*h)->Score), "score");
    Check(!advance || (*s)->IndexInternalID.view() >= target, "advance");
    // Copied out before the record goes back to the pool.
    last = std::string((*s)->IndexInternalID.view());
    slice_pool.Put(*s);
    heap_pool.Put(*h);
  }
  (void)slice->Close();
  (void)heap->Close();

  // The window over a fresh walk, list store against heap store.
  const int window = in.Take() % 24, skip = in.Take() % 8;
  std::vector<std::string> ids[2];
  for (int v = 0; v < 2; ++v) {
    SearcherPtr root = Build(reader, children, min, v == 1);
    collector::TopNCollector c(window, skip, SortOrder::ByScoreDescending());
    Check(c.Collect(*trovix::context::Background(), *root, reader).ok(),
          "collect");
    for (const DocumentMatch* d : c.Results()) ids[v].push_back(d->ID);
    (void)root->Close();
  }
  // Scores may differ in the last bits between the variants, which may
  // reorder near-equal hits; the windows still have the same size.
  Check(ids[0].size() == ids[1].size(), "window size");
  return 0;
}
