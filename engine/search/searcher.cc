/*
 * Offers matches through a cursor over Next and Advance: one record is held at a time and shown as
 * its id and score. Moving on returns the held record to the pool, while TakeMatch hands it to the
 * caller.
 */
#include "engine/search/searcher.h"

#include "engine/search/document_match_pool.h"

namespace trovix::search {

errors::Result<const CursorMatch*> Searcher::HoldMatch(
    SearchContext&, errors::Result<DocumentMatch*> match) {
  if (!match.ok()) return match.status();
  held_ = *match;
  if (held_ == nullptr) return static_cast<const CursorMatch*>(nullptr);
  // Callers receive a pointer to this one member, so the next match overwrites what they see.
  held_cursor_.ID = held_->IndexInternalID.view();
  held_cursor_.Score = held_->Score;
  return static_cast<const CursorMatch*>(&held_cursor_);
}

errors::Result<const CursorMatch*> Searcher::NextCursor(SearchContext& ctx) {
  // The held record goes back before Next takes one: the searcher never
  // holds more records than Next alone would.
  ctx.DocumentMatchPool->Put(held_);
  // Cleared first, so that a failing Next cannot leave a record here to be returned twice.
  held_ = nullptr;
  return HoldMatch(ctx, Next(ctx));
}

errors::Result<const CursorMatch*> Searcher::AdvanceCursor(
    SearchContext& ctx, const index::IndexInternalID& id) {
  ctx.DocumentMatchPool->Put(held_);
  held_ = nullptr;
  return HoldMatch(ctx, Advance(ctx, id));
}

DocumentMatch* Searcher::TakeMatch(SearchContext&) {
  // Forgetting the record keeps the next cursor move from recycling it under its new owner.
  DocumentMatch* d = held_;
  held_ = nullptr;
  return d;
}

errors::Result<DocumentMatch*> Searcher::NextAboveFloor(SearchContext& ctx,
                                                        double floor,
                                                        uint64_t max_skip,
                                                        uint64_t* skipped) {
  // Added to the caller's running count on every exit, errors included.
  uint64_t passed = 0;
  while (true) {
    errors::Result<const CursorMatch*> at = NextCursor(ctx);
    if (!at.ok()) {
      *skipped += passed;
      return at.status();
    }
    if (*at == nullptr) break;
    // A score equal to the floor is passed over, and so is NaN. Once max_skip matches are passed,
    // the next is returned whatever its score.
    if (passed < max_skip && !((*at)->Score > floor)) {
      ++passed;
      continue;
    }
    *skipped += passed;
    return TakeMatch(ctx);
  }
  *skipped += passed;
  return static_cast<DocumentMatch*>(nullptr);
}

}  // namespace trovix::search
