// Test oracle: word boundaries by the rules of Unicode Standard Annex #29,
// written the slow, literal way (each boundary decided on its own, WB4 by
// scanning back and forth over Extend, Format and ZWJ). The segmenter's fast
// paths are checked against it on generated and fuzzed inputs. Not for use
// outside tests: it is quadratic on long runs of ignorable characters.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "engine/unicode/properties.h"
#include "engine/unicode/utf8.h"

namespace trovix::unicode::testing {

// The byte offsets of every boundary of `input`, 0 and input.size()
// included (just {0} for an empty input). Each invalid byte is one
// character of class Other.
inline std::vector<size_t> ReferenceWordBreaks(std::string_view input) {
  using W = WordBreak;
  struct C {
    W wb;
    bool pict;
    size_t offset;
  };
  std::vector<C> cs;
  const auto* p = reinterpret_cast<const unsigned char*>(input.data());
  for (size_t i = 0; i < input.size();) {
    const Rune r = DecodeRune(p + i, input.size() - i);
    cs.push_back(
        {WordBreakOf(r.code_point), IsExtendedPictographic(r.code_point), i});
    i += r.width;
  }
  auto ignorable = [&](size_t k) {
    return cs[k].wb == W::kExtend || cs[k].wb == W::kFormat ||
           cs[k].wb == W::kZWJ;
  };
  auto newline = [&](size_t k) {
    return cs[k].wb == W::kCR || cs[k].wb == W::kLF || cs[k].wb == W::kNewline;
  };
  auto ah = [](W w) { return w == W::kALetter || w == W::kHebrewLetter; };
  auto mid_letter_q = [](W w) {
    return w == W::kMidLetter || w == W::kMidNumLet || w == W::kSingleQuote;
  };
  auto mid_num_q = [](W w) {
    return w == W::kMidNum || w == W::kMidNumLet || w == W::kSingleQuote;
  };
  // The effective character ending at index k (WB4): -1 when k is an
  // ignorable with nothing but ignorables back to the start or a line break
  // (it then stands for itself, and no rule from WB5 on accepts it).
  auto effective_before = [&](long k) -> long {
    long j = k;
    while (j >= 0 && ignorable(static_cast<size_t>(j))) --j;
    if (j < 0 || newline(static_cast<size_t>(j))) return -1;
    return j;
  };
  auto wb_at = [&](long k) { return k < 0 ? W::kOther : cs[k].wb; };

  std::vector<size_t> breaks = {0};
  for (size_t k = 1; k < cs.size(); ++k) {
    const W l = cs[k - 1].wb;
    const W r = cs[k].wb;
    bool brk;
    if (l == W::kCR && r == W::kLF) {
      brk = false;  // WB3
    } else if (newline(k - 1) || newline(k)) {
      brk = true;  // WB3a, WB3b
    } else if (l == W::kZWJ && cs[k].pict) {
      brk = false;  // WB3c
    } else if (l == W::kWSegSpace && r == W::kWSegSpace) {
      brk = false;  // WB3d
    } else if (ignorable(k)) {
      brk = false;  // WB4
    } else {
      const long li = effective_before(static_cast<long>(k) - 1);
      const W el = wb_at(li);
      const W ell = li < 0 ? W::kOther : wb_at(effective_before(li - 1));
      size_t a = k + 1;
      while (a < cs.size() && ignorable(a)) ++a;
      const W rr = a < cs.size() ? cs[a].wb : W::kOther;
      long ri = 0;  // regional indicators ending at the effective left
      for (long j = li; j >= 0 && cs[j].wb == W::kRegionalIndicator;
           j = effective_before(j - 1)) {
        ++ri;
      }
      const bool join =
          li >= 0 &&
          ((ah(el) && ah(r)) ||                                 // WB5
           (ah(el) && mid_letter_q(r) && ah(rr)) ||             // WB6
           (ah(ell) && mid_letter_q(el) && ah(r)) ||            // WB7
           (el == W::kHebrewLetter && r == W::kSingleQuote) ||  // WB7a
           (el == W::kHebrewLetter && r == W::kDoubleQuote &&
            rr == W::kHebrewLetter) ||  // WB7b
           (ell == W::kHebrewLetter && el == W::kDoubleQuote &&
            r == W::kHebrewLetter) ||                                    // WB7c
           (el == W::kNumeric && r == W::kNumeric) ||                    // WB8
           (ah(el) && r == W::kNumeric) ||                               // WB9
           (el == W::kNumeric && ah(r)) ||                               // WB10
           (ell == W::kNumeric && mid_num_q(el) && r == W::kNumeric) ||  // 11
           (el == W::kNumeric && mid_num_q(r) && rr == W::kNumeric) ||   // 12
           (el == W::kKatakana && r == W::kKatakana) ||                  // WB13
           ((ah(el) || el == W::kNumeric || el == W::kKatakana ||
             el == W::kExtendNumLet) &&
            r == W::kExtendNumLet) ||  // WB13a
           (el == W::kExtendNumLet &&
            (ah(r) || r == W::kNumeric || r == W::kKatakana)) ||  // WB13b
           (el == W::kRegionalIndicator && r == W::kRegionalIndicator &&
            ri % 2 == 1));  // WB15, 16
      brk = !join;
    }
    if (brk) breaks.push_back(cs[k].offset);
  }
  if (!input.empty()) breaks.push_back(input.size());
  return breaks;
}

}  // namespace trovix::unicode::testing
