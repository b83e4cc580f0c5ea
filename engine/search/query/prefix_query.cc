#include "engine/search/query/prefix_query.h"

#include <algorithm>
#include <queue>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/index/index.h"
#include "engine/mapping/index_mapping.h"
#include "engine/search/query/prefix_postings.h"
#include "engine/search/scorer/term_query_scorer.h"
#include "engine/search/searcher/match_none_searcher.h"
#include "engine/search/searcher/term_searcher.h"

namespace trovix::search::query {
namespace {

// Orders expansions so that the top of a priority queue is the one to drop
// first: fewest documents, then the last in bytewise order.
struct KeepsLonger {
  bool operator()(const PrefixQuery::Expansion& a,
                  const PrefixQuery::Expansion& b) const {
    if (a.doc_count != b.doc_count) return a.doc_count > b.doc_count;
    return a.term < b.term;
  }
};

}  // namespace

errors::Result<std::vector<PrefixQuery::Expansion>> PrefixQuery::Expand(
    index::IndexReader& reader, const mapping::IndexMapping& mapping) const {
  const std::string field =
      FieldVal.empty() ? mapping.DefaultSearchField() : FieldVal;
  const size_t limit = static_cast<size_t>(std::max(MaxExpansions, 0));
  std::optional<Expansion> whole;
  std::priority_queue<Expansion, std::vector<Expansion>, KeepsLonger> kept;
  errors::Status st = reader.VisitFieldTerms(
      field, Prefix, [&](std::string_view term, uint64_t doc_count) {
        if (term.size() == Prefix.size()) {
          whole = Expansion{std::string(term), doc_count};
          return true;
        }
        if (limit == 0) return false;
        if (kept.size() == limit) {
          const Expansion& weakest = kept.top();
          // Terms arrive in bytewise order, so a tie loses to those kept.
          if (doc_count <= weakest.doc_count) return true;
          kept.pop();
        }
        kept.push(Expansion{std::string(term), doc_count});
        return true;
      });
  if (!st.ok()) return st;
  std::vector<Expansion> out;
  out.reserve(kept.size() + 1);
  if (whole) out.push_back(std::move(*whole));
  const size_t first = out.size();
  while (!kept.empty()) {
    out.push_back(kept.top());
    kept.pop();
  }
  std::sort(
      out.begin() + static_cast<std::ptrdiff_t>(first), out.end(),
      [](const Expansion& a, const Expansion& b) { return a.term < b.term; });
  return out;
}

errors::Result<SearcherPtr> PrefixQuery::Searcher(
    index::IndexReader& reader, const mapping::IndexMapping& mapping,
    const SearcherOptions& options) const {
  auto terms = Expand(reader, mapping);
  if (!terms.ok()) return terms.status();
  if (terms->empty()) {
    return SearcherPtr(std::make_unique<searcher::MatchNoneSearcher>(reader));
  }
  auto doc_total = reader.DocCount();
  if (!doc_total.ok()) return doc_total.status();
  const std::string field =
      FieldVal.empty() ? mapping.DefaultSearchField() : FieldVal;
  const bool has_whole = terms->front().term.size() == Prefix.size();
  const uint64_t whole_count = has_whole ? terms->front().doc_count : 0;
  const bool need_freq_norm = options.Score != kScoreNone;

  // Each term's boost and idf as a term query of its own would score it:
  // a longer term's idf is capped by the whole word's, so that a rarer word
  // that merely begins like the typed one does not outweigh it.
  struct Term {
    double boost;
    double idf;
    uint64_t doc_term;
  };
  std::vector<Term> scoring;
  std::vector<internal::PrefixPostings::Part> parts;
  scoring.reserve(terms->size());
  parts.reserve(terms->size());
  auto close_all = [&parts] {
    for (auto& part : parts) (void)part.reader->Close();
  };
  size_t strongest = 0;  // the term of the greatest boost × idf
  for (const Expansion& e : *terms) {
    const bool whole = e.term.size() == Prefix.size();
    auto postings =
        reader.TermFieldReader(e.term, field, need_freq_norm, need_freq_norm,
                               options.IncludeTermVectors);
    if (!postings.ok()) {
      close_all();
      return postings.status();
    }
    const uint64_t doc_term = whole
                                  ? (*postings)->Count()
                                  : std::max((*postings)->Count(), whole_count);
    const double boost = whole ? Boost() : Boost() * ExpansionBoost;
    const double idf =
        scorer::TermQueryScorer(e.term, field, boost, *doc_total, doc_term, {})
            .idf();
    scoring.push_back({boost, idf, doc_term});
    parts.push_back({std::move(*postings), 1.0});
    const Term& best = scoring[strongest];
    if (boost * idf > best.boost * best.idf) strongest = scoring.size() - 1;
  }
  // The strongest term scores as itself; the others' postings carry their
  // weight relative to it (score ∝ boost × idf² once the query norm is set).
  // A boost of 0 (or below) leaves nothing to weigh against: weights stay 1.
  const Term& base = scoring[strongest];
  const double base_weight = base.boost * base.idf * base.idf;
  for (size_t i = 0; i < parts.size() && base_weight > 0; ++i) {
    parts[i].weight =
        (scoring[i].boost * scoring[i].idf * scoring[i].idf) / base_weight;
  }
  auto postings = std::make_unique<internal::PrefixPostings>(std::move(parts));
  auto scorer =
      scorer::NewTermQueryScorer(fmt::format("{}*", Prefix), field, base.boost,
                                 *doc_total, base.doc_term, options);
  return SearcherPtr(std::make_unique<searcher::TermSearcher>(
      reader, std::move(postings), std::move(scorer)));
}

std::string PrefixQuery::ToJSON() const {
  nlohmann::ordered_json j;
  j["prefix"] = Prefix;
  if (!FieldVal.empty()) j["field"] = FieldVal;
  if (BoostVal) j["boost"] = *BoostVal;
  j["max_expansions"] = MaxExpansions;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::unique_ptr<PrefixQuery> NewPrefixQuery(std::string prefix) {
  return std::make_unique<PrefixQuery>(std::move(prefix));
}

}  // namespace trovix::search::query
