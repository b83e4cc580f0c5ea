/*
 * Checks how fields turn values into term statistics and how a document groups them. A small
 * tokenizer and an in-place lower-casing filter stand in for a real analyzer, so the expected
 * terms, offsets and positions can be worked out by hand. Text and date fields are analysed on
 * their own first; the composite tests then feed such results through Compose. The last test
 * covers sorting and byte counts in Document.
 */
#include "engine/document/document.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/analysis/analyzer.h"
#include "engine/analysis/datetime.h"
#include "engine/errors/format.h"

namespace trovix::document {
namespace {

// Splits at blanks; terms view the input.
class BlankTokenizer : public analysis::Tokenizer {
 public:
  // Positions count words from 1, while Start and End are byte offsets. "a b a" gives positions 1,
  // 2, 3 and starts 0, 2, 4.
  analysis::TokenStream Tokenize(std::span<char> input) const override {
    analysis::TokenStream out;
    int64_t pos = 0;
    size_t i = 0;
    while (i < input.size()) {
      while (i < input.size() && input[i] == ' ') ++i;
      size_t start = i;
      while (i < input.size() && input[i] != ' ') ++i;
      // After trailing blanks no word follows; stopping here avoids adding an empty token.
      if (i == start) break;
      analysis::Token t;
      t.Start = static_cast<int64_t>(start);
      t.End = static_cast<int64_t>(i);
      t.Term = input.subspan(start, i - start);
      t.Position = ++pos;
      out.Add(t);
    }
    return out;
  }
};

// Lower-cases ASCII letters in place, as a real lower-case filter may.
class InPlaceLower : public analysis::TokenFilter {
 public:
  // The terms are views, so this writes into whatever buffer was handed to the tokenizer. The
  // stored-value test relies on that.
  analysis::TokenStream Filter(analysis::TokenStream input) const override {
    for (analysis::Token* t : input.tokens()) {
      for (char& c : t->Term) c = static_cast<char>(std::tolower(c));
    }
    return input;
  }
};

std::shared_ptr<const analysis::Analyzer> LowerWords() {
  auto a = std::make_shared<analysis::Analyzer>();
  a->Tokenizer = std::make_shared<BlankTokenizer>();
  a->TokenFilters.push_back(std::make_shared<InPlaceLower>());
  return a;
}

// Copies the terms into an ordered set, so comparisons do not depend on the iteration order of the
// frequencies.
std::set<std::string> Terms(const analysis::TokenFrequencies& f) {
  std::set<std::string> out;
  for (const auto& [term, freq] : f) out.insert(term);
  return out;
}

// 2020-01-02T00:00:00Z in nanoseconds since the epoch.
constexpr int64_t k20200102 = 1577923200000000000;

// The seconds are UTC; the offset affects how the instant is shown, not which instant it is.
analysis::DateTime At(int64_t seconds, int32_t nanos = 0, int32_t offset = 0) {
  analysis::DateTime t;
  t.seconds = seconds;
  t.nanos = nanos;
  t.utc_offset_seconds = offset;
  return t;
}

TEST(IndexingOptionsTest, StringAndAccessors) {
  struct Case {
    uint32_t bits;
    const char* text;
  };
  // The bits add up: 1 is INDEXED, 2 STORE, 4 TV and 8 DV, so 11 = 1 + 2 + 8. The names appear in
  // bit order, whichever are set.
  const Case cases[] = {{0, ""},
                        {1, "INDEXED"},
                        {5, "INDEXED, TV"},
                        {8, "DV"},
                        {11, "INDEXED, STORE, DV"},
                        {15, "INDEXED, STORE, TV, DV"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    EXPECT_EQ(IndexingOptions(c.bits).String(), c.text);
  }
  IndexingOptions o = IndexField | IncludeTermVectors;
  EXPECT_TRUE(o.IsIndexed());
  EXPECT_FALSE(o.IsStored());
  EXPECT_TRUE(o.IncludeTermVectors());
  EXPECT_FALSE(o.IncludeDocValues());
  EXPECT_EQ(o.bits(), 5u);
}

TEST(TextFieldTest, StoredValueSurvivesInPlaceAnalysis) {
  // The capitals make in-place lower-casing visible; an all-lower-case text would compare equal in
  // both cases.
  const std::string text = "Je PENSE donc";
  struct Case {
    const char* name;
    IndexingOptions options;
    bool value_kept;
  };
  // Only a stored field is protected; an indexed-only field may be rewritten.
  const Case cases[] = {{"stored", IndexingOptions(15), true},
                        {"not stored", IndexField, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextField f("body", {}, c.options, LowerWords(), text);
    AnalyzedField a = f.Analyze();
    EXPECT_EQ(a.length, 3);
    EXPECT_EQ(Terms(a.frequencies),
              (std::set<std::string>{"je", "pense", "donc"}));
    // This also demands that the unstored value did change, so adding a copy for unstored fields
    // would fail the second case.
    EXPECT_EQ(f.Value() == text, c.value_kept) << f.Value();
    EXPECT_EQ(f.NumPlainTextBytes(), text.size());
  }
}

TEST(TextFieldTest, TermVectorsFollowTheOptions) {
  // Bits 15 include term vectors, so each occurrence of "a" gets a location. The second is word 3
  // and starts at byte 4, and the locations carry the field's array positions.
  TextField with("body", {2, 7}, IndexingOptions(15), LowerWords(), "a b a");
  AnalyzedField a = with.Analyze();
  const analysis::TokenFreq* fa = a.frequencies.Find("a");
  ASSERT_NE(fa, nullptr);
  EXPECT_EQ(fa->Frequency(), 2);
  ASSERT_EQ(fa->Locations.size(), 2u);
  EXPECT_EQ(fa->Locations[1]->Position, 3);
  EXPECT_EQ(fa->Locations[1]->Start, 4);
  EXPECT_EQ(std::vector<uint64_t>(fa->Locations[0]->ArrayPositions.begin(),
                                  fa->Locations[0]->ArrayPositions.end()),
            (std::vector<uint64_t>{2, 7}));

  TextField without("body", {}, IndexField, LowerWords(), "a b a");
  AnalyzedField b = without.Analyze();
  ASSERT_NE(b.frequencies.Find("a"), nullptr);
  // Occurrences are still counted without term vectors; just the locations are missing.
  EXPECT_EQ(b.frequencies.Find("a")->Frequency(), 2);
  EXPECT_TRUE(b.frequencies.Find("a")->Locations.empty());
}

TEST(TextFieldTest, WithoutAnalyzerTheWholeValueIsOneTerm) {
  // With a null analyzer neither the blank nor the capitals are touched, and the single token
  // spans all 11 bytes.
  TextField f("", {}, IndexingOptions(15), nullptr, "Hello World");
  AnalyzedField a = f.Analyze();
  EXPECT_EQ(a.length, 1);
  ASSERT_EQ(a.frequencies.size(), 1u);
  const analysis::TokenFreq* t = a.frequencies.Find("Hello World");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Frequency(), 1);
  ASSERT_EQ(t->Locations.size(), 1u);
  EXPECT_EQ(t->Locations[0]->End, 11);
  EXPECT_EQ(t->Locations[0]->Position, 1);
}

TEST(TextFieldTest, EmptyValueWithAnalyzerHasNoTerms) {
  // Differs from the case without an analyzer: here the tokenizer finds no word, so the length is
  // 0 and not 1.
  TextField f("", {}, IndexingOptions(15), LowerWords(), "");
  AnalyzedField a = f.Analyze();
  EXPECT_EQ(a.length, 0);
  EXPECT_TRUE(a.frequencies.empty());
}

TEST(DateTimeFieldTest, SixteenDistinctPrefixCodedTerms) {
  auto f = NewDateTimeFieldWithIndexingOptions(
      "", {}, At(k20200102 / 1000000000), IndexingOptions(11));
  ASSERT_TRUE(f.ok()) << f.status().message();
  // The first byte is 0x20 plus the shift, here 0; the other ten bytes carry the value.
  EXPECT_EQ(errors::HexSpaced((*f)->Value()),
            "20 01 15 72 7a 19 24 56 64 00 00");
  EXPECT_EQ((*f)->NumPlainTextBytes(), 8u);

  AnalyzedField a = (*f)->Analyze();
  EXPECT_EQ(a.length, 16);
  ASSERT_EQ(a.frequencies.size(), 16u);
  std::set<uint8_t> shift_bytes;
  for (const auto& [term, freq] : a.frequencies) {
    EXPECT_EQ(freq.Frequency(), 1);
    shift_bytes.insert(static_cast<uint8_t>(term[0]));
    auto shift = numeric::Shift(term);
    ASSERT_TRUE(shift.ok());
    EXPECT_EQ(term.size(), numeric::PrefixCodedLength(*shift));
    auto value = numeric::Int64(term);
    ASSERT_TRUE(value.ok());
    // A code with shift s drops the low s bits, so it decodes to the value with those bits
    // cleared. At shift 60 just 1 << 60 is left of this instant.
    EXPECT_EQ(*value, k20200102 >> *shift << *shift);
  }
  // Sixteen different first bytes, the lowest for shift 0 and the highest for shift 60, show that
  // no shift is repeated.
  EXPECT_EQ(shift_bytes.size(), 16u);
  EXPECT_EQ(*shift_bytes.begin(), 0x20);
  EXPECT_EQ(*shift_bytes.rbegin(), 0x20 + 60);
  // The coarsest term: 0x5c is 0x20 + 60, and 0x09 holds the top four bits, 0001, with the sign
  // bit flipped to 1001.
  EXPECT_NE(a.frequencies.Find(std::string("\x5c\x09", 2)), nullptr);
}

TEST(DateTimeFieldTest, RangeIsExactlyWhatNanosecondsExpress) {
  struct Case {
    const char* name;
    analysis::DateTime t;
    const char* error;  // nullptr: accepted
  };
  // Nanos count forward even before 1970, so the earliest instant is -9223372037 s + 145224192 ns,
  // which equals -9223372036854775808 ns, the smallest int64. The rejected neighbours are one
  // nanosecond further out.
  const Case cases[] = {
      {"earliest", At(-9223372037, 145224192), nullptr},
      {"before earliest", At(-9223372037, 145224191),
       "cannot represent 1677-09-21T00:12:43.145224191Z in this type"},
      {"latest", At(9223372036, 854775807), nullptr},
      {"after latest", At(9223372036, 854775808),
       "cannot represent 2262-04-11T23:47:16.854775808Z in this type"},
      {"year 1600", At(-11676096000),
       "cannot represent 1600-01-01T00:00:00Z in this type"},
      {"year 1600 with a zone", At(-11676096000 - 7200, 0, 7200),
       "cannot represent 1600-01-01T00:00:00+02:00 in this type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = NewDateTimeFieldWithIndexingOptions("when", {}, c.t,
                                                 IndexingOptions(11));
    if (c.error == nullptr) {
      ASSERT_TRUE(f.ok()) << f.status().message();
      // Decoding gives the same instant back, in UTC.
      auto back = (*f)->DateTime();
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(back->seconds, c.t.seconds);
      EXPECT_EQ(back->nanos, c.t.nanos);
      EXPECT_EQ(back->utc_offset_seconds, 0);
    } else {
      ASSERT_FALSE(f.ok());
      EXPECT_EQ(f.status().message(), c.error);
    }
  }
}

TEST(DateTimeFieldTest, ZoneIsDroppedOnDecoding) {
  // 10:20:30.5+02:00 is 08:20:30.5 UTC.
  auto f = NewDateTimeFieldWithIndexingOptions(
      "", {}, At(1577953230, 500000000, 7200), IndexingOptions(11));
  ASSERT_TRUE(f.ok());
  auto back = (*f)->DateTime();
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(FormatDateTime(*back), "2020-01-02T08:20:30.5Z");
}

// A composite field fed from one text field, as the index's analysis does.
class CompositeFieldTest : public testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so nothing composed in one test reaches
  // another. The temporary exclude list may die after this statement because the constructor
  // copies the names.
  std::unique_ptr<CompositeField> all_ = NewCompositeFieldWithIndexingOptions(
      "_all", true, {}, std::vector<std::string>{"_id"},
      IndexField | IncludeTermVectors);
};

TEST_F(CompositeFieldTest, InclusionRule) {
  std::vector<std::string> only_a = {"a", "x"};
  std::vector<std::string> no_x = {"x"};
  // "x" is in both lists and "b" in neither, which covers the conflict and the default of a field
  // that includes by list.
  auto listed = NewCompositeFieldWithIndexingOptions("c", false, only_a, no_x,
                                                     IndexField);
  struct Case {
    const CompositeField* field;
    const char* name;
    bool included;
  };
  const Case cases[] = {
      {all_.get(), "", true},     {all_.get(), "title", true},
      {all_.get(), "_id", false}, {listed.get(), "a", true},
      {listed.get(), "b", false}, {listed.get(), "x", false},  // exclusion wins
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.field->Name() << "/" << c.name);
    EXPECT_EQ(c.field->Includes(c.name), c.included);
  }
}

TEST_F(CompositeFieldTest, ComposeMergesAndTagsLocations) {
  // The source field's name is empty, which is still a valid name: it is included and becomes the
  // tag on the locations.
  TextField text("", {}, IndexingOptions(15), LowerWords(), "to be or be");
  AnalyzedField a = text.Analyze();
  all_->Compose(text.Name(), a.length, a.frequencies);
  TextField id("_id", {}, IndexingOptions(15), nullptr, "abc");
  AnalyzedField b = id.Analyze();
  all_->Compose(id.Name(), b.length, b.frequencies);  // excluded: ignored

  AnalyzedField all = all_->Analyze();
  // Four words from the text field; the excluded "_id" adds neither its length nor its term "abc".
  EXPECT_EQ(all.length, 4);
  EXPECT_EQ(Terms(all.frequencies), (std::set<std::string>{"to", "be", "or"}));
  const analysis::TokenFreq* be = all.frequencies.Find("be");
  ASSERT_NE(be, nullptr);
  EXPECT_EQ(be->Frequency(), 2);
  ASSERT_EQ(be->Locations.size(), 2u);
  for (const analysis::TokenLocation* l : be->Locations)
    EXPECT_EQ(l->Field, "");
  EXPECT_EQ(be->Locations[0]->Position, 2);
  EXPECT_EQ(be->Locations[1]->Position, 4);

  EXPECT_EQ(all_->NumPlainTextBytes(), 0u);
  EXPECT_TRUE(all_->Value().empty());
  EXPECT_TRUE(all_->ArrayPositions().empty());
}

TEST_F(CompositeFieldTest, TwoFieldsMergeIntoOneEntryNamingEachSource) {
  // The capital in "Hello" checks that merging works on analysed terms: both fields produce
  // "hello" and share one entry.
  TextField title("title", {}, IndexingOptions(15), LowerWords(),
                  "Hello world");
  TextField body("body", {}, IndexingOptions(15), LowerWords(), "hello");
  AnalyzedField t = title.Analyze();
  AnalyzedField b = body.Analyze();
  all_->Compose("title", t.length, t.frequencies);
  all_->Compose("body", b.length, b.frequencies);
  AnalyzedField all = all_->Analyze();
  // Two words from the title and one from the body.
  EXPECT_EQ(all.length, 3);
  const analysis::TokenFreq* hello = all.frequencies.Find("hello");
  ASSERT_NE(hello, nullptr);
  EXPECT_EQ(hello->Frequency(), 2);
  ASSERT_EQ(hello->Locations.size(), 2u);
  // Locations follow the order of the Compose calls, so the title's comes first.
  EXPECT_EQ(hello->Locations[0]->Field, "title");
  EXPECT_EQ(hello->Locations[1]->Field, "body");
}

TEST(DocumentTest, AddFieldSortsKindsAndCountsPlainText) {
  auto doc = NewDocument("key");
  EXPECT_EQ(doc->ID, "key");
  // AddField returns the document itself, which allows the chained calls; the regular fields keep
  // this order.
  doc
      ->AddField(std::make_unique<TextField>(
          "", std::vector<uint64_t>{}, IndexingOptions(15), nullptr, "hello"))
      .AddField(std::make_unique<TextField>(
          "_id", std::vector<uint64_t>{}, IndexingOptions(15), nullptr, "abc"));
  std::vector<std::string> exclude = {"_id"};
  doc->AddField(NewCompositeFieldWithIndexingOptions("_all", true, {}, exclude,
                                                     IndexingOptions(5)));
  // The composite field was added last through the same function, yet it must not show up among
  // the regular fields.
  ASSERT_EQ(doc->Fields.size(), 2u);
  ASSERT_EQ(doc->CompositeFields.size(), 1u);
  EXPECT_EQ(doc->CompositeFields[0]->Name(), "_all");
  // 5 + 3 for the fields, and the 5 bytes "_all" includes once more.
  EXPECT_EQ(doc->NumPlainTextBytes(), 13u);
}

}  // namespace
}  // namespace trovix::document
