#include "engine/unicode/word_segmenter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/unicode/reference_word_breaks.h"
#include "engine/unicode/utf8.h"

namespace trovix::unicode {
namespace {

constexpr char kWordBreakTest[] =
    "/usr/share/unicode/auxiliary/WordBreakTest.txt";

std::string Utf8(char32_t c) {
  unsigned char buf[4];
  const uint32_t n = EncodeRune(c, buf);
  return std::string(reinterpret_cast<char*>(buf), n);
}

// All segments of `input`, checking on the way that they are non-empty,
// contiguous and cover the input exactly.
std::vector<Segment> SegmentAll(std::string_view input) {
  std::vector<Segment> out;
  WordSegmenter seg(input);
  Segment s;
  size_t offset = 0;
  while (seg.Next(&s)) {
    EXPECT_FALSE(s.text.empty());
    EXPECT_EQ(s.text.data(), input.data() + offset) << "gap or overlap";
    offset += s.text.size();
    EXPECT_LE(offset, input.size());
    EXPECT_EQ(seg.offset(), offset);
    out.push_back(s);
  }
  EXPECT_EQ(offset, input.size()) << "segments do not cover the input";
  EXPECT_FALSE(seg.Next(&s)) << "segments after the end";
  return out;
}

// NextWord returns exactly the segments of Next whose class is not kNone.
void ExpectNextWordAgrees(std::string_view input,
                          const std::vector<Segment>& segments) {
  WordSegmenter seg(input);
  Segment s;
  std::vector<std::string_view> got;
  while (seg.NextWord(&s)) {
    EXPECT_NE(s.segment_class, SegmentClass::kNone);
    got.push_back(s.text);
  }
  EXPECT_EQ(seg.offset(), input.size());
  std::vector<std::string_view> want;
  for (const Segment& w : segments) {
    if (w.segment_class != SegmentClass::kNone) want.push_back(w.text);
  }
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].data(), want[i].data());
    EXPECT_EQ(got[i].size(), want[i].size());
  }
}

// Every line of Unicode's own boundary tests: "÷" marks a boundary, "×" none.
TEST(WordSegmenterConformanceTest, EveryLineOfWordBreakTest) {
  std::ifstream in(kWordBreakTest);
  ASSERT_TRUE(in) << "cannot open " << kWordBreakTest
                  << " (Debian package unicode-data)";
  const std::string kBreak = "\xC3\xB7";    // ÷
  const std::string kNoBreak = "\xC3\x97";  // ×
  std::string line;
  int line_no = 0;
  int cases = 0;
  int failures = 0;
  while (std::getline(in, line)) {
    ++line_no;
    const std::string body = line.substr(0, line.find('#'));
    std::istringstream fields(body);
    std::string input;
    std::vector<size_t> expected;
    std::string field;
    while (fields >> field) {
      if (field == kBreak) {
        expected.push_back(input.size());
      } else if (field != kNoBreak) {
        input += Utf8(static_cast<char32_t>(std::stoul(field, nullptr, 16)));
      }
    }
    if (input.empty()) continue;
    ++cases;
    std::vector<size_t> got = {0};
    const std::vector<Segment> segments = SegmentAll(input);
    for (const Segment& s : segments) {
      got.push_back(got.back() + s.text.size());
    }
    ExpectNextWordAgrees(input, segments);
    if (got != expected && ++failures <= 20) {
      ADD_FAILURE() << "line " << line_no << ": " << line;
    }
    // The oracle used below must pass the same lines.
    if (testing::ReferenceWordBreaks(input) != expected && ++failures <= 20) {
      ADD_FAILURE() << "reference, line " << line_no << ": " << line;
    }
  }
  EXPECT_EQ(failures, 0);
  EXPECT_GT(cases, 1800) << "the test file looks truncated";
}

