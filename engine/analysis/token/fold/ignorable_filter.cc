/*
 * Removes default-ignorable code points from terms by giving RewriteTerm a callback that writes
 * nothing for them and re-encodes all others. The filter applies this to each token and then drops
 * the tokens left without a term.
 */
#include "engine/analysis/token/fold/ignorable_filter.h"

#include <unicode/uchar.h>

#include <mutex>

#include "engine/analysis/token/fold/term_rewrite.h"
#include "engine/unicode/utf8.h"

namespace trovix::analysis::token::fold {

std::span<char> DropIgnorables(std::span<char> term) {
  if (internal::IsAscii(term)) return term;
  return internal::RewriteTerm(
      term, [](char32_t c, size_t, unsigned char* out) -> size_t {
        if (u_hasBinaryProperty(static_cast<UChar32>(c),
                                UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) {
          // Zero bytes written closes the gap: a soft hyphen inside "café" takes two bytes, so the
          // term shrinks from 7 bytes to 5.
          return 0;
        }
        return unicode::EncodeRune(c, out);
      });
}

TokenStream IgnorablesFilter::Filter(TokenStream input) const {
  bool emptied = false;
  for (Token* token : input.tokens()) {
    token->Term = DropIgnorables(token->Term);
    // A term that was already empty on arrival sets the flag too, so such tokens also leave the
    // stream.
    emptied |= token->Term.empty();
  }
  if (emptied) internal::DropEmptyTokens(input);
  return input;
}

errors::Result<std::shared_ptr<const TokenFilter>> IgnorablesFilterConstructor(
    const registry::Config& /*config*/, registry::Cache& /*cache*/) {
  static const std::shared_ptr<const TokenFilter> instance =
      std::make_shared<const IgnorablesFilter>();
  return instance;
}

void RegisterIgnorablesFilter() {
  static std::once_flag once;
  std::call_once(once, [] {
    registry::RegisterTokenFilter(kIgnorablesName, IgnorablesFilterConstructor);
  });
}

}  // namespace trovix::analysis::token::fold
