#include "engine/search/searcher/disjunction_searcher.h"

#include <cmath>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "engine/search/document_match_pool.h"
#include "engine/search/searcher/term_searcher.h"
#include "engine/search/testing/fake_index.h"

namespace trovix::search::searcher {
namespace {

using testing::FakeIndexReader;
using testing::FakePosting;

double Idf(double n, double df) { return 1 + std::log(n / (df + 1)); }

// One matched document as a test sees it.
struct Hit {
  std::string id;
  double score;
};

class DisjunctionTest : public ::testing::Test {
 protected:
  DisjunctionTest() : reader_(4) {}

  std::vector<SearcherPtr> Terms(const std::vector<std::string>& terms,
                                 SearcherOptions options = {}) {
    std::vector<SearcherPtr> out;
    for (const std::string& t : terms) {
      auto s = NewTermSearcher(reader_, t, "f", 1.0, options);
      EXPECT_TRUE(s.ok());
      out.push_back(std::move(*s));
    }
    return out;
  }

  // Every match of `s`, each given back to the pool once read.
  std::vector<Hit> Drain(Searcher& s, DocumentMatchPool& pool) {
    SearchContext ctx{&pool, nullptr, &reader_};
    std::vector<Hit> out;
    while (true) {
      auto d = s.Next(ctx);
      EXPECT_TRUE(d.ok()) << d.status().message();
      if (!d.ok() || *d == nullptr) break;
      out.push_back({std::string((*d)->IndexInternalID.view()), (*d)->Score});
      pool.Put(*d);
    }
    return out;
  }

  std::vector<Hit> Drain(Searcher& s) {
    DocumentMatchPool pool(s.DocumentMatchPoolSize(), 1);
    return Drain(s, pool);
  }

  FakeIndexReader reader_;
};

// x in a and b, y in b and c, four documents. Each term's weight is
// idf × (idf × qnorm) with qnorm = 1 / √(idf_x² + idf_y²); a matched by x
// alone scores s_x(a) × 1/2, b by both (s_x(b) + s_y(b)) × 2/2.
TEST_F(DisjunctionTest, SumsChildScoresTimesCoordination) {
  reader_.Add("f", "x", {{"a", 1, 1.0}, {"b", 4, 0.5}});
  reader_.Add("f", "y", {{"b", 1, 0.5}, {"c", 9, 0.25}});
  auto d = NewDisjunctionSearcher(reader_, Terms({"x", "y"}), 1, {});
  ASSERT_TRUE(d.ok());
  double idf = Idf(4, 2);
  double qnorm = 1 / std::sqrt(idf * idf + idf * idf);
  double w = idf * idf * qnorm;
  std::vector<Hit> hits = Drain(**d);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].id, "a");
  EXPECT_DOUBLE_EQ(hits[0].score, 1.0 * 1.0 * w * 0.5);
  EXPECT_EQ(hits[1].id, "b");
  EXPECT_DOUBLE_EQ(hits[1].score, (0.5 * 2.0 * w + 0.5 * 1.0 * w) * 1.0);
  EXPECT_EQ(hits[2].id, "c");
  EXPECT_DOUBLE_EQ(hits[2].score, 0.25 * 3.0 * w * 0.5);
  EXPECT_EQ((*d)->Count(), 4u);
  EXPECT_DOUBLE_EQ((*d)->Weight(), 2 * idf * idf);
  EXPECT_TRUE((*d)->Close().ok());
  EXPECT_EQ(reader_.log().closed, 2);
}

TEST_F(DisjunctionTest, RepeatedWordAndSingleChild) {
  reader_.Add("f", "x", {{"a", 4, 0.5}});
  double idf = Idf(4, 1);
  double field_weight = 0.5 * 2.0 * idf;

  auto twice = NewDisjunctionSearcher(reader_, Terms({"x", "x"}), 1, {});
  ASSERT_TRUE(twice.ok());
  double query_weight = idf / std::sqrt(2 * idf * idf);
  std::vector<Hit> hits = Drain(**twice);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_DOUBLE_EQ(hits[0].score, (2 * field_weight * query_weight) * 2 / 2);

  auto once = NewDisjunctionSearcher(reader_, Terms({"x"}), 1, {});
  ASSERT_TRUE(once.ok());
  hits = Drain(**once);
  ASSERT_EQ(hits.size(), 1u);
  // The query weight idf / √(idf²) is 1 up to rounding.
  EXPECT_NEAR(hits[0].score, field_weight, 1e-15);
}

