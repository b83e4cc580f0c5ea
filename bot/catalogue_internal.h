// The catalogue decoders behind DecodeCatalogue, exposed for the tests, the
// differential fuzzer and the benchmark.
//
// DecodeCatalogueFast reads the bytes in one pass straight into records, with
// no document tree. It decides only between "valid, and these are the
// records" and "give up": it gives up on every input the tree decoder would
// reject, and also on a few valid but unusual ones (a number whose size it
// does not bound, a non-text value under a field's key later given text).
// Whenever it does not give up, its records equal those of the reference
// tree decoder (bot/testing/catalogue_tree.h) for the same bytes.
// DecodeCatalogue runs DecodeCatalogueFromEvents only when the fast one gives
// up, so every error message comes from that one, worded as the tree decoder
// words it.
//
// Stateless functions; safe from any thread.
#pragma once

#include <string_view>
#include <vector>

#include "bot/quote.h"
#include "engine/errors/result.h"

namespace quotebot::catalogue_internal {

// How an object key relates to the two field names "quote" and
// "youtube_key": equal, equal regardless of letter case (ASCII letters, and
// U+212A KELVIN SIGN as k), or neither.
enum class KeyMatch {
  kOther,
  kQuoteExact,
  kQuoteFolded,
  kYoutubeKeyExact,
  kYoutubeKeyFolded
};
KeyMatch MatchCatalogueKey(std::string_view key);

// True when `key` equals the lower-case ASCII `name` regardless of case.
bool EqualFold(std::string_view key, std::string_view name);

// Returns true and fills `out` (replacing its contents) when the bytes are a
// valid catalogue it can decode; returns false otherwise, `out` then holding
// unspecified records. Nesting of any depth inside ignored values is walked
// without recursion. Never throws except std::bad_alloc.
bool DecodeCatalogueFast(std::string_view json, std::vector<Quote>& out);

// Decodes from the JSON parser's stream of events without building a
// document tree: the verdicts, records and error messages of the reference
// tree decoder, for documents of any nesting depth. The fallback
// of DecodeCatalogue. Never throws except std::bad_alloc.
trovix::errors::Result<std::vector<Quote>> DecodeCatalogueFromEvents(
    std::string_view json);

}  // namespace quotebot::catalogue_internal
