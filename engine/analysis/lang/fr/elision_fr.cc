/*
 * Strips an elided French word and its apostrophe from the front of each term by narrowing the
 * view, without copying or changing the text. The filter applies this to every token and drops
 * those left with no bytes.
 */
#include "engine/analysis/lang/fr/elision_fr.h"

#include <algorithm>
#include <array>

namespace trovix::analysis::lang::fr {
namespace {

// The words French elides before a vowel, lower case.
constexpr std::array<std::string_view, 13> kElided = {
    "l", "d",  "j",     "m",      "n",      "s",     "t",
    "c", "qu", "jusqu", "lorsqu", "puisqu", "quoiqu"};
// Length of "lorsqu", "puisqu" and "quoiqu". It sizes the buffer in IsElided and bounds the scan
// in RemoveElision, so a longer entry in kElided must raise it.
constexpr size_t kLongestElided = 6;

// `front` must have at most kLongestElided bytes, which the scan limit in RemoveElision ensures.
bool IsElided(std::string_view front) {
  char lower[kLongestElided];
  for (size_t i = 0; i < front.size(); ++i) {
    const char c = front[i];
    lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
  }
  const std::string_view word(lower, front.size());
  for (std::string_view e : kElided) {
    if (e == word) return true;
  }
  return false;
}

}  // namespace

std::span<char> RemoveElision(std::span<char> term) {
  // One more than the longest word, so that an apostrophe at index 6, as in "lorsqu'elle", is
  // still seen.
  const size_t limit = std::min(term.size(), kLongestElided + 1);
  for (size_t i = 1; i < limit; ++i) {
    if (term[i] != '\'') continue;
    if (!IsElided(std::string_view(term.data(), i))) break;
    // "l''argent": every apostrophe after the elided word goes with it.
    size_t rest = i + 1;
    while (rest < term.size() && term[rest] == '\'') ++rest;
    return term.subspan(rest);
  }
  return term;
}

TokenStream ElisionFilter::Filter(TokenStream input) const {
  TokenStream::List& tokens = input.tokens();
  size_t kept = 0;
  // Compacts in place: `kept` never passes the token being read, so no unread entry is
  // overwritten.
  for (Token* t : tokens) {
    t->Term = RemoveElision(t->Term);
    if (!t->Term.empty()) tokens[kept++] = t;
  }
  tokens.resize(kept);
  return input;
}

errors::Result<std::shared_ptr<const TokenFilter>> ElisionFilterConstructor(
    const registry::Config& /*config*/, registry::Cache& /*cache*/) {
  static const std::shared_ptr<const TokenFilter> instance =
      std::make_shared<const ElisionFilter>();
  return instance;
}

}  // namespace trovix::analysis::lang::fr
