#include "engine/analysis/analyzer.h"

#include <cassert>

namespace trovix::analysis {

TokenStream Analyzer::Analyze(std::span<char> input) const {
  assert(Tokenizer != nullptr);
  // Char filters that allocate put their output in `storage`; the result
  // adopts it so the terms stay valid.
  TokenStream storage;
  for (const auto& filter : CharFilters) input = filter->Filter(input, storage);
  TokenStream tokens = Tokenizer->Tokenize(input);
  tokens.AdoptStorage(std::move(storage));
  for (const auto& filter : TokenFilters) {
    tokens = filter->Filter(std::move(tokens));
  }
  return tokens;
}

TokenStream Analyzer::AnalyzeCopy(std::string_view text) const {
  TokenStream storage;
  std::span<char> copy = storage.CopyBytes(text);
  TokenStream tokens = Analyze(copy);
  tokens.AdoptStorage(std::move(storage));
  return tokens;
}

}  // namespace trovix::analysis