// Random strings over characters of every class, in the combinations the
// fast paths care about (runs of letters, separators, marks after spaces,
// invalid bytes next to words), against the literal rules.
TEST(WordSegmenterTest, AgreesWithReferenceOnGeneratedText) {
  // clang-format off
  const std::vector<std::string> alphabet = {
      "a", "Z", "q", "\u00e9", "\u00c9", "\u03a3", "\u05d0", "\u05e9", "5",
      "0", "\u0663", "\u30ab", "\u3072", "\u4e2d", "\u0e01", " ", "\u3000",
      "\t", "\r", "\n", "\u0085", ".", ",", ":", ";", "'", "\"", "\u2019",
      "_", "-", "!", "\u00ab", "\u0301", "\u00ad", "\u200d", "\U0001F1EB",
      "\U0001F600", "\u00a9", "\u00a0", "\xFF", "\xE2\x82", "\xC3",
      std::string(1, '\0')};
  // clang-format on
  std::mt19937 rng(29);
  for (int round = 0; round < 50000; ++round) {
    std::string input;
    const int length = static_cast<int>(rng() % 16);
    for (int k = 0; k < length; ++k) {
      // Letters and spaces are drawn more often, as in text.
      const uint32_t pick = rng() % (alphabet.size() + 6);
      input += pick < alphabet.size() ? alphabet[pick]
                                      : std::string(pick % 2 ? "b" : " ");
    }
    std::vector<size_t> got = {0};
    const std::vector<Segment> segments = SegmentAll(input);
    for (const Segment& s : segments) got.push_back(got.back() + s.text.size());
    const std::vector<size_t> want = testing::ReferenceWordBreaks(input);
    ASSERT_EQ(got, want) << "input bytes: " << ::testing::PrintToString(input);
  }
}

struct ClassCase {
  const char* name;
  std::string input;
  // Expected segments, as text and class.
  std::vector<std::pair<std::string, SegmentClass>> segments;
};

using C = SegmentClass;

TEST(WordSegmenterTest, SegmentsAndClasses) {
  const ClassCase kCases[] = {
      {"empty", "", {}},
      {"french elision",
       "L'homme a dit : « C'est l'été ! »",
       {{"L'homme", C::kLetter},
        {" ", C::kNone},
        {"a", C::kLetter},
        {" ", C::kNone},
        {"dit", C::kLetter},
        {" ", C::kNone},
        {":", C::kNone},
        {" ", C::kNone},
        {"«", C::kNone},
        {" ", C::kNone},
        {"C'est", C::kLetter},
        {" ", C::kNone},
        {"l'été", C::kLetter},
        {" ", C::kNone},
        {"!", C::kNone},
        {" ", C::kNone},
        {"»", C::kNone}}},
      {"typographic apostrophe", "aujourd’hui", {{"aujourd’hui", C::kLetter}}},
      {"hyphen splits",
       "peut-être",
       {{"peut", C::kLetter}, {"-", C::kNone}, {"être", C::kLetter}}},
      {"stops and colons inside words",
       "e.g. a:b",
       {{"e.g", C::kLetter},
        {".", C::kNone},
        {" ", C::kNone},
        {"a:b", C::kLetter}}},
      {"numbers",
       "1789 3,5 1.000.000",
       {{"1789", C::kNumber},
        {" ", C::kNone},
        {"3,5", C::kNumber},
        {" ", C::kNone},
        {"1.000.000", C::kNumber}}},
      {"trailing separator leaves the number",
       "12,",
       {{"12", C::kNumber}, {",", C::kNone}}},
      {"letters and digits mixed",
       "mp3 4x4",
       {{"mp3", C::kLetter}, {" ", C::kNone}, {"4x4", C::kLetter}}},
      {"connector joins", "snake_case", {{"snake_case", C::kLetter}}},
      {"connector alone is not a word", "__", {{"__", C::kNone}}},
      {"katakana word", "カタカナ", {{"カタカナ", C::kKana}}},
      {"hiragana splits", "ひら", {{"ひ", C::kKana}, {"ら", C::kKana}}},
      {"each ideograph alone",
       "中文字",
       {{"中", C::kIdeographic},
        {"文", C::kIdeographic},
        {"字", C::kIdeographic}}},
      {"thai letters are kept as words",
       "ไก่",
       {{"ไ", C::kLetter}, {"ก่", C::kLetter}}},
      {"combining mark stays with its letter",
       "Cafe\u0301!",
       {{"Cafe\u0301", C::kLetter}, {"!", C::kNone}}},
      {"emoji zwj sequence",
       "👩‍💻 ok",
       {{"👩‍💻", C::kNone}, {" ", C::kNone}, {"ok", C::kLetter}}},
      {"flags pair up", "🇫🇷🇩🇪", {{"🇫🇷", C::kNone}, {"🇩🇪", C::kNone}}},
      {"crlf is one segment",
       "a\r\nb",
       {{"a", C::kLetter}, {"\r\n", C::kNone}, {"b", C::kLetter}}},
      {"spaces join",
       "a   b",
       {{"a", C::kLetter}, {"   ", C::kNone}, {"b", C::kLetter}}},
      {"hebrew with geresh", "צה\"ל", {{"צה\"ל", C::kLetter}}},
  };
  for (const ClassCase& k : kCases) {
    SCOPED_TRACE(k.name);
    std::vector<std::pair<std::string, SegmentClass>> got;
    const std::vector<Segment> segments = SegmentAll(k.input);
    for (const Segment& s : segments) {
      got.emplace_back(std::string(s.text), s.segment_class);
    }
    EXPECT_EQ(got, k.segments);
    ExpectNextWordAgrees(k.input, segments);
  }
}

