// Internal to the fold filters: the in-place, code point by code point
// rewrite of a term that both share.
#pragma once

#include <cstring>
#include <span>

#include "engine/analysis/token.h"
#include "engine/unicode/utf8.h"

namespace trovix::analysis::token::fold::internal {

// True when every byte of `term` is ASCII: such a term has nothing to fold
// or drop.
inline bool IsAscii(std::span<const char> term) {
  for (char c : term) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Rewrites `term` in place: each valid non-ASCII code point is replaced by
// what `rewrite(code_point, width, out)` writes at `out` (at most `width`
// bytes; it returns how many), ASCII and invalid bytes are kept. Returns
// the rewritten prefix of `term`.
template <typename Rewrite>
std::span<char> RewriteTerm(std::span<char> term, const Rewrite& rewrite) {
  auto* b = reinterpret_cast<unsigned char*>(term.data());
  const size_t n = term.size();
  size_t i = 0;
  size_t j = 0;  // j <= i throughout: the write never passes the read
  while (i < n) {
    if (b[i] < 0x80) {
      b[j++] = b[i++];
      continue;
    }
    const unicode::Rune r = unicode::DecodeRune(b + i, n - i);
    if (r.width == 1) {
      // An invalid byte (a non-ASCII byte never decodes to one byte): kept.
      b[j++] = b[i++];
      continue;
    }
    unsigned char folded[4];
    const size_t size = rewrite(r.code_point, r.width, folded);
    std::memcpy(b + j, folded, size);
    i += r.width;
    j += size;
  }
  return term.first(j);
}

// Drops the tokens whose term is empty, keeping the order of the others.
inline void DropEmptyTokens(TokenStream& stream) {
  TokenStream::List& tokens = stream.tokens();
  size_t kept = 0;
  for (Token* t : tokens) {
    if (!t->Term.empty()) tokens[kept++] = t;
  }
  tokens.resize(kept);
}

}  // namespace trovix::analysis::token::fold::internal
