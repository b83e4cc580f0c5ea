#include "engine/analysis/token/lowercase/lower_case_filter.h"

#include <cstring>
#include <mutex>

#include "engine/unicode/char_tables.h"
#include "engine/unicode/properties.h"
#include "engine/unicode/utf8.h"

namespace trovix::analysis::token::lowercase {
namespace {

using ::trovix::unicode::DecodeRune;
using ::trovix::unicode::EncodeRune;
using ::trovix::unicode::Rune;
using ::trovix::unicode::RuneLength;
using ::trovix::unicode::SimpleLowerCase;
using ::trovix::unicode::internal::CharTables;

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

// Eight ASCII bytes at once: every byte of `w` is below 0x80, so adding
// 0x3F (0x80 - 'A') or 0x25 (0x80 - 'Z' - 1) to a byte never carries into
// the next, and the high bits of the two sums mark the bytes >= 'A' and the
// bytes > 'Z'; those in between get bit 0x20 set.
inline uint64_t LowerAscii8(uint64_t w) {
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  const uint64_t from_a = w + 0x3F3F3F3F3F3F3F3Full;
  const uint64_t past_z = w + 0x2525252525252525ull;
  return w | (((from_a & ~past_z) & kHigh) >> 2);
}

// LowerCaseTerm with the character tables at hand (the filter fetches them
// once per stream). Runs of ASCII go eight bytes at a time, and two-byte
// characters (accented Latin, Greek, Cyrillic) are decoded inline; every
// other byte goes through the general decoder.
std::span<char> LowerCaseTermWith(const CharTables& tables,
                                  std::span<char> term, TokenStream& storage) {
  auto* b = reinterpret_cast<unsigned char*>(term.data());
  const size_t n = term.size();
  size_t i = 0;  // read offset
  size_t j = 0;  // write offset; j <= i throughout
  while (i < n) {
    if (n - i >= 8) {
      uint64_t w;
      std::memcpy(&w, b + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        // The eight bytes are read before any is written, and they land in
        // [j, j + 8), which lies within what has been read (j <= i).
        w = LowerAscii8(w);
        std::memcpy(b + j, &w, 8);
        i += 8;
        j += 8;
        continue;
      }
    }
    const unsigned char c = b[i];
    if (c < 0x80) {
      b[j++] = LowerAscii(c);
      ++i;
      continue;
    }
    Rune r;
    if (c >= 0xC2 && c < 0xE0 && i + 1 < n && (b[i + 1] & 0xC0) == 0x80) {
      r = Rune{(static_cast<char32_t>(c & 0x1F) << 6) | (b[i + 1] & 0x3Fu), 2};
    } else {
      r = DecodeRune(b + i, n - i);
    }
    char32_t lower = tables.Lower(r.code_point);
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

}  // namespace

std::span<char> LowerCaseTerm(std::span<char> term, TokenStream& storage) {
  return LowerCaseTermWith(::trovix::unicode::internal::Tables(), term,
                           storage);
}

TokenStream LowerCaseFilter::Filter(TokenStream input) const {
  const CharTables& tables = ::trovix::unicode::internal::Tables();
  for (Token* token : input.tokens()) {
    token->Term = LowerCaseTermWith(tables, token->Term, input);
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
