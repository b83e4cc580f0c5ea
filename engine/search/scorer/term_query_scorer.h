// TF-IDF scoring of one term in one document.
//
// score = norm × √freq × idf × queryWeight, with idf = 1 + ln(N ÷ (df + 1))
// and queryWeight = queryNorm × boost × idf once the enclosing searcher has
// set the query norm (until then the factor is left out).
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/index/index.h"
#include "engine/search/document_match.h"
#include "engine/search/explanation.h"
#include "engine/search/search_context.h"

namespace trovix::search::scorer {

// Square roots of 0 … MaxSqrtCache - 1, filled once before main.
inline constexpr int MaxSqrtCache = 64;
extern const std::array<double, MaxSqrtCache> SqrtCache;

// One term query's scorer. Fixed at construction except for the query
// norm. One search, one thread.
class TermQueryScorer {
 public:
  // `doc_total` is the number of documents in the snapshot, `doc_term` the
  // number holding the term in the field. The term's bytes are copied.
  TermQueryScorer(std::string_view query_term, std::string query_field,
                  double query_boost, uint64_t doc_total, uint64_t doc_term,
                  SearcherOptions options);

  // (boost × idf)².
  double Weight() const;
  // Fixes the query weight at qnorm × boost × idf.
  void SetQueryNorm(double qnorm);

  // A record from ctx's pool holding the posting's internal id, its score
  // (unless scoring is off), its explanation (when asked for) and its term
  // locations (when the posting carries vectors).
  DocumentMatch* Score(SearchContext& ctx,
                       const index::TermFieldDoc& term_match);

  // The score Score gives `term_match` when scoring is on, without taking a
  // record or building an explanation: (norm × tf) × idf, then × the query
  // weight unless that is exactly 1. Inline, for callers that walk postings
  // themselves.
  double PostingScore(const index::TermFieldDoc& term_match) const {
    return TermScore(term_match.Freq, term_match.Norm, idf_, query_weight_);
  }
  // The same from the posting's frequency and norm and a scorer's idf and
  // query weight.
  static double TermScore(uint64_t freq, double norm, double idf,
                          double query_weight) {
    double tf = freq < static_cast<uint64_t>(MaxSqrtCache)
                    ? SqrtCache[freq]
                    : std::sqrt(static_cast<double>(freq));
    double score = (norm * tf) * idf;
    // A NaN weight is "different" too, and poisons the score as it should.
    if (query_weight != 1.0) score = query_weight * score;
    return score;
  }

  // Appends one FieldTermLocation per term vector of `term_match` to
  // rv.FieldTermLocations (the term is this scorer's).
  void AppendLocations(DocumentMatch& rv,
                       const index::TermFieldDoc& term_match) const;

  // True when Score sets scores (options.Score is not "none").
  bool include_score() const { return include_score_; }
  const SearcherOptions& options() const { return options_; }

  double idf() const { return idf_; }
  double query_weight() const { return query_weight_; }
  double query_norm() const { return query_norm_; }

  size_t Size() const;

 private:
  // Set at construction.
  const std::string query_term_;
  const std::string query_field_;
  const double query_boost_;
  const uint64_t doc_term_;
  const uint64_t doc_total_;
  const double idf_;
  const SearcherOptions options_;
  const bool include_score_;
  ExplanationPtr idf_explanation_;

  // Set by SetQueryNorm.
  double query_norm_ = 0;
  double query_weight_ = 1.0;
  ExplanationPtr query_weight_explanation_;
};

std::unique_ptr<TermQueryScorer> NewTermQueryScorer(
    std::string_view query_term, std::string query_field, double query_boost,
    uint64_t doc_total, uint64_t doc_term, SearcherOptions options);

}  // namespace trovix::search::scorer