TEST_F(DisjunctionTest, MinAboveMatchingChildrenFilters) {
  reader_.Add("f", "x", {{"a"}, {"b"}});
  reader_.Add("f", "y", {{"b"}});
  auto two = NewDisjunctionSearcher(reader_, Terms({"x", "y"}), 2, {});
  std::vector<Hit> hits = Drain(**two);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, "b");
  auto three = NewDisjunctionSearcher(reader_, Terms({"x", "y"}), 3.9, {});
  EXPECT_EQ((*three)->Min(), 3);
  EXPECT_TRUE(Drain(**three).empty());
}

TEST_F(DisjunctionTest, HeapTakesOverAboveTheOptionsChildren) {
  struct Case {
    int takeover;  // -1: the default options
    size_t children;
    bool heap;
  };
  const Case cases[] = {{-1, 1, false}, {-1, 10, false}, {-1, 11, true},
                        {-1, 30, true}, {3, 3, false},   {3, 4, true},
                        {0, 1, true},   {100, 30, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.takeover << " " << c.children);
    SearcherOptions options;
    if (c.takeover >= 0) options.DisjunctionHeapTakeover = c.takeover;
    auto d = NewDisjunctionSearcher(
        reader_, Terms(std::vector<std::string>(c.children, "x")), 1, options);
    ASSERT_TRUE(d.ok());
    bool heap = dynamic_cast<DisjunctionHeapSearcher*>(d->get()) != nullptr;
    bool slice = dynamic_cast<DisjunctionSliceSearcher*>(d->get()) != nullptr;
    EXPECT_EQ(heap, c.heap);
    EXPECT_EQ(slice, !c.heap);
    EXPECT_EQ((*d)->DocumentMatchPoolSize(), 2 * c.children);
  }
}

