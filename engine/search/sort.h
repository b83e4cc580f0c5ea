// Sort clauses and sort orders: what decides the ranking of hits.
//
// A SortOrder is a list of clauses, the first the most significant. The only
// clause kind this engine needs is SortScore; SearchSort leaves room for
// others. Compare() takes the per-clause "is score" and "descending" flags
// precomputed (CacheIsScore, CacheDescending) so that ranking a hit asks no
// clause anything.
//
// Values of these types are plain data: one thread at a time, copies are
// deep.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace trovix::search {

struct DocumentMatch;

// One sort clause.
class SearchSort {
 public:
  virtual ~SearchSort() = default;

  virtual std::unique_ptr<SearchSort> Copy() const = 0;
  virtual bool Descending() const = 0;
  virtual bool RequiresDocID() const = 0;
  virtual std::vector<std::string> RequiresFields() const = 0;
  virtual bool RequiresScoring() const = 0;
  virtual void Reverse() = 0;
  // Sees one indexed term of a hit's field (for clauses sorting by field).
  virtual void UpdateVisitor(std::string_view field, std::string_view term) = 0;
  // The clause's sort value of `hit`.
  virtual std::string Value(const DocumentMatch& hit) const = 0;
};

// Sorts by score; descending when `Desc`.
class SortScore final : public SearchSort {
 public:
  explicit SortScore(bool desc = false) : Desc(desc) {}

  std::unique_ptr<SearchSort> Copy() const override;
  bool Descending() const override { return Desc; }
  bool RequiresDocID() const override { return false; }
  std::vector<std::string> RequiresFields() const override { return {}; }
  bool RequiresScoring() const override { return true; }
  void Reverse() override { Desc = !Desc; }
  void UpdateVisitor(std::string_view, std::string_view) override {}
  // Always "_score".
  std::string Value(const DocumentMatch& hit) const override;

  // The JSON text of the clause: "\"-_score\"" when descending, "\"_score\""
  // otherwise.
  std::string ToJSON() const;

  bool Desc;
};

// An ordered list of clauses; copies are deep.
class SortOrder {
 public:
  SortOrder() = default;
  SortOrder(std::vector<std::unique_ptr<SearchSort>> clauses)
      : clauses_(std::move(clauses)) {}
  SortOrder(const SortOrder& other) { *this = other; }
  SortOrder& operator=(const SortOrder& other);
  SortOrder(SortOrder&&) = default;
  SortOrder& operator=(SortOrder&&) = default;

  // The order of the engine's default ranking: [SortScore{Desc: true}].
  static SortOrder ByScoreDescending();

  void Add(std::unique_ptr<SearchSort> clause) {
    clauses_.push_back(std::move(clause));
  }
  size_t size() const { return clauses_.size(); }
  bool empty() const { return clauses_.empty(); }
  const SearchSort& operator[](size_t i) const { return *clauses_[i]; }
  SearchSort& operator[](size_t i) { return *clauses_[i]; }

  // Appends each clause's Value(hit) to hit.Sort, in clause order.
  void Value(DocumentMatch& hit) const;

  // -1 when i ranks before j, 1 when after, 0 when they are the same hit
  // position. Clauses flagged in `cached_scoring` compare scores (a NaN
  // compares equal to anything), the others compare i.Sort[x] and j.Sort[x]
  // bytewise; `cached_desc` flips a clause. Ties fall to HitNumber, smaller
  // first.
  // Requires: both flag lists and both hits' Sort lists (for non-score
  // clauses) have one entry per clause.
  int Compare(const std::vector<bool>& cached_scoring,
              const std::vector<bool>& cached_desc, const DocumentMatch& i,
              const DocumentMatch& j) const;

  std::vector<bool> CacheIsScore() const;
  std::vector<bool> CacheDescending() const;
  bool RequiresScore() const;
  bool RequiresDocID() const;
  std::vector<std::string> RequiredFields() const;
  void Reverse();
  SortOrder Copy() const { return *this; }
  void UpdateVisitor(std::string_view field, std::string_view term);

 private:
  std::vector<std::unique_ptr<SearchSort>> clauses_;
};

}  // namespace trovix::search