// Invalid bytes are one non-word character each and never join a word.
TEST(WordSegmenterTest, InvalidUtf8) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::pair<std::string, SegmentClass>> segments;
  };
  const Case kCases[] = {
      {"stray continuation in a word",
       "ab\x80"
       "cd",
       {{"ab", C::kLetter}, {"\x80", C::kNone}, {"cd", C::kLetter}}},
      {"truncated sequence at the end",
       "ab\xE2\x82",
       {{"ab", C::kLetter}, {"\xE2", C::kNone}, {"\x82", C::kNone}}},
      {"truncated four-byte lead",
       "\xF0\x9F",
       {{"\xF0", C::kNone}, {"\x9F", C::kNone}}},
      {"surrogate",
       "x\xED\xA0\x80",
       {{"x", C::kLetter},
        {"\xED", C::kNone},
        {"\xA0", C::kNone},
        {"\x80", C::kNone}}},
      {"nul bytes",
       std::string("a\0b", 3),
       {{"a", C::kLetter},
        {std::string(1, '\0'), C::kNone},
        {"b", C::kLetter}}},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    std::vector<std::pair<std::string, SegmentClass>> got;
    const std::vector<Segment> segments = SegmentAll(k.input);
    for (const Segment& s : segments) {
      got.emplace_back(std::string(s.text), s.segment_class);
    }
    EXPECT_EQ(got, k.segments);
    ExpectNextWordAgrees(k.input, segments);
  }
}

// A megabyte of one character class: no crash, exact cover, and the rules
// that join (or pair up) characters hold over the whole run.
TEST(WordSegmenterTest, LongRunsOfOneClass) {
  constexpr size_t kSize = 1 << 20;
  struct Case {
    const char* name;
    std::string unit;
    // For kSize bytes of `unit` repeated (the last one possibly cut short).
    size_t segments;
    size_t first_size;
    SegmentClass first_class;
  };
  const Case kCases[] = {
      {"letters", "a", 1, kSize, C::kLetter},
      {"digits", "7", 1, kSize, C::kNumber},
      {"accented letters", "é", 1, kSize, C::kLetter},
      // Every "." between two letters joins; the final one is left over.
      {"letter then stop", "a.", 2, kSize - 1, C::kLetter},
      // One per ideograph, and the cut-off last one is one invalid byte.
      {"ideographs", "中", kSize / 3 + 1, 3, C::kIdeographic},
      {"apostrophes", "'", kSize, 1, C::kNone},
      {"combining marks", "\u0301", 1, kSize, C::kNone},
      // The cut-off last joiner is one invalid byte.
      {"zero width joiners", "\u200D", 2, kSize - 1, C::kNone},
      // Flags: pairs of indicators, 8 bytes each.
      {"regional indicators", "🇫", kSize / 8, 8, C::kNone},
      {"spaces", " ", 1, kSize, C::kNone},
      {"invalid bytes", "\xFF", kSize, 1, C::kNone},
      {"nul bytes", std::string(1, '\0'), kSize, 1, C::kNone},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    std::string input;
    while (input.size() + k.unit.size() <= kSize) input += k.unit;
    // Fill up to exactly kSize with the first bytes of the unit: a truncated
    // sequence at the very end must not be read past.
    input += k.unit.substr(0, kSize - input.size());
    const std::vector<Segment> segments = SegmentAll(input);
    ExpectNextWordAgrees(input, segments);
    ASSERT_EQ(segments.size(), k.segments);
    EXPECT_EQ(segments.front().text.size(), k.first_size);
    EXPECT_EQ(segments.front().segment_class, k.first_class);
  }
}

}  // namespace
}  // namespace trovix::unicode
