/*
 * Checks the mapping from three sides: the fields a string turns into, the analyzer a path
 * resolves to, and the JSON and error messages that come out. Fixture tests each start from a
 * fresh NewIndexMapping and change its public members before use; the standard analyzer and the
 * default date-time parser are registered once for the suite. Many cases go through tables that
 * pair an input or a change with the expected outcome. Option sets are compared as bit sums, and
 * shared analyzers by pointer.
 */
#include "engine/mapping/index_mapping.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/analysis/analyzer/standard/standard.h"
#include "engine/analysis/datetime/optional/optional.h"
#include "engine/document/document.h"
#include "engine/errors/format.h"

namespace trovix::mapping {
namespace {

// GoogleTest makes a new fixture object for every test, so changes to m_ and whatever its cache
// has built do not carry over to the next.
class IndexMappingTest : public testing::Test {
 protected:
  // Runs once before the first test; without it the names "standard" and "dateTimeOptional" could
  // not be resolved.
  static void SetUpTestSuite() {
    analysis::analyzer::standard::RegisterStandardAnalyzer();
    analysis::datetime::optional::RegisterDateTimeParsers();
  }

  // Uses EXPECT because the ASSERT macros contain a bare return and cannot stand in a function
  // that returns a value.
  std::unique_ptr<document::Document> Map(std::string_view text) {
    auto doc = document::NewDocument("key");
    EXPECT_TRUE(m_->MapDocument(doc.get(), text).ok());
    return doc;
  }

