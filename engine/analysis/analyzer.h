// The component contracts of text analysis and the Analyzer pipeline that
// chains them: char filters, then one tokenizer, then token filters.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "engine/analysis/token.h"

namespace trovix::analysis {

// Rewrites raw input before tokenizing. Immutable; safe for concurrent use.
class CharFilter {
 public:
  virtual ~CharFilter() = default;
  // Returns the filtered bytes: either `input` itself (possibly rewritten in
  // place, possibly shortened) or bytes allocated from `storage`
  // (TokenStream::NewBytes), which the analyzer keeps alive with the result.
  virtual std::span<char> Filter(std::span<char> input,
                                 TokenStream& storage) const = 0;
};

// Splits input into tokens with offsets, positions and types. Immutable;
// safe for concurrent use. Never fails: any bytes are accepted.
class Tokenizer {
 public:
  virtual ~Tokenizer() = default;
  // The tokens of `input`. Terms may view `input`, which must outlive the
  // returned stream.
  virtual TokenStream Tokenize(std::span<char> input) const = 0;
};

// Rewrites, drops or adds tokens. Immutable; safe for concurrent use. Never
// fails.
class TokenFilter {
 public:
  virtual ~TokenFilter() = default;
  // Takes the stream and returns the filtered one: usually the same stream,
  // edited in place. A filter that builds a different stream must keep the
  // storage of the input alive (TokenStream::AdoptStorage).
  virtual TokenStream Filter(TokenStream input) const = 0;
};

// An analysis pipeline. Immutable once built and shared by every thread that
// uses it (one instance per name per mapping cache).
struct Analyzer {
  // Applied in list order; may be empty.
  std::vector<std::shared_ptr<const CharFilter>> CharFilters;
  // Exactly one. Requires: not null.
  std::shared_ptr<const analysis::Tokenizer> Tokenizer;
  // Applied in list order; may be empty.
  std::vector<std::shared_ptr<const TokenFilter>> TokenFilters;

  // Runs the pipeline over `input` without copying it. Filters may rewrite
  // the bytes of `input` in place (lower-casing does), and terms of the
  // result view `input`, which must outlive the result. Never fails.
  TokenStream Analyze(std::span<char> input) const;

  // Analyses a private copy of `text`, owned by the returned stream: for
  // callers whose bytes must stay as they are (a query text, a stored value).
  TokenStream AnalyzeCopy(std::string_view text) const;
};

}  // namespace trovix::analysis
