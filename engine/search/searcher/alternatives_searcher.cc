/*
 * Merges several child searchers into one stream that gives each document once, with the record of
 * its highest-scoring child. Start takes a first match from each child into current_, and from
 * then on a slot holds that child's next undelivered match or null. Next and Advance both end in
 * MatchSmallest, which finds the smallest id across the slots, hands out the best record there and
 * refills the slots that stood on that id. Records in current_ belong to this searcher until they
 * are returned or put back in the pool.
 */
#include "engine/search/searcher/alternatives_searcher.h"

#include <algorithm>
#include <cassert>
#include <cmath>

#include <fmt/format.h>

#include "engine/search/document_match_pool.h"
#include "engine/search/explanation.h"

namespace trovix::search::searcher {

AlternativesSearcher::AlternativesSearcher(std::string label,
                                           std::vector<SearcherPtr> children,
                                           const SearcherOptions& options)
    : label_(std::move(label)),
      children_(std::move(children)),
      explain_(options.Explain),
      current_(children_.size(), nullptr) {
  assert(!children_.empty());
  const double weight = Weight();
  // The guard keeps a zero weight from dividing by zero. A largest child weight of 4 sets a norm
  // of 0.5.
  if (weight > 0) SetQueryNorm(1.0 / std::sqrt(weight));
}

uint64_t AlternativesSearcher::Count() const {
  uint64_t count = 0;
  for (const auto& child : children_) count += child->Count();
  return count;
}

size_t AlternativesSearcher::DocumentMatchPoolSize() const {
  size_t size = children_.size();
  for (const auto& child : children_) size += child->DocumentMatchPoolSize();
  return size;
}

double AlternativesSearcher::Weight() const {
  double weight = 0;
  for (const auto& child : children_) weight = std::max(weight, child->Weight());
  return weight;
}

void AlternativesSearcher::SetQueryNorm(double norm) {
  for (auto& child : children_) child->SetQueryNorm(norm);
}

size_t AlternativesSearcher::Size() const {
  size_t size = sizeof(*this) + label_.size() +
                current_.capacity() * sizeof(current_[0]);
  for (const auto& child : children_) size += child->Size();
  for (const DocumentMatch* match : current_) {
    if (match != nullptr) size += match->Size();
  }
  return size;
}

errors::Status AlternativesSearcher::Close() {
  errors::Status first;
  for (auto& child : children_) {
    errors::Status st = child->Close();
    if (first.ok() && !st.ok()) first = std::move(st);
  }
  return first;
}

errors::Status AlternativesSearcher::Start(SearchContext& ctx) {
  // Set before the loop, so that a failure part way does not make a later call step the children
  // again and overwrite the records in current_.
  started_ = true;
  for (size_t i = 0; i < children_.size(); ++i) {
    auto match = children_[i]->Next(ctx);
    if (!match.ok()) return match.status();
    current_[i] = *match;
  }
  return errors::Status();
}

errors::Result<DocumentMatch*> AlternativesSearcher::Next(SearchContext& ctx) {
  if (!started_) TROVIX_RETURN_IF_ERROR(Start(ctx));
  return MatchSmallest(ctx);
}

errors::Result<DocumentMatch*> AlternativesSearcher::Advance(
    SearchContext& ctx, const index::IndexInternalID& id) {
  if (!started_) TROVIX_RETURN_IF_ERROR(Start(ctx));
  for (size_t i = 0; i < children_.size(); ++i) {
    DocumentMatch*& current = current_[i];
    // A child already at or past id keeps its match; moving it would lose that match.
    if (current != nullptr && current->IndexInternalID.Compare(id) >= 0) {
      continue;
    }
    if (current != nullptr) ctx.DocumentMatchPool->Put(current);
    auto match = children_[i]->Advance(ctx, id);
    // The old record is back in the pool, so the slot is cleared before the failure return could
    // leave it pointing there.
    current = nullptr;
    if (!match.ok()) return match.status();
    current = *match;
  }
  return MatchSmallest(ctx);
}

errors::Result<DocumentMatch*> AlternativesSearcher::MatchSmallest(
    SearchContext& ctx) {
  DocumentMatch* best = nullptr;
  size_t best_child = 0;
  for (size_t i = 0; i < current_.size(); ++i) {
    DocumentMatch* match = current_[i];
    if (match == nullptr) continue;
    const int order =
        best == nullptr ? -1
                        : match->IndexInternalID.Compare(best->IndexInternalID);
    // The strict score test keeps the earlier child on a tie. With d1 at 2.0, d1 at 3.0 and d4 at
    // 9.0 the second child wins: d4 scores more, but its id is larger.
    if (order < 0 || (order == 0 && match->Score > best->Score)) {
      best = match;
      best_child = i;
    }
  }
  if (best == nullptr) return static_cast<DocumentMatch*>(nullptr);
  explanations_.clear();
  // Every child standing on the document moves past it: the best match is
  // handed out, the others go back to the pool. The children's new matches
  // are fresh records, so `best` stays as it is.
  for (size_t i = 0; i < children_.size(); ++i) {
    DocumentMatch* match = current_[i];
    if (match == nullptr ||
        (i != best_child &&
         !match->IndexInternalID.Equals(best->IndexInternalID))) {
      continue;
    }
    // Collected before best->Expl is replaced below, so the winner's own explanation is among the
    // parts.
    if (explain_ && match->Expl != nullptr) explanations_.push_back(match->Expl);
    if (i != best_child) ctx.DocumentMatchPool->Put(match);
    current_[i] = nullptr;
    auto next = children_[i]->Next(ctx);
    if (!next.ok()) {
      ctx.DocumentMatchPool->Put(best);
      return next.status();
    }
    current_[i] = *next;
  }
  if (explain_) {
    best->Expl = NewExplanation(best->Score, fmt::format("{}, max of:", label_),
                                explanations_);
  }
  return best;
}

}  // namespace trovix::search::searcher