// Random postings over random numbers of children: both variants and a
// model (every document matched by at least `min` children, in id order,
// scored by the formula) agree, through a random mix of Next and forward
// Advance calls, and neither needs more records than it announced. With
// explanations asked for, the list variant gives the same scores to the
// last bit.
TEST_F(DisjunctionTest, SliceAndHeapAgreeWithAModel) {
  std::mt19937 rng(20261231);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    const int n_docs = 1 + rng() % 40;
    const int n_children = 1 + rng() % 16;
    const int min = rng() % 4;
    FakeIndexReader reader(n_docs);
    std::map<std::string, std::vector<double>> child_scores;  // id -> scores
    std::vector<std::string> terms;
    std::vector<double> idfs;
    for (int c = 0; c < n_children; ++c) {
      std::string term = "t" + std::to_string(rng() % 20);
      terms.push_back(term);
    }
    std::map<std::string, std::vector<FakePosting>> postings;
    for (const std::string& t :
         std::set<std::string>(terms.begin(), terms.end())) {
      for (int doc = 0; doc < n_docs; ++doc) {
        if (rng() % 3 != 0) continue;
        char id[16];
        snprintf(id, sizeof id, "d%02d", doc);
        postings[t].push_back(
            {id, 1 + rng() % 80, 1.0 / std::sqrt(1.0 + rng() % 9)});
      }
      reader.Add("f", t, postings[t]);
    }
    double sum_w = 0;
    for (const std::string& t : terms) {
      double idf = Idf(n_docs, postings[t].size());
      idfs.push_back(idf);
      sum_w += idf * idf;
    }
    double qnorm = 1 / std::sqrt(sum_w);
    for (size_t c = 0; c < terms.size(); ++c) {
      for (const FakePosting& p : postings[terms[c]]) {
        child_scores[p.id].push_back(p.norm * std::sqrt(double(p.freq)) *
                                     idfs[c] * idfs[c] * qnorm);
      }
    }
    std::vector<Hit> model;
    for (const auto& [id, scores] : child_scores) {
      if (int(scores.size()) < std::max(min, 1)) continue;
      double sum = 0;
      for (double s : scores) sum += s;
      model.push_back({id, sum * scores.size() / n_children});
    }

    // With `explain` every hit record carries an explanation tree, built
    // from the children's records; the scores must not change.
    auto build = [&](bool heap, bool explain = false) -> SearcherPtr {
      SearcherOptions options;
      options.Explain = explain;
      std::vector<SearcherPtr> children;
      for (const std::string& t : terms) {
        children.push_back(
            NewTermSearcher(reader, t, "f", 1.0, options).value());
      }
      if (heap) {
        return std::make_unique<DisjunctionHeapSearcher>(
            reader, std::move(children), min, options);
      }
      return std::make_unique<DisjunctionSliceSearcher>(
          reader, std::move(children), min, options);
    };
    SearcherPtr slice = build(false), heap = build(true),
                general = build(false, true);
    DocumentMatchPool slice_pool(slice->DocumentMatchPoolSize(), 1);
    DocumentMatchPool heap_pool(heap->DocumentMatchPoolSize(), 1);
    DocumentMatchPool general_pool(general->DocumentMatchPoolSize(), 1);
    int extra = 0;
    auto counting = [&extra](DocumentMatchPool&) {
      ++extra;
      return std::make_unique<DocumentMatch>();
    };
    slice_pool.TooSmall = counting;
    heap_pool.TooSmall = counting;
    general_pool.TooSmall = counting;
    SearchContext slice_ctx{&slice_pool, nullptr, &reader};
    SearchContext heap_ctx{&heap_pool, nullptr, &reader};
    SearchContext general_ctx{&general_pool, nullptr, &reader};

    size_t pos = 0;  // next unconsumed model hit
    std::string last;
    for (int step = 0; step < 60; ++step) {
      bool advance = rng() % 3 == 0;
      std::string target;
      size_t want = pos;
      if (advance) {
        char id[16];
        snprintf(id, sizeof id, "d%02d", int(rng() % (n_docs + 2)));
        target = id;
        if (target <= last) target = last + "\x01";  // forward only
        while (want < model.size() && model[want].id < target) ++want;
      }
      auto s = advance
                   ? slice->Advance(slice_ctx, index::IndexInternalID(target))
                   : slice->Next(slice_ctx);
      auto h = advance ? heap->Advance(heap_ctx, index::IndexInternalID(target))
                       : heap->Next(heap_ctx);
      auto g = advance ? general->Advance(general_ctx,
                                          index::IndexInternalID(target))
                       : general->Next(general_ctx);
      ASSERT_TRUE(s.ok());
      ASSERT_TRUE(h.ok());
      ASSERT_TRUE(g.ok());
      if (want >= model.size()) {
        ASSERT_EQ(*s, nullptr);
        ASSERT_EQ(*h, nullptr);
        ASSERT_EQ(*g, nullptr);
        break;
      }
      ASSERT_NE(*s, nullptr);
      ASSERT_NE(*h, nullptr);
      ASSERT_NE(*g, nullptr);
      EXPECT_EQ((*s)->IndexInternalID.view(), model[want].id);
      EXPECT_EQ((*h)->IndexInternalID.view(), model[want].id);
      EXPECT_EQ((*g)->IndexInternalID.view(), model[want].id);
      EXPECT_EQ((*s)->Score, (*g)->Score);  // bit for bit
      EXPECT_EQ((*s)->Expl, nullptr);
      EXPECT_NE((*g)->Expl, nullptr);
      EXPECT_NEAR((*s)->Score, model[want].score, 1e-12 * model[want].score);
      EXPECT_NEAR((*h)->Score, model[want].score, 1e-12 * model[want].score);
      last = model[want].id;
      pos = want + 1;
      slice_pool.Put(*s);
      heap_pool.Put(*h);
      general_pool.Put(*g);
    }
    EXPECT_EQ(extra, 0);
    EXPECT_TRUE(slice->Close().ok());
    EXPECT_TRUE(heap->Close().ok());
    EXPECT_TRUE(general->Close().ok());
  }
}