  std::unique_ptr<IndexMappingImpl> m_ = NewIndexMapping();
};

std::set<std::string> Terms(const analysis::TokenFrequencies& f) {
  std::set<std::string> out;
  for (const auto& [term, freq] : f) out.insert(term);
  return out;
}

TEST_F(IndexMappingTest, FreshMappingNamesStandardAndAll) {
  EXPECT_EQ(m_->AnalyzerNameForPath("french"), "standard");
  EXPECT_EQ(m_->AnalyzerNameForPath("_all"), "standard");
  EXPECT_EQ(m_->FieldAnalyzer(""), "standard");
  EXPECT_EQ(m_->DefaultSearchField(), "_all");
}

// "types" is missing because there are no type mappings, while "analysis" appears as {} because
// NewIndexMapping sets an empty customAnalysis.
TEST_F(IndexMappingTest, SerialisedFormIsCompactAndOrdered) {
  auto json = m_->ToJSON();
  ASSERT_TRUE(json.ok()) << json.status().message();
  EXPECT_EQ(
      *json,
      "{\"default_mapping\":{\"enabled\":true,\"dynamic\":true},"
      "\"type_field\":\"_type\",\"default_type\":\"_default\","
      "\"default_analyzer\":\"standard\","
      "\"default_datetime_parser\":\"dateTimeOptional\","
      "\"default_field\":\"_all\",\"store_dynamic\":true,"
      "\"index_dynamic\":true,\"docvalues_dynamic\":true,\"analysis\":{}}");
}

TEST_F(IndexMappingTest, SerialisedFormLeavesOutEmptyParts) {
  // False and absent are the two values for which these keys are left out.
  m_->DocValuesDynamic = false;
  m_->CustomAnalysis.reset();
  auto& prop = m_->DefaultMapping.Properties["title"];
  prop = std::make_unique<DocumentMapping>();
  prop->Dynamic = false;
  FieldMapping f;
  f.Type = "text";
  f.Analyzer = "standard";
  f.Index = true;
  // Name, Store and the other unset members are empty or false, so just "type", "analyzer" and
  // "index" are written.
  prop->Fields.push_back(f);
  auto json = m_->ToJSON();
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json,
            "{\"default_mapping\":{\"enabled\":true,\"dynamic\":true,"
            "\"properties\":{\"title\":{\"enabled\":true,\"dynamic\":false,"
            "\"fields\":[{\"type\":\"text\",\"analyzer\":\"standard\","
            "\"index\":true}]}}},"
            "\"type_field\":\"_type\",\"default_type\":\"_default\","
            "\"default_analyzer\":\"standard\","
            "\"default_datetime_parser\":\"dateTimeOptional\","
            "\"default_field\":\"_all\",\"store_dynamic\":true,"
            "\"index_dynamic\":true}");
}

TEST_F(IndexMappingTest, SerialisingBadTextIsAnErrorNotACrash) {
  // These two bytes are not valid UTF-8, which makes the JSON library throw while dumping; ToJSON
  // has to turn that into a status.
  m_->DefaultAnalyzer = std::string("\xff\xfe", 2);
  auto json = m_->ToJSON();
  ASSERT_FALSE(json.ok());
  EXPECT_NE(json.status().message().find("error encoding index mapping: "),
            std::string::npos);
}

TEST_F(IndexMappingTest, ValidateBuildsTheDefaultsOnce) {
  ASSERT_TRUE(m_->Validate().ok());
  auto a = m_->AnalyzerNamed("standard");
  ASSERT_NE(a, nullptr);
  // Equal pointers show that the cache hands out the analyzer it already built.
  EXPECT_EQ(m_->AnalyzerNamed("standard"), a);
  EXPECT_NE(m_->DateTimeParserNamed(""), nullptr);
  EXPECT_EQ(m_->DateTimeParserNamed(""),
            m_->DateTimeParserNamed("dateTimeOptional"));
  EXPECT_EQ(m_->AnalyzerNamed("french"), nullptr);
  EXPECT_EQ(m_->DateTimeParserNamed("nope"), nullptr);
}

TEST_F(IndexMappingTest, ValidateReportsTheFirstBrokenComponent) {
  struct Case {
    const char* name;
    void (*change)(IndexMappingImpl&);
    const char* message;
  };
  const Case cases[] = {
      {"default analyzer",
       [](IndexMappingImpl& m) { m.DefaultAnalyzer = "french"; },
       "no analyzer with name or type 'french' registered"},
      {"default parser",
       [](IndexMappingImpl& m) { m.DefaultDateTimeParser = "someday"; },
       "no date time parser with name or type 'someday' registered"},
      {"field type",
       [](IndexMappingImpl& m) {
         auto sub = std::make_unique<DocumentMapping>();
         FieldMapping f;
         f.Type = "colour";
         sub->Fields.push_back(f);
         m.DefaultMapping.Properties["x"] = std::move(sub);
       },
       "unknown field type: 'colour'"},
      {"field analyzer in a type mapping",
       [](IndexMappingImpl& m) {
         FieldMapping f;
         f.Type = "text";
         f.Analyzer = "klingon";
         // operator[] creates the "quote" type mapping. The defaults are intact, so Validate gets
         // past them and reports this analyzer.
         m.TypeMapping["quote"].Fields.push_back(f);
       },
       "no analyzer with name or type 'klingon' registered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new mapping per case, or an earlier change could be reported first and hide the later one.
    auto m = NewIndexMapping();
    c.change(*m);
    errors::Status s = m->Validate();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.message(), c.message);
  }
}

// A date field holds nanoseconds since 1970 in a signed 64-bit number.
// 2262-04-11T23:47:16.854775807Z is exactly 2^63 - 1 and still fits; 1600 and 9999 parse as dates
// but fall outside, so they give no regular field (kNone). A date followed by other words is text.
TEST_F(IndexMappingTest, EveryQuoteKind) {
  ASSERT_TRUE(m_->Validate().ok());
  auto standard = m_->AnalyzerNamed("standard");
  enum Kind { kText, kDate, kNone };
  struct Case {
    const char* text;
    Kind kind;
  };
  const Case cases[] = {
      {"Je pense, donc je suis", kText},
      {"2019-03-04", kDate},
      {"2019-03-04 en été", kText},
      {"2020-01-02T10:20:30.5+02:00", kDate},
      {"2262-04-11T23:47:16.854775807Z", kDate},
      {"1600-01-01", kNone},
      {"9999-12-31 23:59:59", kNone},
      {"", kText},
      {"\xff\xfe not utf-8 \xc3", kText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = Map(c.text);
    ASSERT_EQ(doc->CompositeFields.size(), 1u);
    const document::CompositeField& all = *doc->CompositeFields[0];
    EXPECT_EQ(all.Name(), "_all");
    // 5 is index (1) plus term vectors (4). Below, a text field has all four options, 15, and a
    // date field lacks the term vectors: 15 - 4 = 11.
    EXPECT_EQ(all.Options().bits(), 5u);
    EXPECT_TRUE(all.Includes(""));
    EXPECT_FALSE(all.Includes("_id"));
    switch (c.kind) {
      case kText: {
        ASSERT_EQ(doc->Fields.size(), 1u);
        auto* f = dynamic_cast<document::TextField*>(doc->Fields[0].get());
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->Name(), "");
        EXPECT_TRUE(f->ArrayPositions().empty());
        EXPECT_EQ(f->Options().bits(), 15u);
        EXPECT_EQ(f->Analyzer(), standard);
        EXPECT_EQ(f->Value(), c.text);
        break;
      }
      case kDate: {
        ASSERT_EQ(doc->Fields.size(), 1u);
        auto* f = dynamic_cast<document::DateTimeField*>(doc->Fields[0].get());
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->Name(), "");
        EXPECT_EQ(f->Options().bits(), 11u);
        // The empty name selects DefaultDateTimeParser, the parser the mapping itself used, so the
        // expected code comes from the same instant.
        auto parsed = m_->DateTimeParserNamed("")->ParseDateTime(c.text);
        ASSERT_TRUE(parsed.ok());
        auto code = numeric::NewPrefixCodedInt64(*parsed->UnixNanos(), 0);
        ASSERT_TRUE(code.ok());
        EXPECT_EQ(f->Value(), code->bytes());
        break;
      }
      // The composite field was already checked above: a dropped date still leaves a document with
      // "_all".
      case kNone:
        EXPECT_TRUE(doc->Fields.empty());
        break;
    }
  }
}

