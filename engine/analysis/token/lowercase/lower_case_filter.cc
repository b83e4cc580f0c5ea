#include "engine/analysis/token/lowercase/lower_case_filter.h"

#include <cstring>
#include <mutex>

#include "engine/unicode/properties.h"
#include "engine/unicode/utf8.h"

namespace trovix::analysis::token::lowercase {
namespace {

using ::trovix::unicode::DecodeRune;
using ::trovix::unicode::EncodeRune;
using ::trovix::unicode::Rune;
using ::trovix::unicode::RuneLength;
using ::trovix::unicode::SimpleLowerCase;

constexpr char32_t kSmallSigma = 0x03C3;
constexpr char32_t kFinalSigma = 0x03C2;

// ASCII needs no table, and a branch-free form: A-Z get bit 0x20 set.
inline unsigned char LowerAscii(unsigned char c) {
  return static_cast<unsigned char>(
      c |
      (static_cast<unsigned>(static_cast<unsigned char>(c - 'A') < 26u) << 5));
}

inline char32_t LowerOf(const Rune& r, const unsigned char* p) {
  if (r.width == 1 && p[0] < 0x80) return LowerAscii(p[0]);
  return SimpleLowerCase(r.code_point);
}

// The rare case of a code point that grows: `done` bytes at the front of
// `term` are finished, the rest from `from` is lower-cased into new storage.
std::span<char> LowerCaseIntoNewBuffer(const unsigned char* term, size_t size,
                                       size_t from, size_t done,
                                       TokenStream& storage) {
  size_t needed = done;
  for (size_t i = from; i < size;) {
    const Rune r = DecodeRune(term + i, size - i);
    needed += RuneLength(LowerOf(r, term + i));
    i += r.width;
  }
  std::span<char> out = storage.NewBytes(needed);
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  std::memcpy(o, term, done);
  size_t j = done;
  for (size_t i = from; i < size;) {
    const Rune r = DecodeRune(term + i, size - i);
    // An invalid byte decodes as U+FFFD, which is what gets written here.
    j += EncodeRune(LowerOf(r, term + i), o + j);
    i += r.width;
  }
  return out.first(j);
}

}  // namespace

std::span<char> LowerCaseTerm(std::span<char> term, TokenStream& storage) {
  auto* b = reinterpret_cast<unsigned char*>(term.data());
  const size_t n = term.size();
  size_t i = 0;  // read offset
  size_t j = 0;  // write offset; j <= i throughout
  while (i < n) {
    const unsigned char c = b[i];
    if (c < 0x80) {
      b[j++] = LowerAscii(c);
      ++i;
      continue;
    }
    const Rune r = DecodeRune(b + i, n - i);
    char32_t lower = SimpleLowerCase(r.code_point);
    if (lower == r.code_point) {
      // Unchanged (an invalid byte too: it decodes as U+FFFD, which maps to
      // itself, and its original byte is kept).
      if (j != i) std::memmove(b + j, b + i, r.width);
      i += r.width;
      j += r.width;
      continue;
    }
    if (lower == kSmallSigma && i + 2 == n) lower = kFinalSigma;
    const uint32_t width = RuneLength(lower);
    if (width > r.width) {
      return LowerCaseIntoNewBuffer(b, n, i, j, storage);
    }
    // The code point at i is already decoded, and j + width <= i + r.width,
    // so writing here never clobbers bytes still to be read.
    EncodeRune(lower, b + j);
    i += r.width;
    j += width;
  }
  return term.first(j);
}

TokenStream LowerCaseFilter::Filter(TokenStream input) const {
  for (Token* token : input.tokens()) {
    token->Term = LowerCaseTerm(token->Term, input);
  }
  return input;
}

errors::Result<std::shared_ptr<const TokenFilter>> LowerCaseFilterConstructor(
    const registry::Config& /*config*/, registry::Cache& /*cache*/) {
  static const std::shared_ptr<const TokenFilter> instance = [] {
    ::trovix::unicode::InitCharTables();
    return std::make_shared<const LowerCaseFilter>();
  }();
  return instance;
}

void RegisterLowerCaseFilter() {
  static std::once_flag once;
  std::call_once(once, [] {
    registry::RegisterTokenFilter(kName, LowerCaseFilterConstructor);
  });
}

}  // namespace trovix::analysis::token::lowercase
