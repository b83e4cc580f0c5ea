#include "engine/analysis/token/apostrophe/apostrophe_filter.h"

#include <cstring>
#include <mutex>

namespace trovix::analysis::token::apostrophe {
namespace {

// The UTF-8 length of the look-alike starting at `p` (`n` bytes left), or 0.
size_t LookAlikeLength(const unsigned char* p, size_t n) {
  if (n >= 2 && p[0] == 0xCA && p[1] == 0xBC) return 2;  // U+02BC
  if (n >= 3 && p[0] == 0xE2 && p[1] == 0x80 &&
      (p[2] == 0x98 || p[2] == 0x99 || p[2] == 0x9B || p[2] == 0xB2)) {
    return 3;  // U+2018 U+2019 U+201B U+2032
  }
  if (n >= 3 && p[0] == 0xEF && p[1] == 0xBC && p[2] == 0x87) return 3;
  return 0;
}

// `term` without the ASCII apostrophes at its ends.
std::span<char> TrimApostrophes(std::span<char> term) {
  size_t begin = 0;
  size_t end = term.size();
  while (begin < end && term[begin] == '\'') ++begin;
  while (end > begin && term[end - 1] == '\'') --end;
  return term.subspan(begin, end - begin);
}

}  // namespace

std::span<char> UnifyApostrophes(std::span<char> term) {
  auto* b = reinterpret_cast<unsigned char*>(term.data());
  const size_t n = term.size();
  // Most terms hold no look-alike (their lead bytes are all non-ASCII, so
  // a pure ASCII term is done after this scan).
  size_t i = 0;
  while (i < n && b[i] != 0xCA && b[i] != 0xE2 && b[i] != 0xEF) ++i;
  if (i == n) return TrimApostrophes(term);
  size_t j = i;
  while (i < n) {
    if (size_t len = LookAlikeLength(b + i, n - i); len != 0) {
      b[j++] = '\'';
      i += len;
    } else {
      b[j++] = b[i++];
    }
  }
  return TrimApostrophes(term.first(j));
}

TokenStream ApostropheFilter::Filter(TokenStream input) const {
  TokenStream::List& tokens = input.tokens();
  size_t kept = 0;
  for (Token* t : tokens) {
    t->Term = UnifyApostrophes(t->Term);
    if (!t->Term.empty()) tokens[kept++] = t;
  }
  tokens.resize(kept);
  return input;
}

errors::Result<std::shared_ptr<const TokenFilter>> ApostropheFilterConstructor(
    const registry::Config& /*config*/, registry::Cache& /*cache*/) {
  static const std::shared_ptr<const TokenFilter> instance =
      std::make_shared<const ApostropheFilter>();
  return instance;
}

void RegisterApostropheFilter() {
  static std::once_flag once;
  std::call_once(once, [] {
    registry::RegisterTokenFilter(kName, ApostropheFilterConstructor);
  });
}

}  // namespace trovix::analysis::token::apostrophe