// Forwards Next and Advance (and everything else but the cursor) to a
// searcher it owns, so that a parent walks it through the default cursor
// built on Next and Advance.
class NextOnly final : public Searcher {
 public:
  explicit NextOnly(SearcherPtr inner) : inner_(std::move(inner)) {}
  errors::Result<DocumentMatch*> Advance(
      SearchContext& ctx, const index::IndexInternalID& id) override {
    return inner_->Advance(ctx, id);
  }
  errors::Status Close() override { return inner_->Close(); }
  uint64_t Count() const override { return inner_->Count(); }
  size_t DocumentMatchPoolSize() const override {
    return inner_->DocumentMatchPoolSize();
  }
  int Min() const override { return inner_->Min(); }
  errors::Result<DocumentMatch*> Next(SearchContext& ctx) override {
    return inner_->Next(ctx);
  }
  void SetQueryNorm(double norm) override { inner_->SetQueryNorm(norm); }
  size_t Size() const override { return inner_->Size(); }
  double Weight() const override { return inner_->Weight(); }

 private:
  SearcherPtr inner_;
};

// A disjunction's children reached through the default cursor, and a
// disjunction nested as a child (walked through its own cursor), give the
// same matches, scores to the last bit and explanations' presence, as the
// same children walked through Next: for both variants, with and without
// explanations, through a random mix of Next, Advance and NextAboveFloor,
// and within the records announced. A third copy is driven through its own
// cursor, whose scores are those of the records it hands out.
TEST_F(DisjunctionTest, CursorsAgreeWithNext) {
  std::mt19937 rng(777);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    const int n_docs = 1 + rng() % 40;
    const int n_terms = 2 + rng() % 5;
    const int min = rng() % 3;
    const bool explain = rng() % 2 == 0;
    const bool heap = rng() % 2 == 0;
    SCOPED_TRACE(heap ? "heap" : "slice");
    FakeIndexReader reader(n_docs);
    std::vector<std::string> terms;
    for (int t = 0; t < n_terms; ++t) {
      terms.push_back("t" + std::to_string(t));
      std::vector<FakePosting> postings;
      for (int doc = 0; doc < n_docs; ++doc) {
        if (rng() % 2 != 0) continue;
        char id[16];
        snprintf(id, sizeof id, "d%02d", doc);
        postings.push_back({id, 1 + rng() % 9, 1.0 / (1 + rng() % 4)});
      }
      reader.Add("f", terms.back(), postings);
    }
    SearcherOptions options;
    options.Explain = explain;
    options.DisjunctionHeapTakeover = heap ? 0 : 100;
    // `wrap` says how a child is reached: 0 directly, 1 through NextOnly.
    // The first two terms form an inner disjunction.
    auto build = [&](int wrap) -> SearcherPtr {
      auto child = [&](SearcherPtr s) -> SearcherPtr {
        if (wrap == 1) return std::make_unique<NextOnly>(std::move(s));
        return s;
      };
      std::vector<SearcherPtr> inner;
      for (int t = 0; t < 2; ++t) {
        inner.push_back(child(
            NewTermSearcher(reader, terms[t], "f", 1.0, options).value()));
      }
      std::vector<SearcherPtr> outer;
      outer.push_back(
          child(NewDisjunctionSearcher(reader, std::move(inner), 1, options)
                    .value()));
      for (int t = 2; t < n_terms; ++t) {
        outer.push_back(child(
            NewTermSearcher(reader, terms[t], "f", 1.0, options).value()));
      }
      return NewDisjunctionSearcher(reader, std::move(outer), min, options)
          .value();
    };
    SearcherPtr direct = build(0), wrapped = build(1), cursor = build(0);
    DocumentMatchPool direct_pool(direct->DocumentMatchPoolSize(), 1);
    DocumentMatchPool wrapped_pool(wrapped->DocumentMatchPoolSize(), 1);
    DocumentMatchPool cursor_pool(cursor->DocumentMatchPoolSize(), 1);
    int extra = 0;
    auto counting = [&extra](DocumentMatchPool&) {
      ++extra;
      return std::make_unique<DocumentMatch>();
    };
    direct_pool.TooSmall = counting;
    wrapped_pool.TooSmall = counting;
    cursor_pool.TooSmall = counting;
    SearchContext direct_ctx{&direct_pool, nullptr, &reader};
    SearchContext wrapped_ctx{&wrapped_pool, nullptr, &reader};
    SearchContext cursor_ctx{&cursor_pool, nullptr, &reader};
    std::string last;
    for (int step = 0; step < 60; ++step) {
      const int op = rng() % 3;
      std::string target;
      if (op == 1) {
        char id[16];
        snprintf(id, sizeof id, "d%02d", int(rng() % (n_docs + 2)));
        target = id;
        if (target <= last) target = last + "\x01";  // forward only
      }
      const double floor = 0.1 * (rng() % 20);
      const uint64_t max_skip = rng() % 4;
      uint64_t direct_skipped = 0, wrapped_skipped = 0;
      auto run = [&](Searcher& s, SearchContext& ctx, uint64_t* skipped) {
        if (op == 1) return s.Advance(ctx, index::IndexInternalID(target));
        if (op == 2) return s.NextAboveFloor(ctx, floor, max_skip, skipped);
        return s.Next(ctx);
      };
      auto d = run(*direct, direct_ctx, &direct_skipped);
      auto w = run(*wrapped, wrapped_ctx, &wrapped_skipped);
      // NextAboveFloor modelled on the cursor.
      auto c = op == 1 ? cursor->AdvanceCursor(cursor_ctx,
                                               index::IndexInternalID(target))
                       : cursor->NextCursor(cursor_ctx);
      uint64_t cursor_skipped = 0;
      while (op == 2 && c.ok() && *c != nullptr && cursor_skipped < max_skip &&
             !((*c)->Score > floor)) {
        ++cursor_skipped;
        c = cursor->NextCursor(cursor_ctx);
      }
      ASSERT_TRUE(d.ok());
      ASSERT_TRUE(w.ok());
      ASSERT_TRUE(c.ok());
      EXPECT_EQ(direct_skipped, wrapped_skipped);
      EXPECT_EQ(direct_skipped, cursor_skipped);
      ASSERT_EQ(*d == nullptr, *w == nullptr);
      ASSERT_EQ(*d == nullptr, *c == nullptr);
      if (*d == nullptr) break;
      const double cursor_score = (*c)->Score;
      DocumentMatch* taken = cursor->TakeMatch(cursor_ctx);
      EXPECT_EQ(taken->IndexInternalID.view(), (*d)->IndexInternalID.view());
      EXPECT_EQ(taken->Score, cursor_score);  // bit for bit
      EXPECT_EQ(taken->Score, (*d)->Score);
      cursor_pool.Put(taken);
      EXPECT_EQ((*d)->IndexInternalID.view(), (*w)->IndexInternalID.view());
      EXPECT_EQ((*d)->Score, (*w)->Score);  // bit for bit
      EXPECT_EQ((*d)->Expl != nullptr, explain);
      EXPECT_EQ((*w)->Expl != nullptr, explain);
      last = std::string((*d)->IndexInternalID.view());
      direct_pool.Put(*d);
      wrapped_pool.Put(*w);
    }
    EXPECT_EQ(extra, 0);
    EXPECT_TRUE(direct->Close().ok());
    EXPECT_TRUE(wrapped->Close().ok());
    EXPECT_TRUE(cursor->Close().ok());
  }
}

