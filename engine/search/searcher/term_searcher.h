// The term searcher: the postings of one term in one field, each scored by
// TF-IDF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "engine/errors/result.h"
#include "engine/index/index.h"
#include "engine/search/scorer/term_query_scorer.h"
#include "engine/search/searcher.h"

namespace trovix::search::searcher {

// Walks one term field reader, reading every posting into one record it
// owns and scoring it; a pooled DocumentMatch is made only for a match that
// is taken (every one through Next), so that stepping allocates nothing. Owns
// its reader until Close. One thread at a time.
class TermSearcher final : public Searcher, public Optimizable {
 public:
  // Requires: `index_reader` outlives the searcher.
  TermSearcher(index::IndexReader& index_reader,
               std::unique_ptr<index::TermFieldReader> reader,
               std::unique_ptr<scorer::TermQueryScorer> scorer);

  errors::Result<DocumentMatch*> Advance(
      SearchContext& ctx, const index::IndexInternalID& id) override;
  errors::Status Close() override;
  uint64_t Count() const override { return reader_->Count(); }
  size_t DocumentMatchPoolSize() const override { return 1; }
  int Min() const override { return 0; }
  errors::Result<DocumentMatch*> Next(SearchContext& ctx) override;
  void SetQueryNorm(double norm) override { scorer_->SetQueryNorm(norm); }
  size_t Size() const override;
  double Weight() const override { return scorer_->Weight(); }

  // Passes the request to the reader when the reader can take part;
  // otherwise answers null (not possible).
  errors::Result<std::unique_ptr<OptimizableContext>> Optimize(
      std::string_view kind, std::unique_ptr<OptimizableContext> octx) override;

  const scorer::TermQueryScorer& scorer() const { return *scorer_; }

  // The cursor stands on the reader's current posting: stepping reads one
  // posting, viewing its id where the reader holds it, and scores it; only
  // TakeMatch copies the id and takes a record.
  errors::Result<const CursorMatch*> NextCursor(SearchContext&) override {
    ResetPosting();
    return Stand(reader_->NextViewingID(&tfd_, &cursor_.ID));
  }
  errors::Result<const CursorMatch*> AdvanceCursor(
      SearchContext&, const index::IndexInternalID& id) override {
    ResetPosting();
    return Stand(reader_->AdvanceViewingID(id, &tfd_, &cursor_.ID));
  }
  DocumentMatch* TakeMatch(SearchContext& ctx) override {
    if (tfd_.ID.empty()) tfd_.ID.Assign(cursor_.ID);
    return scorer_->Score(ctx, tfd_);
  }

  index::IndexReader& index_reader() const { return index_reader_; }

 private:
  // TermFieldDoc::Reset, with the fields that postings of this engine
  // leave empty tested rather than cleared.
  void ResetPosting() {
    if (!tfd_.Term.empty()) tfd_.Term.clear();
    tfd_.ID.clear();
    tfd_.Freq = 0;
    tfd_.Norm = 0;
    if (!tfd_.Vectors.empty()) tfd_.Vectors.clear();
  }

  // The cursor on the posting just read, or null at the end.
  errors::Result<const CursorMatch*> Stand(
      errors::Result<index::TermFieldDoc*> posting) {
    if (!posting.ok()) return posting.status();
    if (*posting == nullptr) return static_cast<const CursorMatch*>(nullptr);
    cursor_.Score = scorer_->include_score() ? scorer_->PostingScore(tfd_) : 0;
    return static_cast<const CursorMatch*>(&cursor_);
  }

  index::IndexReader& index_reader_;
  std::unique_ptr<index::TermFieldReader> reader_;
  std::unique_ptr<scorer::TermQueryScorer> scorer_;
  index::TermFieldDoc tfd_;  // refilled on every step
  CursorMatch cursor_;       // ID views the reader's bytes or tfd_.ID
};

// A term searcher for `term` in `field`. Opens the term's postings (with
// frequencies and norms unless options.Score is "none", with term vectors
// when options.IncludeTermVectors) and reads the snapshot's document count;
// either failure is returned (the postings reader is closed first).
errors::Result<std::unique_ptr<TermSearcher>> NewTermSearcher(
    index::IndexReader& index_reader, std::string_view term, std::string field,
    double boost, const SearcherOptions& options);
errors::Result<std::unique_ptr<TermSearcher>> NewTermSearcherBytes(
    index::IndexReader& index_reader, std::span<const uint8_t> term,
    std::string field, double boost, const SearcherOptions& options);
// The same over a postings reader already open; takes ownership of it.
errors::Result<std::unique_ptr<TermSearcher>> newTermSearcherFromReader(
    index::IndexReader& index_reader,
    std::unique_ptr<index::TermFieldReader> reader, std::string_view term,
    std::string field, double boost, const SearcherOptions& options);

}  // namespace trovix::search::searcher