TEST_F(IndexMappingTest, QuoteTermsReachAll) {
  ASSERT_TRUE(m_->Validate().ok());
  auto doc = Map("Je pense, donc je suis");
  auto text = doc->Fields[0]->Analyze();
  auto& all = *doc->CompositeFields[0];
  // Mapping alone leaves "_all" without terms; they come in through Compose, here called by hand.
  all.Compose(doc->Fields[0]->Name(), text.length, text.frequencies);
  auto composed = all.Analyze();
  EXPECT_EQ(composed.length, text.length);
  EXPECT_EQ(Terms(composed.frequencies), Terms(text.frequencies));
  EXPECT_TRUE(composed.frequencies.Find("pense") != nullptr);
  // Stored value untouched by lower-casing.
  EXPECT_EQ(doc->Fields[0]->Value(), "Je pense, donc je suis");
  // The text has 22 bytes, so the expected count is 44.
  EXPECT_EQ(doc->NumPlainTextBytes(),
            2 * std::string("Je pense, donc je suis").size());
}

TEST_F(IndexMappingTest, UnknownAnalyzerWithoutValidationIndexesTheWholeText) {
  // Validate is not called, so the bad name shows up only as a null analyzer on the field, and the
  // whole value becomes a single term.
  m_->DefaultAnalyzer = "french";
  EXPECT_EQ(m_->AnalyzerNameForPath("french"), "french");
  auto doc = Map("Je pense");
  ASSERT_EQ(doc->Fields.size(), 1u);
  auto* f = dynamic_cast<document::TextField*>(doc->Fields[0].get());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Analyzer(), nullptr);
  auto a = f->Analyze();
  EXPECT_EQ(a.length, 1);
  EXPECT_EQ(Terms(a.frequencies), (std::set<std::string>{"Je pense"}));
}

TEST_F(IndexMappingTest, MissingParserMapsNothingButAll) {
  // Date detection runs before the text fallback, so without a parser even plain words give no
  // field.
  m_->DefaultDateTimeParser = "someday";
  auto doc = Map("Je pense");
  EXPECT_TRUE(doc->Fields.empty());
  EXPECT_EQ(doc->CompositeFields.size(), 1u);
}