// Ids of every length from 1 to 20 bytes over an alphabet with 0x00 and
// 0xFF, many of them prefixes of others: the merge hands out the union in
// bytewise order (a proper prefix first), one match per distinct id, as
// the heap variant does.
TEST_F(DisjunctionTest, MergeOrdersIdsOfAnyLengthBytewise) {
  std::mt19937 rng(99);
  const char alphabet[] = {'\x00', '\x01', 'a', '\x7f', '\x80', '\xff'};
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    FakeIndexReader reader(100);
    const int n_children = 2 + rng() % 3;
    std::map<std::string, int> holders;  // id -> children holding it
    std::vector<std::string> terms;
    for (int c = 0; c < n_children; ++c) {
      std::set<std::string> ids;
      for (int k = 0; k < 30; ++k) {
        std::string id;
        // Long shared prefixes: ids of 15, 16 and more bytes that differ
        // only late, or only in length.
        const size_t len = 1 + rng() % 20;
        for (size_t i = 0; i < len; ++i) {
          id += i < 14 && rng() % 4 != 0 ? 'a' : alphabet[rng() % 6];
        }
        ids.insert(id);
      }
      std::vector<FakePosting> postings;
      for (const std::string& id : ids) {
        postings.push_back({id, 1, 1.0});
        ++holders[id];
      }
      terms.push_back("t" + std::to_string(c));
      reader.Add("f", terms.back(), postings);
    }
    for (bool heap : {false, true}) {
      SCOPED_TRACE(heap ? "heap" : "slice");
      std::vector<SearcherPtr> children;
      for (const std::string& t : terms) {
        children.push_back(NewTermSearcher(reader, t, "f", 1.0, {}).value());
      }
      SearcherPtr d;
      if (heap) {
        d = std::make_unique<DisjunctionHeapSearcher>(
            reader, std::move(children), 1, SearcherOptions{});
      } else {
        d = std::make_unique<DisjunctionSliceSearcher>(
            reader, std::move(children), 1, SearcherOptions{});
      }
      DocumentMatchPool pool(d->DocumentMatchPoolSize(), 1);
      std::vector<Hit> got = Drain(*d, pool);
      ASSERT_EQ(got.size(), holders.size());
      auto want = holders.begin();
      for (size_t i = 0; i < got.size(); ++i, ++want) {
        ASSERT_EQ(got[i].id, want->first) << i;
      }
      EXPECT_TRUE(d->Close().ok());
    }
  }
}

