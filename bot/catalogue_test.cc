#include "bot/catalogue.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

namespace quotebot {
namespace {

using Quotes = std::vector<Quote>;

TEST(DecodeCatalogueTest, AcceptedShapes) {
  struct Case {
    const char* name;
    const char* json;
    Quotes want;
  } cases[] = {
      {"exact keys", R"([{"quote":"Bonjour","youtube_key":"k1"}])", {{"Bonjour", "k1"}}},
      {"file order kept", R"([{"quote":"a","youtube_key":"1"},{"quote":"b","youtube_key":"2"}])",
       {{"a", "1"}, {"b", "2"}}},
      {"case-insensitive keys", R"([{"QUOTE":"a","YouTube_Key":"k"}])", {{"a", "k"}}},
      {"exact wins over folded, either order",
       R"([{"Quote":"x","quote":"a","youtube_key":"k","YOUTUBE_KEY":"y"}])", {{"a", "k"}}},
      {"last folded key wins", R"([{"Quote":"x","QUOTE":"a"}])", {{"a", ""}}},
      {"kelvin sign folds to k", "[{\"youtube_\xE2\x84\xAA" "ey\":\"k\"}]", {{"", "k"}}},
      {"other keys ignored", R"([{"quote":"a","extra":{"n":[1,2]},"n":3}])", {{"a", ""}}},
      {"missing keys", R"([{}])", {{"", ""}}},
      {"null values", R"([{"quote":null,"youtube_key":null}])", {{"", ""}}},
      {"null exact does not fall back to folded", R"([{"Quote":"x","quote":null}])", {{"", ""}}},
      {"null element", R"([null,{"quote":"a","youtube_key":"k"}])", {{"", ""}, {"a", "k"}}},
      {"top-level null", "null", {}},
      {"empty array", "[]", {}},
      {"white space around", " \n\t[ ]\r\n ", {}},
      {"empty and repeated keys kept",
       R"([{"quote":"a","youtube_key":""},{"quote":"b","youtube_key":"k"},{"quote":"c","youtube_key":"k"}])",
       {{"a", ""}, {"b", "k"}, {"c", "k"}}},
      {"escapes and UTF-8", R"([{"quote":"l\u2019\u00e9t\u00e9 \"<&>\"\n","youtube_key":"a&b/c"}])",
       {{"l\u2019\u00e9t\u00e9 \"<&>\"\n", "a&b/c"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeCatalogue(c.json);
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(DecodeCatalogueTest, RejectedShapes) {
  struct Case {
    const char* name;
    const char* json;
    const char* message_part;
  } cases[] = {
      {"top-level object", R"({"quote":"a","youtube_key":"k"})", "an object"},
      {"top-level string", R"("a")", "a string"},
      {"top-level number", "3", "a number"},
      {"number as quote", R"([{"quote":3,"youtube_key":"k"}])", "\"quote\" holds a number"},
      {"boolean as key", R"([{"quote":"a","youtube_key":true}])", "\"youtube_key\" holds a boolean"},
      {"array as quote", R"([{"quote":["a"]}])", "holds an array"},
      {"bad value under a folded key", R"([{"quote":"a","QUOTE":1}])", "\"QUOTE\" holds a number"},
      {"string element", R"(["a"])", "element 0 is a string"},
      {"nested array element", R"([{"quote":"a"},[]])", "element 1 is an array"},
      {"malformed", R"([{"quote":"a",}])", "invalid JSON"},
      {"unterminated", R"([{"quote":"a")", "invalid JSON"},
      {"trailing data", R"([] [])", "invalid JSON"},
      {"trailing garbage", R"([]x)", "invalid JSON"},
      {"empty input", "", "invalid JSON"},
      {"invalid UTF-8", "[{\"quote\":\"\xff\"}]", "invalid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeCatalogue(c.json);
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.status().message().find(c.message_part), std::string::npos)
        << got.status().message();
    EXPECT_EQ(got.status().message().find("json.exception"), std::string::npos);
  }
}

class CatalogueFileTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/catalogue_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string dir_;
};

TEST_F(CatalogueFileTest, ReadsWholeFile) {
  std::string big(300000, 'x');  // several read chunks
  auto file = CatalogueFile::Open(Write("quotes.json", big));
  ASSERT_TRUE(file.ok()) << file.status().message();
  auto bytes = (*file)->ReadAll();
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, big);
}

TEST_F(CatalogueFileTest, LoadReportsEachStepWithItsPrefix) {
  auto missing = LoadCatalogue(dir_ + "/none.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message(), "Could not open quote file: open " + dir_ +
                                            "/none.json: No such file or directory");

  auto directory = LoadCatalogue(dir_);  // opens, but cannot be read
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.status().message(),
            "Could not read quote file: read " + dir_ + ": Is a directory");

  auto bad = LoadCatalogue(Write("bad.json", "{}"));
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.status().message().starts_with("Could not Unmarshal  quote file: "))
      << bad.status().message();
  EXPECT_FALSE(bad.status().cause().ok());

  auto good = LoadCatalogue(Write("good.json", R"([{"quote":"a","youtube_key":"k"}])"));
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, (Quotes{{"a", "k"}}));
}

}  // namespace
}  // namespace quotebot

namespace quotebot {
namespace {

TEST(ExampleCatalogueTest, DecodesWithDistinctKeys) {
  auto quotes = LoadCatalogue("../examples/quotes.json");
  ASSERT_TRUE(quotes.ok()) << quotes.status().message();
  EXPECT_GE(quotes->size(), 100u);
  std::set<std::string> keys;
  for (const Quote& q : *quotes) {
    EXPECT_FALSE(q.Quote.empty());
    EXPECT_TRUE(keys.insert(q.YoutubeKey).second) << q.YoutubeKey;
  }
}

}  // namespace
}  // namespace quotebot
