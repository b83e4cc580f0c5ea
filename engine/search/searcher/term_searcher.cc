/*
 * Builds scored searchers over one term's postings and turns cursor steps into pooled matches. The
 * factories form a chain: the bytes form views its input as text, the text form opens the
 * postings, and the last one counts documents, builds the scorer and hands reader and scorer to
 * the searcher. After that, Next and Advance move the cursor first and call TakeMatch only when it
 * stands on a posting, so neither the end nor a failure takes a record.
 */
#include "engine/search/searcher/term_searcher.h"

namespace trovix::search::searcher {

TermSearcher::TermSearcher(index::IndexReader& index_reader,
                           std::unique_ptr<index::TermFieldReader> reader,
                           std::unique_ptr<scorer::TermQueryScorer> scorer)
    : index_reader_(index_reader),
      reader_(std::move(reader)),
      scorer_(std::move(scorer)) {}

errors::Result<DocumentMatch*> TermSearcher::Next(SearchContext& ctx) {
  errors::Result<const CursorMatch*> at = NextCursor(ctx);
  // A failed read comes back as a status, while an exhausted reader gives an ok result holding
  // null; callers have to test for both.
  if (!at.ok()) return at.status();
  if (*at == nullptr) return static_cast<DocumentMatch*>(nullptr);
  return TakeMatch(ctx);
}

errors::Result<DocumentMatch*> TermSearcher::Advance(
    SearchContext& ctx, const index::IndexInternalID& id) {
  errors::Result<const CursorMatch*> at = AdvanceCursor(ctx, id);
  if (!at.ok()) return at.status();
  if (*at == nullptr) return static_cast<DocumentMatch*>(nullptr);
  return TakeMatch(ctx);
}

errors::Status TermSearcher::Close() { return reader_->Close(); }

size_t TermSearcher::Size() const {
  return sizeof(TermSearcher) + sizeof(void*) + reader_->Size() + tfd_.Size() +
         scorer_->Size();
}

errors::Result<std::unique_ptr<OptimizableContext>> TermSearcher::Optimize(
    std::string_view kind, std::unique_ptr<OptimizableContext> octx) {
  // Support is found at run time, since a reader need not be Optimizable. When it is not, octx is
  // destroyed on return.
  if (auto* o = dynamic_cast<Optimizable*>(reader_.get())) {
    return o->Optimize(kind, std::move(octx));
  }
  return std::unique_ptr<OptimizableContext>();
}

errors::Result<std::unique_ptr<TermSearcher>> NewTermSearcher(
    index::IndexReader& index_reader, std::string_view term, std::string field,
    double boost, const SearcherOptions& options) {
  // One flag drives both frequencies and norms, as they are wanted only for scoring.
  bool need_freq_norm = options.Score != kScoreNone;
  auto reader = index_reader.TermFieldReader(
      term, field, need_freq_norm, need_freq_norm, options.IncludeTermVectors);
  if (!reader.ok()) return reader.status();
  return newTermSearcherFromReader(index_reader, std::move(*reader), term,
                                   std::move(field), boost, options);
}

errors::Result<std::unique_ptr<TermSearcher>> NewTermSearcherBytes(
    index::IndexReader& index_reader, std::span<const uint8_t> term,
    std::string field, double boost, const SearcherOptions& options) {
  // The view shares the caller's bytes and carries their length, so zero bytes inside a term are
  // kept.
  return NewTermSearcher(
      index_reader,
      std::string_view(reinterpret_cast<const char*>(term.data()), term.size()),
      std::move(field), boost, options);
}

errors::Result<std::unique_ptr<TermSearcher>> newTermSearcherFromReader(
    index::IndexReader& index_reader,
    std::unique_ptr<index::TermFieldReader> reader, std::string_view term,
    std::string field, double boost, const SearcherOptions& options) {
  errors::Result<uint64_t> doc_count = index_reader.DocCount();
  if (!doc_count.ok()) {
    (void)reader->Close();  // the count's failure is the one reported
    return doc_count.status();
  }
  // The posting count must be read here, before the return below moves the reader into the
  // searcher.
  auto scorer = scorer::NewTermQueryScorer(
      term, std::move(field), boost, *doc_count, reader->Count(), options);
  return std::make_unique<TermSearcher>(index_reader, std::move(reader),
                                        std::move(scorer));
}

}  // namespace trovix::search::searcher