// Passing over matches below a floor: over random postings, random floors
// (some NaN) and random budgets, NextAboveFloor hands out exactly what
// filtering Next's stream gives (each call passes over at most `max_skip`
// matches not above the floor, then returns the next match, whatever its
// score), with the same scores to the last bit, and counts what it passed
// over; with explanations too, and for both variants.
TEST_F(DisjunctionTest, NextAboveFloorFiltersNextsStream) {
  std::mt19937 rng(4242);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    const int n_docs = 1 + rng() % 60;
    const int n_children = 1 + rng() % 6;
    const int min = rng() % 3;
    FakeIndexReader reader(n_docs);
    std::vector<std::string> terms;
    for (int c = 0; c < n_children; ++c) {
      std::string term = "t" + std::to_string(c);
      terms.push_back(term);
      std::vector<FakePosting> postings;
      for (int doc = 0; doc < n_docs; ++doc) {
        if (rng() % 2 != 0) continue;
        char id[16];
        snprintf(id, sizeof id, "d%02d", doc);
        postings.push_back({id, 1 + rng() % 9, 1.0 / (1 + rng() % 4)});
      }
      reader.Add("f", term, postings);
    }
    auto build = [&](bool explain, bool heap) -> SearcherPtr {
      SearcherOptions options;
      options.Explain = explain;
      std::vector<SearcherPtr> children;
      for (const std::string& t : terms) {
        children.push_back(
            NewTermSearcher(reader, t, "f", 1.0, options).value());
      }
      if (heap) {
        return std::make_unique<DisjunctionHeapSearcher>(
            reader, std::move(children), min, options);
      }
      return std::make_unique<DisjunctionSliceSearcher>(
          reader, std::move(children), min, options);
    };
    for (int variant = 0; variant < 4; ++variant) {
      const bool explain = variant & 1, heap = variant & 2;
      SCOPED_TRACE(::testing::Message() << (heap ? "heap" : "slice")
                                        << (explain ? " explained" : ""));
      // The variants add the children's scores in different orders: each
      // is held to its own Next.
      auto reference = build(false, heap);
      std::vector<Hit> all = Drain(*reference);
      ASSERT_TRUE(reference->Close().ok());
      auto s = build(explain, heap);
      DocumentMatchPool pool(s->DocumentMatchPoolSize(), 1);
      int extra = 0;
      pool.TooSmall = [&extra](DocumentMatchPool&) {
        ++extra;
        return std::make_unique<DocumentMatch>();
      };
      SearchContext ctx{&pool, nullptr, &reader};
      size_t pos = 0;  // next unconsumed match of `all`
      while (true) {
        double floor = all.empty() ? 0.5 : all[rng() % all.size()].score;
        if (rng() % 8 == 0) floor = std::nan("");
        const uint64_t max_skip = rng() % 5;
        size_t want = pos;
        uint64_t n = 0;
        while (want < all.size() && n < max_skip &&
               !(all[want].score > floor)) {
          ++want;
          ++n;
        }
        uint64_t skipped = 0;
        auto d = s->NextAboveFloor(ctx, floor, max_skip, &skipped);
        ASSERT_TRUE(d.ok());
        EXPECT_EQ(skipped, want - pos);
        if (want >= all.size()) {
          EXPECT_EQ(*d, nullptr);
          break;
        }
        ASSERT_NE(*d, nullptr);
        EXPECT_EQ((*d)->IndexInternalID.view(), all[want].id);
        EXPECT_EQ((*d)->Score, all[want].score);  // bit for bit
        EXPECT_EQ((*d)->Expl != nullptr, explain);
        pool.Put(*d);
        pos = want + 1;
      }
      EXPECT_EQ(extra, 0);
      EXPECT_TRUE(s->Close().ok());
    }
  }
}

