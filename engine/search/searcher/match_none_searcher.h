// A searcher that matches nothing: what a query without terms becomes.
#pragma once

#include <memory>

#include "engine/search/searcher.h"

namespace trovix::search::searcher {

// Every step reports the end at once with a successful null, so callers can drive it like a
// searcher that has run out. It keeps only a reference to the index reader, which must therefore
// outlive it.
class MatchNoneSearcher final : public Searcher {
 public:
  explicit MatchNoneSearcher(index::IndexReader& index_reader)
      : index_reader_(index_reader) {}

  errors::Result<DocumentMatch*> Advance(
      SearchContext&, const index::IndexInternalID&) override {
    // An ok result holding null means no match, as distinct from an error status; the cast gives
    // the bare nullptr the result's value type.
    return static_cast<DocumentMatch*>(nullptr);
  }
  errors::Status Close() override { return errors::Status(); }
  uint64_t Count() const override { return 0; }
  size_t DocumentMatchPoolSize() const override { return 0; }
  int Min() const override { return 0; }
  errors::Result<DocumentMatch*> Next(SearchContext&) override {
    return static_cast<DocumentMatch*>(nullptr);
  }
  void SetQueryNorm(double) override {}
  size_t Size() const override { return sizeof(*this) + sizeof(void*); }
  double Weight() const override { return 0; }

  index::IndexReader& index_reader() const { return index_reader_; }

 private:
  index::IndexReader& index_reader_;
};

inline std::unique_ptr<MatchNoneSearcher> NewMatchNoneSearcher(
    index::IndexReader& index_reader) {
  return std::make_unique<MatchNoneSearcher>(index_reader);
}

}  // namespace trovix::search::searcher
