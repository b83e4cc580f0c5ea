/*
 * Strips diacritics from terms by decomposing code points with ICU and leaving out the non-spacing
 * marks. The constructor runs FoldCodePoint over the two-byte range to fill a table; at filter
 * time FoldTerm takes those characters from the table and calls FoldCodePoint for longer ones.
 * RewriteTerm drives both paths and relies on a folded form never exceeding the width of its
 * source character.
 */
#include "engine/analysis/token/fold/fold_filter.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstring>
#include <mutex>

#include "engine/analysis/token/fold/term_rewrite.h"
#include "engine/unicode/utf8.h"

namespace trovix::analysis::token::fold {
namespace {

using ::trovix::unicode::EncodeRune;
using ::trovix::unicode::RuneLength;

// The canonical decomposition instance; ICU owns it for the life of the
// process. Null only if ICU's data is missing.
const icu::Normalizer2* Nfd() {
  static const icu::Normalizer2* nfd = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFDInstance(status);
    return U_SUCCESS(status) ? n : nullptr;
  }();
  // A failed lookup is remembered as null too; FoldCodePoint then still expands ligatures and
  // removes lone marks, but keeps accented letters whole.
  return nfd;
}

// Writes the folded form of `c` (whose UTF-8 form takes `width` bytes) at
// `out`, at most `width` bytes, and returns its size.
size_t FoldCodePoint(char32_t c, size_t width, unsigned char* out) {
  // The two ligatures have no canonical decomposition; they are spelled out.
  const char* ligature = c == 0x0153   ? "oe"
                         : c == 0x0152 ? "OE"
                         : c == 0x00E6 ? "ae"
                         : c == 0x00C6 ? "AE"
                                       : nullptr;
  if (ligature != nullptr) {
    out[0] = static_cast<unsigned char>(ligature[0]);
    out[1] = static_cast<unsigned char>(ligature[1]);
    return 2;
  }
  const auto keep = [&] { return EncodeRune(c, out); };
  // Handles marks that stand as their own code point: in "cafe" followed by U+0301 the mark yields
  // zero bytes and the base letter before it is already written.
  if (u_charType(static_cast<UChar32>(c)) == U_NON_SPACING_MARK) return 0;
  const icu::Normalizer2* nfd = Nfd();
  icu::UnicodeString decomposition;
  if (nfd == nullptr ||
      !nfd->getDecomposition(static_cast<UChar32>(c), decomposition)) {
    return keep();
  }
  unsigned char buf[64];
  size_t size = 0;
  bool dropped = false;
  for (int32_t k = 0; k < decomposition.length();) {
    const UChar32 d = decomposition.char32At(k);
    // The decomposition is UTF-16, so a supplementary code point advances k by two units.
    k += U16_LENGTH(d);
    if (u_charType(d) == U_NON_SPACING_MARK) {
      dropped = true;
      continue;
    }
    if (size + RuneLength(static_cast<char32_t>(d)) > sizeof buf) return keep();
    size += EncodeRune(static_cast<char32_t>(d), buf + size);
  }
  // Without a dropped mark the original is kept, or Hangul would be split into jamo. The size test
  // protects the in-place rewrite. U+1EA1 passes both: its dot below is dropped, leaving "a", 1
  // byte against a width of 3.
  if (!dropped || size > width) return keep();
  std::memcpy(out, buf, size);
  return size;
}

}  // namespace

FoldFilter::FoldFilter() {
  for (char32_t c = 0x80; c < 0x800; ++c) {
    Folded& f = two_byte_[c - 0x80];
    // Passing width 2 guarantees that the result fits the two-byte entry. U+00E9 lands at index
    // 0x69 with size 1 and "e".
    f.size = static_cast<unsigned char>(FoldCodePoint(c, 2, f.bytes));
  }
}

std::span<char> FoldFilter::FoldTerm(std::span<char> term) const {
  if (internal::IsAscii(term)) return term;
  return internal::RewriteTerm(
      term, [this](char32_t c, size_t width, unsigned char* out) -> size_t {
        if (width == 2) {
          const Folded& f = two_byte_[c - 0x80];
          // Both bytes are copied whatever the size; RewriteTerm supplies a four-byte buffer and
          // uses only the first f.size bytes.
          out[0] = f.bytes[0];
          out[1] = f.bytes[1];
          return f.size;
        }
        return FoldCodePoint(c, width, out);
      });
}

TokenStream FoldFilter::Filter(TokenStream input) const {
  bool emptied = false;
  for (Token* token : input.tokens()) {
    token->Term = FoldTerm(token->Term);
    emptied |= token->Term.empty();
  }
  // The list is compacted only after the loop, and only if some term ended up empty, so the usual
  // stream needs no second pass.
  if (emptied) internal::DropEmptyTokens(input);
  return input;
}

errors::Result<std::shared_ptr<const TokenFilter>> FoldFilterConstructor(
    const registry::Config& /*config*/, registry::Cache& /*cache*/) {
  static const std::shared_ptr<const TokenFilter> instance =
      std::make_shared<const FoldFilter>();
  return instance;
}

void RegisterFoldFilter() {
  static std::once_flag once;
  std::call_once(once, [] {
    registry::RegisterTokenFilter(kName, FoldFilterConstructor);
  });
}

}  // namespace trovix::analysis::token::fold
