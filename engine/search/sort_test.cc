/*
 * Checks the score clause, comparison over one and several clauses, and deep copying, on hits
 * built by hand. Hit supplies the score, hit number and stored sort values that Compare reads. The
 * table tests take the flag lists from an order once and reuse them for all their cases.
 * ValueClause brings in a clause that is not a score, so both branches of Compare are reached.
 */
#include "engine/search/sort.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "engine/search/document_match.h"

namespace trovix::search {
namespace {

DocumentMatch Hit(double score, uint64_t hit_number,
                  std::vector<std::string> sort = {}) {
  DocumentMatch d;
  d.Score = score;
  d.HitNumber = hit_number;
  d.Sort = std::move(sort);
  return d;
}

TEST(SortScoreTest, Operations) {
  SortScore s(true);
  EXPECT_TRUE(s.Descending());
  EXPECT_TRUE(s.RequiresScoring());
  EXPECT_FALSE(s.RequiresDocID());
  EXPECT_TRUE(s.RequiresFields().empty());
  EXPECT_EQ(s.Value(DocumentMatch()), "_score");
  EXPECT_EQ(s.ToJSON(), "\"-_score\"");
  s.Reverse();
  EXPECT_FALSE(s.Descending());
  EXPECT_EQ(s.ToJSON(), "\"_score\"");
  std::unique_ptr<SearchSort> copy = s.Copy();
  s.Reverse();
  EXPECT_FALSE(copy->Descending());  // a copy, not a view
}

TEST(SortOrderTest, CompareByScoreDescending) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    DocumentMatch i, j;
    int want;
  };
  // These hits leave Sort empty, which a score clause allows because it reads only Score. For -1
  // against -0.5, c is -1 and the descending flag makes it 1. With a NaN on either side c stays 0,
  // so hit numbers 1 and 2 give -1.
  const std::vector<Case> cases = {
      {"higher score first", Hit(2, 5), Hit(1, 1), -1},
      {"lower score after", Hit(1, 1), Hit(2, 5), 1},
      {"tie: earlier hit first", Hit(1, 1), Hit(1, 2), -1},
      {"tie: later hit after", Hit(1, 9), Hit(1, 2), 1},
      {"itself", Hit(1, 3), Hit(1, 3), 0},
      {"NaN falls to hit numbers", Hit(nan, 1), Hit(5, 2), -1},
      {"NaN falls to hit numbers, other side", Hit(5, 4), Hit(nan, 2), 1},
      {"negative scores still ordered", Hit(-1, 1), Hit(-0.5, 2), 1},
  };
  SortOrder order = SortOrder::ByScoreDescending();
  std::vector<bool> scoring = order.CacheIsScore();
  std::vector<bool> desc = order.CacheDescending();
  EXPECT_EQ(scoring, std::vector<bool>{true});
  EXPECT_EQ(desc, std::vector<bool>{true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(order.Compare(scoring, desc, c.i, c.j), c.want);
  }
}

// A clause that sorts by its stored value, for orders of several clauses.
class ValueClause final : public SearchSort {
 public:
  explicit ValueClause(bool desc) : desc_(desc) {}
  std::unique_ptr<SearchSort> Copy() const override {
    return std::make_unique<ValueClause>(desc_);
  }
  bool Descending() const override { return desc_; }
  // True here and false in SortScore, so one clause that needs the ID is enough to make the whole
  // order need it.
  bool RequiresDocID() const override { return true; }
  std::vector<std::string> RequiresFields() const override { return {"f"}; }
  bool RequiresScoring() const override { return false; }
  void Reverse() override { desc_ = !desc_; }
  void UpdateVisitor(std::string_view, std::string_view) override {}
  // Returning the ID gives a value that differs from hit to hit, unlike the constant of SortScore.
  std::string Value(const DocumentMatch& hit) const override { return hit.ID; }

 private:
  bool desc_;
};

TEST(SortOrderTest, CompareWalksClausesInOrder) {
  SortOrder order;
  // Clause 0 ascends on Sort[0] and clause 1 descends on the score. The second string in the hits
  // below only fills the place of clause 1, and Compare does not read it.
  order.Add(std::make_unique<ValueClause>(false));
  order.Add(std::make_unique<SortScore>(true));
  EXPECT_TRUE(order.RequiresDocID());
  EXPECT_TRUE(order.RequiresScore());
  EXPECT_EQ(order.RequiredFields(), std::vector<std::string>{"f"});
  std::vector<bool> scoring = order.CacheIsScore();
  std::vector<bool> desc = order.CacheDescending();

  struct Case {
    const char* name;
    DocumentMatch i, j;
    int want;
  };
  // In the byte case 0xff counts as 255 against 97 for "a", so i ranks after j. Where the score
  // decides, 2 beats 1 although hit number 2 alone would have put i second.
  const std::vector<Case> cases = {
      {"first clause bytewise", Hit(1, 1, {"b", ""}), Hit(9, 2, {"a", ""}), 1},
      {"bytes compare unsigned", Hit(1, 1, {"\xff", ""}), Hit(1, 2, {"a", ""}),
       1},
      {"first equal, score decides", Hit(2, 2, {"a", ""}), Hit(1, 1, {"a", ""}),
       -1},
      {"all equal, hit number decides", Hit(1, 2, {"a", ""}),
       Hit(1, 1, {"a", ""}), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(order.Compare(scoring, desc, c.i, c.j), c.want);
  }

  // Reverse flips every clause; Copy is deep.
  SortOrder copy = order.Copy();
  order.Reverse();
  // The flags were {false, true} before the reversal; the copy was taken then and must still show
  // them.
  EXPECT_EQ(order.CacheDescending(), (std::vector<bool>{true, false}));
  EXPECT_EQ(copy.CacheDescending(), (std::vector<bool>{false, true}));

  DocumentMatch d;
  d.ID = "doc";
  // Reversing changes directions, not values, and d.Sort starts empty, so it ends with one entry
  // per clause.
  copy.Value(d);
  EXPECT_EQ(d.Sort, (std::vector<std::string>{"doc", "_score"}));
}

}  // namespace
}  // namespace trovix::search