// A child failing while matches are being passed over: the failure is
// returned, and the matches passed over before it are still counted.
TEST_F(DisjunctionTest, NextAboveFloorCountsWhatItPassedBeforeAFailure) {
  reader_.Add("f", "x", {{"a"}, {"b"}, {"c"}, {"d"}});
  reader_.FailReadingAt("f", "x", 2);  // moving on from "b" fails
  auto d = NewDisjunctionSearcher(reader_, Terms({"x"}), 1, {});
  ASSERT_TRUE(d.ok());
  DocumentMatchPool pool(4, 1);
  SearchContext ctx{&pool, nullptr, &reader_};
  uint64_t skipped = 0;
  auto m = (*d)->NextAboveFloor(ctx, 1e300, 10, &skipped);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.status().message(), "fake postings are unreadable");
  EXPECT_EQ(skipped, 2u);  // "a" and "b"
  EXPECT_EQ(pool.available(), 4u);
}

TEST_F(DisjunctionTest, ChildFailureIsReturned) {
  reader_.Add("f", "x", {{"a"}, {"b"}, {"c"}});
  reader_.Add("f", "y", {{"b"}});
  reader_.FailReadingAt("f", "x", 2);
  for (bool heap : {false, true}) {
    SCOPED_TRACE(heap ? "heap" : "slice");
    SearcherOptions options;
    options.DisjunctionHeapTakeover = heap ? 0 : 10;
    auto d = NewDisjunctionSearcher(reader_, Terms({"x", "y"}), 1, options);
    ASSERT_TRUE(d.ok());
    DocumentMatchPool pool(8, 1);
    SearchContext ctx{&pool, nullptr, &reader_};
    auto first = (*d)->Next(ctx);
    ASSERT_TRUE(first.ok());  // "a"; x moves on to "b"
    ASSERT_NE(*first, nullptr);
    auto second = (*d)->Next(ctx);  // "b"; x fails moving on to "c"
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.status().message(), "fake postings are unreadable");
  }
}

TEST_F(DisjunctionTest, CloseClosesEveryChildAndReturnsTheFirstFailure) {
  reader_.FailClosing(errors::New("child close failed"));
  auto d = NewDisjunctionSearcher(reader_, Terms({"x", "y", "z"}), 1, {});
  EXPECT_EQ((*d)->Close().message(), "child close failed");
  EXPECT_EQ(reader_.log().closed, 3);
}

