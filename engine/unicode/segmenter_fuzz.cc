// Fuzz target: any bytes are cut into non-empty, contiguous segments that
// cover the input exactly, with a valid class; words never hold bytes that
// are not valid UTF-8; the boundaries are those of the literal rules; and
// NextWord yields exactly the word segments of Next.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "engine/unicode/reference_word_breaks.h"
#include "engine/unicode/utf8.h"
#include "engine/unicode/word_segmenter.h"

using trovix::unicode::DecodeRune;
using trovix::unicode::Segment;
using trovix::unicode::SegmentClass;
using trovix::unicode::WordSegmenter;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  WordSegmenter segmenter(input);
  Segment s;
  size_t offset = 0;
  std::vector<Segment> words;
  std::vector<size_t> breaks = {0};
  while (segmenter.Next(&s)) {
    breaks.push_back(breaks.back() + s.text.size());
    if (s.segment_class != SegmentClass::kNone) words.push_back(s);
    if (s.text.empty() || s.text.data() != input.data() + offset ||
        s.text.size() > size - offset ||
        static_cast<int>(s.segment_class) > 4) {
      std::abort();
    }
    if (s.segment_class != SegmentClass::kNone) {
      const auto* p = reinterpret_cast<const unsigned char*>(s.text.data());
      for (size_t i = 0; i < s.text.size();) {
        const auto r = DecodeRune(p + i, s.text.size() - i);
        // An invalid byte (not a real U+FFFD, which takes three) in a word.
        if (r.code_point == trovix::unicode::kReplacementCharacter &&
            r.width == 1) {
          std::abort();
        }
        i += r.width;
      }
    }
    offset += s.text.size();
    if (segmenter.offset() != offset) std::abort();
  }
  if (offset != size) std::abort();
  // The oracle is quadratic on long runs of marks: compare short inputs.
  if (size <= 4096 &&
      breaks != trovix::unicode::testing::ReferenceWordBreaks(input)) {
    std::abort();
  }

  WordSegmenter word_segmenter(input);
  size_t k = 0;
  while (word_segmenter.NextWord(&s)) {
    if (k >= words.size() || s.text.data() != words[k].text.data() ||
        s.text.size() != words[k].text.size() ||
        s.segment_class != words[k].segment_class) {
      std::abort();
    }
    ++k;
  }
  if (k != words.size()) std::abort();
  return 0;
}
