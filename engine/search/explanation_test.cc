/*
 * Compares the complete text from Explanation::String for small hand-built trees, covering
 * indentation, escapes, number forms and the error text. Because whole strings are compared, a
 * change in spacing or key order also fails here.
 */
#include "engine/search/explanation.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace trovix::search {
namespace {

TEST(ExplanationTest, StringIsIndentedJSON) {
  ExplanationPtr idf = NewExplanation(1.5, "idf(docFreq=1, maxDocs=3)");
  ExplanationPtr root =
      NewExplanation(0.25, "product of:",
                     {NewExplanation(2, "boost"), idf,
                      NewExplanation(1e-7, "tiny \"quoted\" <b>&\n")});
  EXPECT_EQ(root->String(),
            R"json({
  "value": 0.25,
  "message": "product of:",
  "children": [
    {
      "value": 2,
      "message": "boost"
    },
    {
      "value": 1.5,
      "message": "idf(docFreq=1, maxDocs=3)"
    },
    {
      "value": 1e-7,
      "message": "tiny \"quoted\" \u003cb\u003e\u0026\n"
    }
  ]
})json");
}

TEST(ExplanationTest, NumbersAndBytes) {
  struct Case {
    double value;
    std::string message;
    std::string want;
  };
  // 1e21 is the magnitude at which exponent form begins, and the lone byte 0xFF is not UTF-8, so
  // it becomes one replacement escape.
  const std::vector<Case> cases = {
      {0, "", "{\n  \"value\": 0,\n  \"message\": \"\"\n}"},
      {-3.25, "\x01", "{\n  \"value\": -3.25,\n  \"message\": \"\\u0001\"\n}"},
      {1e21, "caf\xc3\xa9",
       "{\n  \"value\": 1e+21,\n  \"message\": \"caf\xc3\xa9\"\n}"},
      {123456789.5, "\xff",
       "{\n  \"value\": 123456789.5,\n  \"message\": \"\\ufffd\"\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(NewExplanation(c.value, c.message)->String(), c.want);
  }
}

// The NaN sits in a child, so this also shows that a failure below the root replaces the whole
// text: what was already written for the root is dropped.
TEST(ExplanationTest, UnrepresentableValueGivesTheErrorText) {
  ExplanationPtr root = NewExplanation(
      1, "sum of:",
      {NewExplanation(std::numeric_limits<double>::quiet_NaN(), "bad")});
  EXPECT_EQ(root->String(),
            "error serializing explanation to json: json: unsupported value: "
            "NaN");
}

}  // namespace
}  // namespace trovix::search