TEST_F(DisjunctionTest, ClauseLimit) {
  SearcherOptions limited;
  limited.DisjunctionMaxClauseCount = 2;
  auto over =
      NewDisjunctionSearcher(reader_, Terms({"x", "y", "z"}), 1, limited);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.status().message(),
            "TooManyClauses[3 > maxClauseCount, which is set to 2]");
  EXPECT_EQ(reader_.log().closed, 3);  // the children were not leaked
  EXPECT_TRUE(
      NewDisjunctionSearcher(reader_, Terms({"x", "y"}), 1, limited).ok());
  EXPECT_TRUE(
      newDisjunctionSearcher(reader_, Terms({"x", "y", "z"}), 1, limited, false)
          .ok());
  // The default options set no limit.
  EXPECT_TRUE(NewDisjunctionSearcher(
                  reader_, Terms(std::vector<std::string>(50, "x")), 1, {})
                  .ok());
}

// A child that takes part in optimisations, for the composition logic.
class OptimizableStub final : public Searcher, public Optimizable {
 public:
  OptimizableStub(bool accept, int* closed)
      : accept_(accept), closed_(closed) {}
  errors::Result<DocumentMatch*> Advance(
      SearchContext&, const index::IndexInternalID&) override {
    return static_cast<DocumentMatch*>(nullptr);
  }
  errors::Status Close() override {
    ++*closed_;
    return errors::Status();
  }
  uint64_t Count() const override { return 0; }
  size_t DocumentMatchPoolSize() const override { return 1; }
  int Min() const override { return 0; }
  errors::Result<DocumentMatch*> Next(SearchContext&) override {
    return static_cast<DocumentMatch*>(nullptr);
  }
  void SetQueryNorm(double) override {}
  size_t Size() const override { return 0; }
  double Weight() const override { return 1; }

  errors::Result<std::unique_ptr<OptimizableContext>> Optimize(
      std::string_view kind,
      std::unique_ptr<OptimizableContext> octx) override {
    if (!accept_ || kind != kDisjunctionUnadorned) {
      return std::unique_ptr<OptimizableContext>();
    }
    if (octx == nullptr) octx = std::make_unique<Merged>();
    return octx;
  }

 private:
  // Finishes into the postings of one fixed document.
  class Merged final : public OptimizableContext {
   public:
    errors::Result<std::unique_ptr<index::TermFieldReader>> Finish() override {
      return std::unique_ptr<index::TermFieldReader>(
          std::make_unique<testing::FakeTermFieldReader>(
              testing::FakeTermFieldReader::Sorted({{"m"}}),
              std::make_shared<testing::FakeIndexLog>(), std::nullopt,
              errors::Status()));
    }
  };

  bool accept_;
  int* closed_;
};

TEST_F(DisjunctionTest, UnadornedOptimisation) {
  SearcherOptions no_score;
  no_score.Score = "none";

  // Term searchers over this index's readers never take part: the attempt
  // gives nothing and an ordinary disjunction is built.
  auto plain =
      NewDisjunctionSearcher(reader_, Terms({"x", "y"}, no_score), 1, no_score);
  ASSERT_TRUE(plain.ok());
  EXPECT_NE(dynamic_cast<DisjunctionSliceSearcher*>(plain->get()), nullptr);

  struct Case {
    const char* name;
    std::vector<bool> accept;
    SearcherOptions options;
    bool optimised;
  };
  SearcherOptions scoring;
  const std::vector<Case> cases = {
      {"all accept", {true, true}, no_score, true},
      {"one refuses", {true, false}, no_score, false},
      {"a single child is never optimised", {true}, no_score, false},
      {"scoring on", {true, true}, scoring, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int closed = 0;
    std::vector<SearcherPtr> children;
    for (bool a : c.accept) {
      children.push_back(std::make_unique<OptimizableStub>(a, &closed));
    }
    auto d = NewDisjunctionSearcher(reader_, std::move(children), 1, c.options);
    ASSERT_TRUE(d.ok());
    auto* term = dynamic_cast<TermSearcher*>(d->get());
    EXPECT_EQ(term != nullptr, c.optimised);
    if (term != nullptr) {
      EXPECT_EQ(closed, 2);  // replaced children are closed
      std::vector<Hit> hits = Drain(*term);
      ASSERT_EQ(hits.size(), 1u);
      EXPECT_EQ(hits[0].id, "m");
    }
  }
}

}  // namespace
}  // namespace trovix::search::searcher
