// The "fold_diacritics" token filter: folds each term to its base letters
// with ICU's canonical decomposition (NFD) and the removal of the
// non-spacing combining marks it yields, so "café", "cafe\u0301" and "cafe"
// give one term; "œ" and "æ" (and their capitals) become "oe" and "ae".
//
// Characters without marks in their decomposition (Hangul syllables, say)
// stay as they are, a lone combining mark is removed, and a character whose
// folded form would be longer in UTF-8 than itself stays too, so folding
// always works in place. Letter case is kept ("É" folds to "E").
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "engine/analysis/analyzer.h"
#include "engine/analysis/token.h"
#include "engine/errors/result.h"
#include "engine/registry/registry.h"

namespace trovix::analysis::token::fold {

inline constexpr std::string_view kName = "fold_diacritics";

// Immutable once built: one shared instance, safe for concurrent use.
class FoldFilter final : public TokenFilter {
 public:
  FoldFilter();
  // Folds every term in place and returns the stream without the tokens
  // that folded to nothing (a term of marks only). Offsets, positions and
  // types are unchanged.
  TokenStream Filter(TokenStream input) const override;

  // Folds one term in place and returns the result, a prefix of `term`.
  // Bytes that are not valid UTF-8 are kept.
  std::span<char> FoldTerm(std::span<char> term) const;

 private:
  // The folded form of each two-byte code point U+0080..U+07FF (accented
  // Latin, the combining marks, Greek, Cyrillic), computed with ICU once at
  // construction: the hot path of French text needs no ICU call.
  struct Folded {
    unsigned char size = 0;
    unsigned char bytes[2] = {0, 0};
  };
  Folded two_byte_[0x800 - 0x80];
};

errors::Result<std::shared_ptr<const TokenFilter>> FoldFilterConstructor(
    const registry::Config& config, registry::Cache& cache);

// Registers the filter as "fold_diacritics". Idempotent and thread-safe.
void RegisterFoldFilter();

}  // namespace trovix::analysis::token::fold
