/*
 * Tests the parser both built directly from patterns and built by a cache from configuration. The
 * second way needs the type registered first, because the cache finds the constructor through the
 * "type" entry.
 */
#include "engine/analysis/datetime/flexible/flexible.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "engine/registry/cache.h"
#include "engine/registry/registry.h"

namespace trovix::analysis::datetime::flexible {
namespace {

TEST(FlexibleParserTest, FirstMatchingLayoutWins) {
  // Both layouts match "01-02"; the first decides (day-month vs month-day).
  DateTimeParser parser({"YYYY DD-MM", "YYYY MM-DD"});
  // The first layout reads 01 as the day and 02 as the month, giving 1 February; the second would
  // give 2 January.
  auto t = parser.ParseDateTime("2020 01-02");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->UnixNanos(), 1580515200000000000);  // 2020-02-01
  // 13 is no month, so the first layout fails and the second reads it.
  auto second = parser.ParseDateTime("2020 12-13");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->UnixNanos(), 1607817600000000000);  // 2020-12-13
}

TEST(FlexibleParserTest, NoMatchIsInvalidDateTime) {
  DateTimeParser parser({"YYYY-MM-DD"});
  auto t = parser.ParseDateTime("not a date");
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(t.status().Is(AnalysisError::kInvalidDateTime));
  EXPECT_EQ(t.status().message(),
            "unable to parse datetime with any of the layouts");

  // An empty list is accepted at construction, but then even a well-formed date finds no layout.
  DateTimeParser none({});
  EXPECT_FALSE(none.ParseDateTime("2020-01-02").ok());
}

TEST(FlexibleParserTest, RegisteredTypeReadsLayoutsFromConfig) {
  RegisterFlexibleDateTimeParser();
  RegisterFlexibleDateTimeParser();  // idempotent
  registry::Cache cache;

  // The number 42 is skipped without an error. The date with full stops below parses only if the
  // string after it was kept.
  nlohmann::json config = {{"type", std::string(Name)},
                           {"layouts", {"YYYY/MM/DD", 42, "DD.MM.YYYY"}}};
  auto parser = cache.DefineDateTimeParser("mine", config);
  ASSERT_TRUE(parser.ok()) << parser.status().message();
  auto a = (*parser)->ParseDateTime("2020/01/02");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->UnixNanos(), 1577923200000000000);
  auto b = (*parser)->ParseDateTime("02.01.2020");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->UnixNanos(), 1577923200000000000);

  struct Case {
    const char* name;
    nlohmann::json config;
  };
  // Both fail in the constructor: the first has no "layouts" entry, the second has a string where
  // a list is needed.
  const Case bad[] = {
      {"missing", {{"type", std::string(Name)}}},
      {"not a list", {{"type", std::string(Name)}, {"layouts", "YYYY"}}},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    auto p = cache.DefineDateTimeParser(c.name, c.config);
    ASSERT_FALSE(p.ok());
    // The part before the colon is not in the constructor's own message; it is put in front on the
    // way through the cache.
    EXPECT_EQ(p.status().message(),
              "error building date time parser: must specify layouts");
  }
}

}  // namespace
}  // namespace trovix::analysis::datetime::flexible
