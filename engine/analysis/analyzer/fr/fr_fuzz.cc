// Analyses arbitrary bytes with "fr" and "fr_prefix" and checks what any
// text must give: non-empty terms without an apostrophe look-alike, without
// an apostrophe at either end, without an ASCII capital and, where the term
// is valid UTF-8, without a non-spacing mark or a default-ignorable code
// point; and the "fr" tokens are exactly the "fr_prefix" tokens less the
// French stop words, with the same positions and offsets.
#include <unicode/uchar.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/analysis/analyzer/fr/fr.h"
#include "engine/analysis/lang/fr/stop_words_fr.h"
#include "engine/registry/cache.h"
#include "engine/unicode/utf8.h"

namespace {

namespace fr = trovix::analysis::analyzer::fr;
using trovix::analysis::Token;
using trovix::analysis::TokenStream;

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckTerm(std::string_view term) {
  Check(!term.empty());
  Check(term.front() != '\'' && term.back() != '\'');
  const auto* b = reinterpret_cast<const unsigned char*>(term.data());
  for (size_t i = 0; i < term.size();) {
    const trovix::unicode::Rune r =
        trovix::unicode::DecodeRune(b + i, term.size() - i);
    if (r.width == 1 && b[i] >= 0x80) {  // an invalid byte, kept as it was
      ++i;
      continue;
    }
    const auto c = static_cast<UChar32>(r.code_point);
    Check(!(c >= 'A' && c <= 'Z'));
    Check(c != 0x2019 && c != 0x2018 && c != 0x201B && c != 0x2032 &&
          c != 0x02BC && c != 0xFF07);
    Check(u_charType(c) != U_NON_SPACING_MARK);
    Check(!u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT));
    i += r.width;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* cache = [] {
    fr::RegisterFrenchAnalyzers();
    return trovix::registry::NewCache().release();
  }();
  static auto analyzer = cache->AnalyzerNamed(fr::kName).value();
  static auto prefix = cache->AnalyzerNamed(fr::kPrefixName).value();
  static auto stop =
      cache->TokenMapNamed(trovix::analysis::lang::fr::kStopName).value();

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  TokenStream all = prefix->AnalyzeCopy(text);
  TokenStream kept = analyzer->AnalyzeCopy(text);
  size_t k = 0;
  for (const Token* t : all) {
    CheckTerm(t->text());
    if (stop->Contains(t->text())) continue;
    Check(k < kept.size());
    const Token& u = kept[k++];
    Check(u.text() == t->text());
    Check(u.Position == t->Position && u.Start == t->Start && u.End == t->End);
  }
  Check(k == kept.size());
  return 0;
}
