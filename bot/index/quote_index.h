// The bot's search object over the quote catalogue.
//
// indexQuotes builds it once at start-up: an in-memory engine index whose
// documents are the quote texts keyed by their YouTube keys, plus a map from
// key to quote. Search turns the words of an inline query into a match query
// over `_all`, runs it and maps the ten best hits back to quotes.
//
// The profile chooses the analysis of quotes and queries. "standard" is the
// standard analyzer and a match query. "fr" is the "fr" analyzer and an
// as-you-type query: unless the query text ends with white space, its last
// word, from two letters on, also matches the words it begins.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bot/index/profile.h"
#include "bot/quote.h"
#include "engine/errors/result.h"
#include "engine/errors/status.h"

namespace trovix {
class Index;
}

namespace quotebot {

// One scored hit of SearchHits: the quote found and why it ranked.
struct QuoteHit {
  Quote quote;
  std::string id;  // the document identifier, i.e. the YouTube key
  double score = 0;
  // The score explanation as JSON text; empty unless explain was asked.
  std::string explanation_json;
};

// The full answer of SearchHits: the engine result's totals and its hits
// that map back to quotes, best first.
struct QuoteSearchResult {
  uint64_t total = 0;
  double max_score = 0;
  int64_t took_ns = 0;
  std::vector<QuoteHit> hits;
  // What the query text became, as the JSON of its parts (term and prefix
  // queries); empty under the standard profile, whose query is the text's
  // match query.
  std::string query_json;
};

// Built once by indexQuotes, then read-only: Search and SearchHits are
// thread-safe and may run concurrently from any number of threads.
class QuoteIndex {
 public:
  // Up to 10 quotes, best first; "Quote not found" when none; "Request error "
  // + cause on failure.
  trovix::errors::Result<std::vector<Quote>> Search(
      std::string_view query) const;

  // The same search with a request size of `size` hits (Requires: size > 0),
  // optionally with score explanations. Unlike Search it returns an empty hit
  // list rather than an error when nothing matches; engine failures are
  // "Request error " + cause.
  trovix::errors::Result<QuoteSearchResult> SearchHits(std::string_view query,
                                                       int size,
                                                       bool explain) const;

  // Number of documents in the engine index: one per distinct key whose
  // indexing succeeded.
  trovix::errors::Result<uint64_t> DocumentCount() const;

  // The profile the index was built with.
  Profile profile() const { return profile_; }

  // The whole catalogue as given to indexQuotes, in file order.
  const std::vector<Quote>& videos() const { return Videos; }

  ~QuoteIndex();
  QuoteIndex(const QuoteIndex&) = delete;
  QuoteIndex& operator=(const QuoteIndex&) = delete;

 private:
  friend trovix::errors::Result<std::unique_ptr<QuoteIndex>> indexQuotes(
      std::vector<Quote>&& quotes, Profile profile);

  QuoteIndex(std::unique_ptr<trovix::Index> index, std::vector<Quote> videos,
             Profile profile);

  // The quote of `key`, or null.
  const Quote* Find(const std::string& key) const;

  // All set at construction and never written afterwards.
  std::unique_ptr<trovix::Index> index;
  std::vector<Quote> Videos;
  // YouTube key to the last record of Videos with that key. Holding the
  // position rather than a second copy of the quote halves the memory the
  // catalogue takes; answers are copied out of Videos.
  std::unordered_map<std::string, size_t> videoByKey;
  Profile profile_;  // how quotes and queries are analysed
};

// Builds the index; "Could not creat index: " + cause when the index cannot be
// created, the build's error ("cannot build the index: ...") when memory runs
// out during the build. A quote that cannot be indexed is logged as "Error
// indexing <text>" and skipped; it stays in the key map. `profile` chooses
// the analysis of quotes and queries.
trovix::errors::Result<std::unique_ptr<QuoteIndex>> indexQuotes(
    const std::vector<Quote>& quotes, Profile profile = Profile::kStandard);

// The same, taking over the catalogue instead of copying it.
trovix::errors::Result<std::unique_ptr<QuoteIndex>> indexQuotes(
    std::vector<Quote>&& quotes, Profile profile = Profile::kStandard);

}  // namespace quotebot
