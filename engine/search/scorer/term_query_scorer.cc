/*
 * Scores postings of one term by TF-IDF. The constructor fixes idf, SetQueryNorm derives the query
 * weight from it, and Score applies both to each posting, filling a record from the context's
 * pool. Without explanations the arithmetic is PostingScore's; with them Score repeats it step by
 * step to name each factor, so the two must change together.
 */
#include "engine/search/scorer/term_query_scorer.h"

#include <cmath>

#include <fmt/format.h>

#include "engine/search/document_match_pool.h"

namespace trovix::search::scorer {

// The index is the frequency itself: entry 9 holds 3.
const std::array<double, MaxSqrtCache> SqrtCache = [] {
  std::array<double, MaxSqrtCache> table{};
  for (int i = 0; i < MaxSqrtCache; ++i) table[i] = std::sqrt(double(i));
  return table;
}();

namespace {

// Adding one keeps the divisor above zero when no document holds the term, and the casts keep the
// fraction. Four documents with one holder give 1 + ln(4/2), about 1.693.
double Idf(uint64_t doc_total, uint64_t doc_term) {
  return 1.0 + std::log(static_cast<double>(doc_total) /
                        static_cast<double>(doc_term + 1));
}

}  // namespace

// include_score_ reads the member options_, not the parameter, which has been moved from by then;
// options_ must therefore stay declared before it.
TermQueryScorer::TermQueryScorer(std::string_view query_term,
                                 std::string query_field, double query_boost,
                                 uint64_t doc_total, uint64_t doc_term,
                                 SearcherOptions options)
    : query_term_(query_term),
      query_field_(std::move(query_field)),
      query_boost_(query_boost),
      doc_term_(doc_term),
      doc_total_(doc_total),
      idf_(Idf(doc_total, doc_term)),
      options_(std::move(options)),
      include_score_(options_.Score != kScoreNone) {
  // Built once here, then used as a child in the tree of each posting.
  if (options_.Explain) {
    idf_explanation_ = NewExplanation(
        idf_,
        fmt::format("idf(docFreq={}, maxDocs={})", doc_term_, doc_total_));
  }
}

double TermQueryScorer::Weight() const {
  double sum = query_boost_ * idf_;
  return sum * sum;
}

// Starts from boost and idf each time, so a second call replaces the first norm instead of
// compounding it. Matches scored earlier keep their scores.
void TermQueryScorer::SetQueryNorm(double qnorm) {
  query_norm_ = qnorm;
  query_weight_ = qnorm * (query_boost_ * idf_);
  if (options_.Explain) {
    query_weight_explanation_ = NewExplanation(
        query_weight_,
        fmt::format("queryWeight({}:{}^{:.6f}), product of:", query_field_,
                    query_term_, query_boost_),
        {NewExplanation(query_boost_, "boost"), idf_explanation_,
         NewExplanation(query_norm_, "queryNorm")});
  }
}

DocumentMatch* TermQueryScorer::Score(SearchContext& ctx,
                                      const index::TermFieldDoc& term_match) {
  DocumentMatch* rv = ctx.DocumentMatchPool->Get();
  if (!options_.Explain) {
    // The common case: no explanation strings to format.
    if (include_score_) rv->Score = PostingScore(term_match);
  } else {
    // Keep the grouping (norm × tf) × idf as in TermScore: floating-point products can differ in
    // the last digit when regrouped, and scores would then depend on Explain.
    double tf = term_match.Freq < static_cast<uint64_t>(MaxSqrtCache)
                    ? SqrtCache[term_match.Freq]
                    : std::sqrt(static_cast<double>(term_match.Freq));
    double score = (term_match.Norm * tf) * idf_;
    std::string_view id = term_match.ID.view();
    ExplanationPtr explanation = NewExplanation(
        score,
        fmt::format("fieldWeight({}:{} in {}), product of:", query_field_,
                    query_term_, id),
        {NewExplanation(tf, fmt::format("tf(termFreq({}:{})={}", query_field_,
                                        query_term_, term_match.Freq)),
         NewExplanation(
             term_match.Norm,
             fmt::format("fieldNorm(field={}, doc={})", query_field_, id)),
         idf_explanation_});
    // A NaN weight is "different" too, and poisons the score as it should.
    if (query_weight_ != 1.0) {
      // The weight leaves its initial 1 only through SetQueryNorm, which under Explain has also
      // built the weight's explanation used below.
      score = query_weight_ * score;
      explanation = NewExplanation(
          score,
          fmt::format("weight({}:{}^{:.6f} in {}), product of:", query_field_,
                      query_term_, query_boost_, id),
          {query_weight_explanation_, explanation});
    }
    // With scoring off, the explanation still shows the computed value though the record's score
    // is not set.
    if (include_score_) rv->Score = score;
    rv->Expl = std::move(explanation);
  }
  // Appends rather than assigns, so the pooled record must arrive with an empty id.
  rv->IndexInternalID.Append(term_match.ID.view());
  if (!term_match.Vectors.empty()) AppendLocations(*rv, term_match);
  return rv;
}

void TermQueryScorer::AppendLocations(
    DocumentMatch& rv, const index::TermFieldDoc& term_match) const {
  std::vector<FieldTermLocation>& ftls = rv.FieldTermLocations;
  ftls.reserve(ftls.size() + term_match.Vectors.size());
  for (const index::TermFieldVector& v : term_match.Vectors) {
    FieldTermLocation& ftl = ftls.emplace_back();
    // The field comes from the vector, not from the query: a search on "_all" can report a
    // location in "body".
    ftl.Field = v.Field;
    ftl.Term = query_term_;
    ftl.Location.Pos = v.Pos;
    ftl.Location.Start = v.Start;
    ftl.Location.End = v.End;
    ftl.Location.ArrayPositions.assign(v.ArrayPositions.begin(),
                                       v.ArrayPositions.end());
  }
}

// An estimate. Both explanations are null without Explain, and the weight's also until
// SetQueryNorm has run.
size_t TermQueryScorer::Size() const {
  size_t n = sizeof(TermQueryScorer) + query_term_.size() +
             query_field_.size() + options_.Score.size();
  if (idf_explanation_) n += idf_explanation_->Size();
  if (query_weight_explanation_) n += query_weight_explanation_->Size();
  return n;
}

std::unique_ptr<TermQueryScorer> NewTermQueryScorer(
    std::string_view query_term, std::string query_field, double query_boost,
    uint64_t doc_total, uint64_t doc_term, SearcherOptions options) {
  return std::make_unique<TermQueryScorer>(query_term, std::move(query_field),
                                           query_boost, doc_total, doc_term,
                                           std::move(options));
}

}  // namespace trovix::search::scorer
