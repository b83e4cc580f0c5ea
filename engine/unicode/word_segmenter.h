// Word segmentation of UTF-8 text by the default word-boundary rules of
// Unicode Standard Annex #29 (rules WB1 to WB999, Unicode 15.0).
//
// The segmenter cuts its input into consecutive, non-overlapping segments
// that together cover every input byte, and labels each with a class:
// numbers, letter words, kana words and single ideographs are words; white
// space, punctuation, symbols and emoji are not. There is no dictionary
// segmentation: every ideograph is a segment of its own, as the annex's
// default rules say. Bytes that are not valid UTF-8 count as one non-word
// character each.
//
// The rules run as a state machine over the bytes, with the character
// properties taken from precomputed tables (properties.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace trovix::unicode {

namespace internal {
struct CharTables;
}  // namespace internal

enum class SegmentClass : uint8_t {
  kNone = 0,         // not a word
  kNumber = 1,       // digits with the separators kept inside numbers
  kLetter = 2,       // letters, or letters mixed with digits
  kKana = 3,         // Katakana or Hiragana
  kIdeographic = 4,  // one ideographic character
};

struct Segment {
  // A view into the segmenter's input.
  std::string_view text;
  SegmentClass segment_class;
};

// Walks the segments of one complete input, in input order.
//
// The input is not copied: it must outlive the segmenter and every segment
// returned. One segmenter is used by one thread at a time; any number of
// segmenters may run at once.
class WordSegmenter {
 public:
  explicit WordSegmenter(std::string_view input);

  // Stores the next segment in `*segment` and returns true, or returns false
  // when the whole input has been delivered.
  bool Next(Segment* segment);

  // Like Next, but skips the segments of class kNone: stores the next word
  // segment, or returns false when no word is left. The skipped bytes lie
  // between the previous segment returned and this one.
  bool NextWord(Segment* segment);

  // The byte offset where the next segment starts.
  size_t offset() const { return pos_; }

 private:
  size_t Scan(size_t start, uint32_t* kinds) const;

  const internal::CharTables* tables_;  // process-wide, immutable
  const unsigned char* data_;           // the caller's input
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace trovix::unicode