TEST_F(IndexMappingTest, MappingChoicesOfTheDocumentMapping) {
  struct Case {
    const char* name;
    void (*change)(IndexMappingImpl&);
    size_t fields;
    size_t composites;
    bool all_includes_text;
  };
  const Case cases[] = {
      {"disabled",
       [](IndexMappingImpl& m) { m.DefaultMapping.Enabled = false; }, 0, 0,
       false},
      {"not dynamic",
       [](IndexMappingImpl& m) { m.DefaultMapping.Dynamic = false; }, 0, 1,
       true},
      {"_all disabled",
       [](IndexMappingImpl& m) {
         // MapString looks up a sub-mapping named "_all" and skips the composite field when it is
         // disabled.
         auto all = std::make_unique<DocumentMapping>();
         all->Enabled = false;
         m.DefaultMapping.Properties["_all"] = std::move(all);
       },
       1, 0, false},
      {"explicit field kept out of _all",
       [](IndexMappingImpl& m) {
         auto root = std::make_unique<DocumentMapping>();
         FieldMapping f;
         f.Type = "text";
         f.Index = true;
         f.IncludeInAll = false;
         root->Fields.push_back(f);
         // The bare string sits at the empty path, so this is its explicit mapping. With
         // IncludeInAll false its empty field name goes on the exclusion list, and Includes("")
         // turns false.
         m.DefaultMapping.Properties[""] = std::move(root);
       },
       1, 1, false},
      {"type mapping by default type",
       [](IndexMappingImpl& m) { m.TypeMapping["_default"].Enabled = false; },
       0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = NewIndexMapping();
    c.change(*m);
    auto doc = document::NewDocument("key");
    ASSERT_TRUE(m->MapDocument(doc.get(), "some words").ok());
    EXPECT_EQ(doc->Fields.size(), c.fields);
    ASSERT_EQ(doc->CompositeFields.size(), c.composites);
    if (c.composites == 1) {
      EXPECT_EQ(doc->CompositeFields[0]->Includes(""), c.all_includes_text);
    }
  }
}

TEST_F(IndexMappingTest, ExplicitFieldMappingOptionsAndAnalyzer) {
  auto root = std::make_unique<DocumentMapping>();
  FieldMapping f;
  f.Type = "text";
  f.Index = true;
  f.Analyzer = "standard";
  root->Fields.push_back(f);
  m_->DefaultMapping.Properties[""] = std::move(root);
  EXPECT_EQ(m_->AnalyzerNameForPath(""), "standard");
  auto doc = Map("Hello");
  ASSERT_EQ(doc->Fields.size(), 1u);
  // Only Index is set, so the sum is 1; the dynamic defaults for storing and doc values do not
  // reach an explicit mapping.
  EXPECT_EQ(doc->Fields[0]->Options().bits(), 1u);
}

TEST_F(IndexMappingTest, OtherValueKindsAreRefused) {
  const nlohmann::json values[] = {42, true, nullptr, {1, 2}, {{"quote", "x"}}};
  for (const nlohmann::json& v : values) {
    SCOPED_TRACE(v.dump());
    auto doc = document::NewDocument("key");
    errors::Status s = m_->MapDocument(doc.get(), v);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.message(),
              std::string("cannot map a value of type ") + v.type_name());
    EXPECT_TRUE(doc->Fields.empty());
    EXPECT_TRUE(doc->CompositeFields.empty());
  }
  // A JSON string takes the same path as a bare one, date detection included.
  auto doc = document::NewDocument("key");
  ASSERT_TRUE(m_->MapDocument(doc.get(), nlohmann::json("2019-03-04")).ok());
  ASSERT_EQ(doc->Fields.size(), 1u);
  EXPECT_NE(dynamic_cast<document::DateTimeField*>(doc->Fields[0].get()),
            nullptr);
}

TEST_F(IndexMappingTest, AnalyzeTextPassesTheCacheErrorOn) {
  // No Validate call is needed: the cache builds "standard" on demand. The expected terms are
  // lower-cased and lack "The".
  auto tokens = m_->AnalyzeText("standard", "The Quick fox");
  ASSERT_TRUE(tokens.ok());
  std::vector<std::string> terms;
  for (const analysis::Token* t : tokens->tokens())
    terms.emplace_back(t->text());
  EXPECT_EQ(terms, (std::vector<std::string>{"quick", "fox"}));
  auto bad = m_->AnalyzeText("french", "x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(),
            "no analyzer with name or type 'french' registered");
}

