// Helpers for filters that rebuild a term from code points.
#pragma once

#include <span>
#include <string>

namespace trovix::analysis {

// Encodes `runes` in UTF-8 into `buf` as long as each next encoding fits
// within buf's length; the first time one would not fit, `spill` is resized
// to 4 bytes per rune, what was written so far is copied into it and the
// encoding continues there. Returns the written prefix (of `buf` or of
// `spill`; it lives as long as that storage). Code points that are not
// Unicode scalar values are encoded as U+FFFD.
std::span<char> BuildTermFromRunesOptimistic(std::span<char> buf,
                                             std::span<const char32_t> runes,
                                             std::string& spill);

}  // namespace trovix::analysis
