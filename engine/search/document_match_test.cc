/*
 * Checks the life of a hit record: taken from the pool, filled, completed, reset and taken again.
 * The pool tests compare pointers to prove that records are recycled, and the record tests compare
 * buffer addresses and capacities to prove that Reset keeps storage. The rest pins down how
 * gathered locations are grouped, ordered, deduplicated and merged.
 */
#include "engine/search/document_match.h"

#include <gtest/gtest.h>

#include "engine/search/document_match_pool.h"

namespace trovix::search {
namespace {

TEST(DocumentMatchPoolTest, HandsOutPreparedRecordsLastInFirstOut) {
  DocumentMatchPool pool(3, 1);
  DocumentMatch* a = pool.Get();
  DocumentMatch* b = pool.Get();
  DocumentMatch* c = pool.Get();
  EXPECT_EQ(pool.available(), 0u);
  EXPECT_NE(a, b);
  EXPECT_NE(b, c);

  // Returning b, neither the first nor the last taken, shows that the next Get follows the order
  // of Put and not the order in which the records were made.
  pool.Put(b);
  pool.Put(nullptr);  // ignored
  EXPECT_EQ(pool.available(), 1u);
  EXPECT_EQ(pool.Get(), b);
  pool.Put(a);
  pool.Put(c);
  EXPECT_EQ(pool.Get(), c);
  EXPECT_EQ(pool.Get(), a);
}

TEST(DocumentMatchPoolTest,
     EmptyPoolFallsBackToTooSmallAndKeepsWhatItGetsBack) {
  // With no records up front, the very first Get has to go through TooSmall.
  DocumentMatchPool pool(0, 1);
  int made = 0;
  pool.TooSmall = [&made](DocumentMatchPool&) {
    ++made;
    return std::make_unique<DocumentMatch>();
  };
  DocumentMatch* d = pool.Get();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(d->Score, 0);
  EXPECT_TRUE(d->IndexInternalID.empty());
  EXPECT_EQ(pool.available(), 0u);  // not added until Put

  // A non-zero score makes the reset visible when the same record comes out again.
  d->Score = 3;
  pool.Put(d);
  EXPECT_EQ(pool.available(), 1u);
  EXPECT_EQ(pool.Get(), d);
  // Still one call: the second Get was served by the record put back.
  EXPECT_EQ(made, 1);
  EXPECT_EQ(d->Score, 0);  // came back reset
}

TEST(DocumentMatchTest, ResetClearsValuesAndKeepsBuffers) {
  DocumentMatch d;
  d.Index = "idx";
  d.ID = "external";
  d.IndexInternalID.Assign("a-rather-long-internal-identifier");
  d.Score = 1.5;
  d.Expl = NewExplanation(1.5, "x");
  d.HitNumber = 7;
  d.Sort.push_back("_score");
  d.FieldTermLocations.push_back({"f", "t", {1, 0, 3, {}}});
  d.Locations["f"]["t"].push_back({});
  // Address and capacities are taken before Reset, to be compared once the record has been cleared
  // and refilled.
  const char* id_storage = d.IndexInternalID.data();
  size_t sort_capacity = d.Sort.capacity();
  size_t ftl_capacity = d.FieldTermLocations.capacity();

  d.Reset();
  EXPECT_TRUE(d.Index.empty());
  EXPECT_TRUE(d.ID.empty());
  EXPECT_TRUE(d.IndexInternalID.empty());
  EXPECT_EQ(d.Score, 0);
  EXPECT_EQ(d.Expl, nullptr);
  EXPECT_EQ(d.HitNumber, 0u);
  EXPECT_TRUE(d.Sort.empty());
  EXPECT_TRUE(d.FieldTermLocations.empty());
  EXPECT_TRUE(d.Locations.empty());

  // The new id has 30 characters against 33 in the first, so it fits the old buffer, and an
  // unchanged data() shows that nothing was reallocated.
  d.IndexInternalID.Append("another-rather-long-identifier");
  EXPECT_EQ(d.IndexInternalID.data(), id_storage);
  EXPECT_EQ(d.Sort.capacity(), sort_capacity);
  EXPECT_EQ(d.FieldTermLocations.capacity(), ftl_capacity);
}

TEST(DocumentMatchTest, CompleteWithoutLocationsLeavesLocationsAbsent) {
  DocumentMatch d;
  d.Complete();
  EXPECT_TRUE(d.Locations.empty());
}

Location Loc(uint64_t pos, uint64_t start, uint64_t end,
             ArrayPositions ap = {}) {
  return Location{pos, start, end, std::move(ap)};
}

TEST(DocumentMatchTest, CompleteGroupsByFieldAndTermAndDedupes) {
  struct Case {
    const char* name;
    std::vector<FieldTermLocation> in;
    FieldTermLocationMap want;
  };
  // Entries read as field, term and location. In the third case the positions arrive as 4, 2, 4,
  // 2: the first 2 after a 4 raises the dedupe flag, sorting gives 2, 2, 4, 4, and 2, 4 remain. In
  // the array case the result runs {0, 5}, {1}, {1, 0} with positions 3, 9, 1, which shows that
  // Pos decides only between equal array positions. In the last case equal positions trigger the
  // pass, yet the differing offsets keep both entries.
  const std::vector<Case> cases = {
      {"in order, kept as gathered",
       {{"body", "cat", Loc(1, 0, 3)},
        {"body", "dog", Loc(2, 4, 7)},
        {"body", "cat", Loc(5, 20, 23)},
        {"title", "cat", Loc(1, 0, 3)}},
       {{"body",
         {{"cat", {Loc(1, 0, 3), Loc(5, 20, 23)}}, {"dog", {Loc(2, 4, 7)}}}},
        {"title", {{"cat", {Loc(1, 0, 3)}}}}}},
      {"a field seen again after another field",
       {{"a", "x", Loc(1, 0, 1)},
        {"b", "x", Loc(1, 0, 1)},
        {"a", "x", Loc(2, 2, 3)}},
       {{"a", {{"x", {Loc(1, 0, 1), Loc(2, 2, 3)}}}},
        {"b", {{"x", {Loc(1, 0, 1)}}}}}},
      {"repeats and disorder are sorted and deduplicated",
       {{"f", "t", Loc(4, 10, 12)},
        {"f", "t", Loc(2, 5, 7)},
        {"f", "t", Loc(4, 10, 12)},
        {"f", "t", Loc(2, 5, 7)}},
       {{"f", {{"t", {Loc(2, 5, 7), Loc(4, 10, 12)}}}}}},
      {"array positions order first, a shorter prefix first",
       {{"f", "t", Loc(1, 0, 1, {1, 0})},
        {"f", "t", Loc(9, 0, 1, {1})},
        {"f", "t", Loc(3, 0, 1, {0, 5})}},
       {{"f",
         {{"t",
           {Loc(3, 0, 1, {0, 5}), Loc(9, 0, 1, {1}), Loc(1, 0, 1, {1, 0})}}}}}},
      {"same position, different offsets are both kept",
       {{"f", "t", Loc(2, 0, 1)}, {"f", "t", Loc(2, 5, 6)}},
       {{"f", {{"t", {Loc(2, 0, 1), Loc(2, 5, 6)}}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DocumentMatch d;
    d.FieldTermLocations = c.in;
    d.Complete();
    // Map equality ignores the order of fields and terms, while the location lists inside must
    // match in order.
    EXPECT_EQ(d.Locations, c.want);
    EXPECT_TRUE(d.FieldTermLocations.empty());
  }
}

TEST(DocumentMatchTest, MergeFieldTermLocationsAppendsInOrder) {
  DocumentMatch a, b;
  a.FieldTermLocations = {{"f", "x", Loc(1, 0, 1, {2})}};
  b.FieldTermLocations = {{"f", "y", Loc(2, 2, 3)}, {"g", "y", Loc(1, 0, 1)}};
  // An entry already in dest shows that merging appends after existing content instead of
  // replacing it.
  std::vector<FieldTermLocation> dest = {{"f", "w", Loc(0, 0, 0)}};
  std::vector<DocumentMatch*> matches = {&a, &b};
  std::vector<FieldTermLocation> out =
      MergeFieldTermLocations(std::move(dest), matches);
  // One entry from dest, one from a and two from b.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].Term, "w");
  EXPECT_EQ(out[1].Term, "x");
  // The array positions must be copied along with the rest of the location.
  EXPECT_EQ(out[1].Location.ArrayPositions, ArrayPositions{2});
  EXPECT_EQ(out[2].Field, "f");
  EXPECT_EQ(out[3].Field, "g");
  // Copies: the sources are untouched.
  EXPECT_EQ(a.FieldTermLocations.size(), 1u);
}

}  // namespace
}  // namespace trovix::search