// Only names are resolved here and no analyzer is built, so the table can use names such as
// "renamed" that are not registered.
TEST_F(IndexMappingTest, AnalyzerNameForPathLooksInTypesThenDefaultMapping) {
  auto field = [](std::string name, std::string analyzer) {
    FieldMapping f;
    f.Name = std::move(name);
    f.Type = "text";
    f.Analyzer = std::move(analyzer);
    return f;
  };
  DocumentMapping& quote = m_->TypeMapping["quote"];
  quote.Properties["title"] = std::make_unique<DocumentMapping>();
  // The default mapping below also has a "title" with the analyzer "loses", which must not be
  // returned.
  quote.Properties["title"]->Fields.push_back(field("", "keyword"));
  quote.Properties["t"] = std::make_unique<DocumentMapping>();
  quote.Properties["t"]->Fields.push_back(field("headline", "renamed"));
  quote.Properties["body"] = std::make_unique<DocumentMapping>();
  quote.Properties["body"]->DefaultAnalyzer = "inherited";
  m_->DefaultMapping.Properties["a"] = std::make_unique<DocumentMapping>();
  m_->DefaultMapping.Properties["a"]->Fields.push_back(field("", "simple"));
  m_->DefaultMapping.Properties["title"] = std::make_unique<DocumentMapping>();
  m_->DefaultMapping.Properties["title"]->Fields.push_back(field("", "loses"));

  struct Case {
    const char* path;
    const char* analyzer;
  };
  const Case cases[] = {
      {"title", "keyword"},        // a type mapping's field comes first
      {"headline", "renamed"},     // a field mapping naming itself
      {"a", "simple"},             // the default mapping's first field
      {"body.text", "inherited"},  // a type mapping's inherited default
      {"french", "standard"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(m_->AnalyzerNameForPath(c.path), c.analyzer);
  }
}

// The tree is root, a, b, c, with default analyzers on root, a and c.
TEST(DocumentMappingTest, PathWalks) {
  DocumentMapping root;
  auto a = std::make_unique<DocumentMapping>();
  a->DefaultAnalyzer = "outer";
  auto b = std::make_unique<DocumentMapping>();
  auto c = std::make_unique<DocumentMapping>();
  c->DefaultAnalyzer = "inner";
  // Raw pointers are taken before the moves; moving a unique_ptr leaves the object where it is, so
  // they stay valid for the comparisons.
  DocumentMapping* bp = b.get();
  DocumentMapping* cp = c.get();
  b->Properties["c"] = std::move(c);
  DocumentMapping* ap = a.get();
  a->Properties["b"] = std::move(b);
  root.Properties["a"] = std::move(a);
  // Expected to stay unseen: paths that match no property give "", not "own", which leaves the
  // fallback to the caller.
  root.DefaultAnalyzer = "own";

  struct Case {
    const char* path;
    const DocumentMapping* exact;
    const DocumentMapping* closest;
    const char* analyzer;
  };
  // "a.x.c" gets as far as a and stops at x, so there is no exact mapping, the closest is a, and
  // the analyzer is a's "outer".
  const Case cases[] = {
      {"", nullptr, &root, ""},          {"a", ap, ap, "outer"},
      {"a.b", bp, bp, "outer"},          {"a.b.c", cp, cp, "inner"},
      {"a.x.c", nullptr, ap, "outer"},   {"x", nullptr, &root, ""},
      {"a.b.c.d", nullptr, cp, "inner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(root.documentMappingForPath(c.path), c.exact);
    EXPECT_EQ(root.closestDocMapping(c.path), c.closest);
    EXPECT_EQ(root.defaultAnalyzerName(DecodePath(c.path)), c.analyzer);
  }
  // The empty path is one empty element, not an empty list, and empty elements between dots are
  // kept.
  EXPECT_EQ(DecodePath(""), std::vector<std::string>{""});
  EXPECT_EQ(DecodePath("a..b"), (std::vector<std::string>{"a", "", "b"}));
}

TEST_F(IndexMappingTest, ConcurrentMappingSharesOneAnalyzer) {
  // The cache starts empty, so the threads race to build "standard".
  constexpr int kThreads = 4;
  // Sized up front; each thread writes only its own slot, so no lock is needed.
  std::vector<std::shared_ptr<const analysis::Analyzer>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([this, i, &seen] {
      for (int n = 0; n < 50; ++n) {
        auto doc = document::NewDocument("k");
        // Odd rounds map a date and even ones text, 25 of each per thread; only the text fields
        // carry an analyzer to record.
        if (!m_->MapDocument(doc.get(), n % 2 ? "2019-03-04" : "un deux trois")
                 .ok()) {
          return;
        }
        if (n % 2 == 0 && doc->Fields.size() == 1) {
          auto* f = dynamic_cast<document::TextField*>(doc->Fields[0].get());
          if (f != nullptr) seen[i] = f->Analyzer();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  // The same pointer in every slot means the racing threads ended up with a single analyzer.
  for (const auto& a : seen) EXPECT_EQ(a, seen[0]);
}

}  // namespace
}  // namespace trovix::mapping
