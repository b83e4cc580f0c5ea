/*
 * Feeds the catalogue decoders tables of JSON documents, and drives CatalogueFile and
 * LoadCatalogue over real files in a temporary directory. The first tables see only the public
 * DecodeCatalogue, which hides whether the one-pass decoder or the event fallback answered. The
 * later tests therefore call DecodeCatalogueFast first to pin which of the two takes a document,
 * and then hold DecodeCatalogue to expected records or to the tree decoder's answer. The last
 * decoder test replaces hand-picked rows with mutations of one document, where the tree decoder
 * alone says what is right. Very deep documents are kept away from the tree decoder because it
 * recurses.
 */
#include "bot/catalogue.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "bot/catalogue_internal.h"
#include "bot/testing/catalogue_tree.h"

namespace quotebot {
namespace {

using Quotes = std::vector<Quote>;

// The rows fix how keys compete. An exact key beats one that differs in case wherever it stands,
// and does so even when it holds null: {"Quote":"x","quote":null} gives an empty text, not "x". A
// null element still yields a record, so positions in the result match positions in the array.
TEST(DecodeCatalogueTest, AcceptedShapes) {
  struct Case {
    const char* name;
    // A plain C string ends at its first NUL, so a document with a NUL byte inside cannot be a row
    // here; the tables further down use std::string for that.
    const char* json;
    Quotes want;
  } cases[] = {
      {"exact keys",
       R"([{"quote":"Bonjour","youtube_key":"k1"}])",
       {{"Bonjour", "k1"}}},
      {"file order kept",
       R"([{"quote":"a","youtube_key":"1"},{"quote":"b","youtube_key":"2"}])",
       {{"a", "1"}, {"b", "2"}}},
      {"case-insensitive keys",
       R"([{"QUOTE":"a","YouTube_Key":"k"}])",
       {{"a", "k"}}},
      {"exact wins over folded, either order",
       R"([{"Quote":"x","quote":"a","youtube_key":"k","YOUTUBE_KEY":"y"}])",
       {{"a", "k"}}},
      {"last folded key wins", R"([{"Quote":"x","QUOTE":"a"}])", {{"a", ""}}},
      {"kelvin sign folds to k",
       "[{\"youtube_\xE2\x84\xAA"
       "ey\":\"k\"}]",
       {{"", "k"}}},
      {"other keys ignored",
       R"([{"quote":"a","extra":{"n":[1,2]},"n":3}])",
       {{"a", ""}}},
      {"missing keys", R"([{}])", {{"", ""}}},
      {"null values", R"([{"quote":null,"youtube_key":null}])", {{"", ""}}},
      {"null exact does not fall back to folded",
       R"([{"Quote":"x","quote":null}])",
       {{"", ""}}},
      {"null element",
       R"([null,{"quote":"a","youtube_key":"k"}])",
       {{"", ""}, {"a", "k"}}},
      {"top-level null", "null", {}},
      {"empty array", "[]", {}},
      {"white space around", " \n\t[ ]\r\n ", {}},
      {"empty and repeated keys kept",
       R"([{"quote":"a","youtube_key":""},{"quote":"b","youtube_key":"k"},{"quote":"c","youtube_key":"k"}])",
       {{"a", ""}, {"b", "k"}, {"c", "k"}}},
      {"escapes and UTF-8",
       R"([{"quote":"l\u2019\u00e9t\u00e9 \"<&>\"\n","youtube_key":"a&b/c"}])",
       {{"l\u2019\u00e9t\u00e9 \"<&>\"\n", "a&b/c"}}},
  };
  for (const Case& c : cases) {
    // All rows share the same assertion lines, so the trace is what tells a reader of a failure
    // which row it came from.
    SCOPED_TRACE(c.name);
    auto got = DecodeCatalogue(c.json);
    // Has to be an ASSERT, since the next line dereferences the result. It leaves the whole test,
    // so the rows after a failing one are not run.
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(*got, c.want);
  }
}

// Rejection covers values that would have lost anyway: in {"quote":"a","QUOTE":1} the exact key
// wins, yet the number under the folded key still fails the document. Elements are counted from 0,
// so the empty array in [{"quote":"a"},[]] is reported as element 1.
TEST(DecodeCatalogueTest, RejectedShapes) {
  struct Case {
    const char* name;
    const char* json;
    // Only a fragment, looked for anywhere in the message, so the library's own wording after
    // "invalid JSON" can vary without breaking a row.
    const char* message_part;
  } cases[] = {
      {"top-level object", R"({"quote":"a","youtube_key":"k"})", "an object"},
      {"top-level string", R"("a")", "a string"},
      {"top-level number", "3", "a number"},
      {"number as quote", R"([{"quote":3,"youtube_key":"k"}])",
       "\"quote\" holds a number"},
      {"boolean as key", R"([{"quote":"a","youtube_key":true}])",
       "\"youtube_key\" holds a boolean"},
      {"array as quote", R"([{"quote":["a"]}])", "holds an array"},
      {"bad value under a folded key", R"([{"quote":"a","QUOTE":1}])",
       "\"QUOTE\" holds a number"},
      {"string element", R"(["a"])", "element 0 is a string"},
      {"nested array element", R"([{"quote":"a"},[]])",
       "element 1 is an array"},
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
    // The JSON library starts its exception texts with a tag such as
    // [json.exception.parse_error.101]. InvalidJson strips it, and this catches one that slips
    // through.
    EXPECT_EQ(got.status().message().find("json.exception"), std::string::npos);
  }
}

// Gives each test a directory of its own, made in SetUp and removed with its contents in TearDown,
// so tests may reuse file names without seeing each other's files.
class CatalogueFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters with the name it picked, so this must be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/catalogue_test.XXXXXX";
    // A failure here leaves SetUp before dir_ is set. GoogleTest then skips the test body but
    // still runs TearDown.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the caller gets its path. Opening truncates, so writing the same name again
    // replaces the old content.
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

TEST_F(CatalogueFileTest, ReadsFilesOfEverySize) {
  // Empty, one byte, and large enough for the buffer to be advised onto
  // huge pages, with content that shows any misplaced chunk.
  for (size_t size : {size_t{0}, size_t{1}, size_t{9} << 20}) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    // Gives runs of 4093 equal letters: bytes 0 to 4092 are 'a', byte 4093 starts the 'b's, and
    // after 26 runs the letters begin again. As 4093 is no power of two, the runs drift against
    // power-of-two blocks: a block misplaced by 4096 bytes would put a 'b' where byte 0 should be
    // 'a'.
    for (size_t i = 0; i < size; ++i)
      content[i] = static_cast<char>('a' + (i / 4093) % 26);
    // The three sizes go through one name in turn, largest last, each write truncating the one
    // before.
    auto file = CatalogueFile::Open(Write("sized.json", content));
    ASSERT_TRUE(file.ok()) << file.status().message();
    auto bytes = (*file)->ReadAll();
    ASSERT_TRUE(bytes.ok()) << bytes.status().message();
    EXPECT_EQ(*bytes, content);
  }
}

// A rewrite in place of the same size within one tick of the file's clock
// leaves its times as they were: Holds compares the bytes themselves.
TEST_F(CatalogueFileTest, HoldsSeesARewriteInPlaceOfTheSameSize) {
  std::string content(200000, 'a');  // several read chunks
  const std::string path = Write("quotes.json", content);
  auto file = CatalogueFile::Open(path);
  ASSERT_TRUE(file.ok()) << file.status().message();
  auto bytes = (*file)->ReadAll();
  ASSERT_TRUE(bytes.ok());
  // Asked after ReadAll has gone through the file, and asked again below on the same object, so
  // the answer must not depend on where an earlier read stopped.
  EXPECT_TRUE((*file)->Holds(*bytes));
  // The content is one repeated letter, so the copy cut short here and the one lengthened below
  // agree with the file on every byte they share. Only the length gives them away.
  EXPECT_FALSE((*file)->Holds(bytes->substr(1)));  // the file is longer
  EXPECT_FALSE((*file)->Holds(*bytes + "a"));      // the file is shorter
  struct Case {
    const char* name;
    size_t at;
  };
  // The offsets reach the start, the middle and the end of the 200000 bytes, 199999 being the last
  // valid index; a comparison that stopped early would pass the first row and fail a later one.
  for (const Case& c :
       {Case{"first byte", 0}, Case{"past the first chunk", 70000},
        Case{"last byte", 199999}}) {
    SCOPED_TRACE(c.name);
    std::string changed = content;
    changed[c.at] = 'b';
    {
      // Opening for both input and output keeps the existing bytes, where a plain output stream
      // would truncate the file. The enclosing block closes the stream, so the changed byte has
      // reached the file before Holds looks at it.
      std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(c.at));
      f.put('b');
    }
    EXPECT_FALSE((*file)->Holds(*bytes));
    EXPECT_TRUE((*file)->Holds(changed));
    // Puts the original letter back, because the next row builds its expected text from the
    // unchanged content. Without this, byte 0 would still be 'b' in the second row and
    // Holds(changed) would be false.
    std::fstream(path, std::ios::in | std::ios::out | std::ios::binary)
        .seekp(static_cast<std::streamoff>(c.at))
        .put('a');
  }
}

// Walks LoadCatalogue through its steps in order: a path that cannot be opened, one that opens but
// cannot be read, one that reads but does not decode, and one that succeeds. The first two compare
// the full message, system error text included.
TEST_F(CatalogueFileTest, LoadReportsEachStepWithItsPrefix) {
  auto missing = LoadCatalogue(dir_ + "/none.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message(),
            "Could not open quote file: open " + dir_ +
                "/none.json: No such file or directory");

  auto directory = LoadCatalogue(dir_);  // opens, but cannot be read
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.status().message(),
            "Could not read quote file: read " + dir_ + ": Is a directory");

  // An empty object is well-formed JSON, so opening and reading succeed and the failure comes from
  // the decoder's demand for an array.
  auto bad = LoadCatalogue(Write("bad.json", "{}"));
  ASSERT_FALSE(bad.ok());
  // The two spaces after "Unmarshal" are part of the expected text; tidying them on one side only
  // breaks the test.
  EXPECT_TRUE(
      bad.status().message().starts_with("Could not Unmarshal  quote file: "))
      << bad.status().message();
  // The decoder's error must also survive as a status of its own under the prefixed one, not just
  // as text in the message.
  EXPECT_FALSE(bad.status().cause().ok());

  auto good =
      LoadCatalogue(Write("good.json", R"([{"quote":"a","youtube_key":"k"}])"));
  ASSERT_TRUE(good.ok());
  // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // comma inside them would split the macro's arguments.
  EXPECT_EQ(*good, (Quotes{{"a", "k"}}));
}

}  // namespace
}  // namespace quotebot

namespace quotebot {
namespace {

TEST(ExampleCatalogueTest, DecodesWithDistinctKeys) {
  // TROVIX_SOURCE_DIR has to be defined as a string literal, since it is joined to the path by
  // literal concatenation.
  auto quotes = LoadCatalogue(TROVIX_SOURCE_DIR "/examples/quotes.json");
  ASSERT_TRUE(quotes.ok()) << quotes.status().message();
  EXPECT_GE(quotes->size(), 100u);
  std::set<std::string> keys;
  for (const Quote& q : *quotes) {
    EXPECT_FALSE(q.Quote.empty());
    // insert reports false in second when the key is already in the set. The decoder itself keeps
    // repeated keys, so distinct keys are a rule for the example data and not something decoding
    // ensures.
    EXPECT_TRUE(keys.insert(q.YoutubeKey).second) << q.YoutubeKey;
  }
}

}  // namespace
}  // namespace quotebot

namespace quotebot {
namespace {

using catalogue_internal::DecodeCatalogueFast;
using catalogue_internal::DecodeCatalogueFromEvents;
using catalogue_internal::DecodeCatalogueWithTree;

// Mostly builds nesting, by pairing a repeated opener with an equally repeated closer; a count of
// zero gives an empty string.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Documents of the usual shape: the one-pass decoder must take them itself
// and agree with the tree decoder and with the expected records.
TEST(CatalogueDecodersTest, OnePassDecoderTakesValidDocuments) {
  struct Case {
    const char* name;
    // A std::string because one row holds a NUL byte and passes its length, 19, explicitly. The
    // two bytes after that NUL would be a syntax error if read, so the row shows that the document
    // ends there.
    std::string json;
    // The folded-key rows follow an ordered object, where a repeated key keeps its first place but
    // takes its last value. {"Quote":"a","QUOTE":"b","Quote":"c"} becomes Quote=c, QUOTE=b, and
    // the last distinct key, QUOTE, gives "b". {"QUOTE":"a","Quote":"b","QUOTE":"c"} becomes
    // QUOTE=c, Quote=b, and again gives "b".
    Quotes want;
  } cases[] = {
      {"simple escapes",
       R"([{"quote":"a\"b\\c\/d\be\ff\ng\rh\ti","youtube_key":"k"}])",
       {{"a\"b\\c/d\be\ff\ng\rh\ti", "k"}}},
      {"unicode escapes of 1 to 3 bytes and NUL",
       R"([{"quote":"\u0041\u00e9\u20AC\u0000z"}])",
       {{std::string("A\u00e9\u20ac\0z", 8), ""}}},
      {"surrogate pairs",
       R"([{"quote":"\ud83d\ude00\uD834\uDD1E"}])",
       {{"\U0001F600\U0001D11E", ""}}},
      {"raw UTF-8 of every length, edges included",
       "[{\"quote\":"
       "\"\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80"
       "\xF4\x8F\xBF\xBF\"}]",
       {{"\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80"
         "\xF4\x8F\xBF\xBF",
         ""}}},
      {"long text crossing block boundaries with an escape late",
       "[{\"quote\":\"" + Repeat("abcdefghij", 7) + "\\n" +
           Repeat("\xC3\xA9", 9) + "\"}]",
       {{Repeat("abcdefghij", 7) + "\n" + Repeat("\xC3\xA9", 9), ""}}},
      {"escaped key names",
       R"([{"\u0071uote":"a","youtube\u005Fkey":"k","quote\u0000":"x"}])",
       {{"a", "k"}}},
      {"repeated exact key: last value",
       R"([{"quote":"a","quote":"b"}])",
       {{"b", ""}}},
      {"repeated exact key ending in null",
       R"([{"quote":"a","quote":null,"Quote":"f"}])",
       {{"", ""}}},
      {"exact key before and after folded ones",
       R"([{"youtube_key":"k","YOUTUBE_KEY":"y"},{"Youtube_Key":"y","youtube_key":"k"}])",
       {{"", "k"}, {"", "k"}}},
      {"folded keys: the latest distinct key wins, holding its last value",
       R"([{"Quote":"a","QUOTE":"b","Quote":"c"}])",
       {{"b", ""}}},
      {"folded keys: a repeated key keeps its first place",
       R"([{"QUOTE":"a","Quote":"b","QUOTE":"c"}])",
       {{"b", ""}}},
      {"folded key ending in null",
       R"([{"Quote":"a","QUOTE":null}])",
       {{"", ""}}},
      {"kelvin sign keys",
       "[{\"YOUTUBE_\xE2\x84\xAA"
       "EY\":\"k\",\"youtube_\xE2\x84\xAA"
       "ey\":\"k2\"}]",
       {{"", "k2"}}},
      {"near misses are ignored",
       R"([{"quotes":"a","quot":"b","youtube-key":"c","":"d"}])",
       {{"", ""}}},
      {"fields reset between records",
       R"([{"Quote":"a","youtube_key":"k"},{},{"QUOTE":"b"}])",
       {{"a", "k"}, {"", ""}, {"b", ""}}},
      {"ignored values of every kind",
       R"([{"o":{"a":[1,-0,2.5e-3,1E+2,0.0,-12.5E-300,18446744073709551616,1e-99999],)"
       R"("b":{},"c":[],"d":[[{}],[[]]],"e":"\ud83d\ude00\"","f":true,"g":false,"h":null},)"
       R"("quote":"q"}])",
       {{"q", ""}}},
      {"white space everywhere",
       " \t\r\n[ \n{ \"quote\" :\t\"a\" ,\r\"youtube_key\"\n: null } , null "
       "]\n ",
       {{"a", ""}, {"", ""}}},
      {"null elements", "[null,{},null]", {{"", ""}, {"", ""}, {"", ""}}},
      {"top-level null", " null ", {}},
      {"byte-order mark", "\xEF\xBB\xBF [{\"quote\":\"a\"}]", {{"a", ""}}},
      {"a NUL byte ends the document",
       std::string("[{\"quote\":\"a\"}] \0x]", 19),
       {{"a", ""}}},
      {"deep nesting in an ignored value",
       "[{\"deep\":" + Repeat("[{\"a\":", 50000) + "1" + Repeat("}]", 50000) +
           ",\"quote\":\"q\"}]",
       {{"q", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts with a leftover record so that a decoder which appends, or which returns early on a
    // top-level null without clearing, fails the comparison.
    Quotes fast = {{"stale", "stale"}};
    EXPECT_TRUE(DecodeCatalogueFast(c.json, fast));
    EXPECT_EQ(fast, c.want);
    auto got = DecodeCatalogue(c.json);
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(*got, c.want);
    auto events = DecodeCatalogueFromEvents(c.json);
    ASSERT_TRUE(events.ok()) << events.status().message();
    EXPECT_EQ(*events, c.want);
    // Size stands in for depth here: the row nested 50000 times is over 400000 bytes long, while
    // the others stay far below the limit. A deep row shorter than this would reach the recursive
    // decoder.
    if (c.json.size() < 10000) {  // the tree decoder recurses on deep documents
      auto tree = DecodeCatalogueWithTree(c.json);
      ASSERT_TRUE(tree.ok()) << tree.status().message();
      EXPECT_EQ(*tree, c.want);
    }
  }
}

// Many records whose sizes change along the file, so that the record list
// grows from estimates that turn out wrong both ways.
TEST(CatalogueDecodersTest, ManyRecordsOfChangingSize) {
  std::string json = "[";
  Quotes want;
  for (int i = 0; i < 20000; ++i) {
    // Three phases: the first 100 texts run from 2000 to 2099 bytes, those up to record 14999 are
    // a single letter, and the rest are 40 copies of a three-byte string, 120 bytes. An estimate
    // made from the records seen so far is thus too large after the first change and too small
    // after the second.
    std::string text = i < 100 ? std::string(2000 + i, 'a')
                               : (i < 15000 ? "b" : Repeat("c\xC3\xA9", 40));
    // The running number makes each key unique, so a lost, doubled or swapped record shows up in
    // the comparison.
    std::string key = "k" + std::to_string(i);
    if (i > 0) json += ",";
    // Records 0, 7, 14 and so on are null elements, which must still come out as empty records in
    // their place.
    json += i % 7 == 0 ? "null"
                       : "{\"quote\":\"" + text + "\",\"youtube_key\":\"" +
                             key + "\"}";
    want.push_back(i % 7 == 0 ? Quote{} : Quote{text, key});
  }
  json += "]";
  Quotes fast;
  ASSERT_TRUE(DecodeCatalogueFast(json, fast));
  EXPECT_EQ(fast, want);
}

// Valid but unusual documents: the one-pass decoder leaves them to the tree
// decoder, and DecodeCatalogue still gives the records.
TEST(CatalogueDecodersTest, UnusualValidDocumentsFallBack) {
  // What these rows share is that the one-pass decoder gives up before it could know the document
  // is fine. In {"quote":1,"quote":"a"} the last value counts, so the number is harmless once the
  // text follows; 1e301 still fits a double, whose largest value is about 1.8e308.
  struct Case {
    const char* name;
    std::string json;
    Quotes want;
  } cases[] = {
      {"number too large to bound cheaply",
       R"([{"n":1e301,"quote":"a"}])",
       {{"a", ""}}},
      {"non-text value replaced by text",
       R"([{"quote":1,"quote":"a"}])",
       {{"a", ""}}},
      {"non-text folded value replaced by null",
       R"([{"Quote":[],"Quote":null}])",
       {{"", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Quotes fast;
    // Only the verdict is checked, because the contents of fast are unspecified after a false
    // return.
    EXPECT_FALSE(DecodeCatalogueFast(c.json, fast));
    auto got = DecodeCatalogue(c.json);
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(*got, c.want);
    auto tree = DecodeCatalogueWithTree(c.json);
    ASSERT_TRUE(tree.ok()) << tree.status().message();
    EXPECT_EQ(*tree, c.want);
  }
}

// Documents nested far deeper than a call stack could follow, which the
// one-pass decoder leaves to the fallback: each gets its answer.
TEST(CatalogueDecodersTest, DeepDocumentsGetAnAnswer) {
  // Each repetition opens an array and an object, so this is 200000 levels deep in about 800000
  // bytes.
  const std::string deep =
      Repeat("[{\"a\":", 100000) + "1" + Repeat("}]", 100000);
  struct Case {
    const char* name;
    std::string json;
    const char* message_start;  // empty: decodes
  } cases[] = {
      {"non-text field beside a deep value",
       "[{\"d\":" + deep + ",\"quote\":1}]",
       "element 0: key \"quote\" holds a number, not text"},
      {"deep value as a field", "[{\"quote\":\"a\"},{\"Quote\":" + deep + "}]",
       "element 1: key \"Quote\" holds an array, not text"},
      {"deep element", "[null," + deep + "]",
       "element 1 is an array, not an object"},
      {"deep top-level object", "{\"a\":" + deep + ",\"b\":1}",
       "the catalogue is an object, not an array of quotes"},
      {"unclosed", "[{\"d\":" + Repeat("[{\"a\":", 100000), "invalid JSON: "},
      {"valid after a byte-order mark and a huge number",
       "\xEF\xBB\xBF[{\"n\":1e301,\"d\":" + deep + ",\"quote\":\"q\"}]", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The tree decoder is not consulted, since it recurses; the expected answers are therefore
    // spelled out in the table.
    auto got = DecodeCatalogue(c.json);
    if (*c.message_start == '\0') {
      ASSERT_TRUE(got.ok()) << got.status().message();
      // The expected record is fixed here and not in the table, so a further row that decodes must
      // yield this same single record or bring a field of its own.
      EXPECT_EQ(*got, (Quotes{{"q", ""}}));
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.status().message().starts_with(c.message_start))
          << got.status().message();
    }
  }
}

// Invalid documents: the one-pass decoder gives up and the tree decoder's
// message is the answer.
TEST(CatalogueDecodersTest, InvalidDocumentsKeepTheTreeMessage) {
  struct Case {
    const char* name;
    // One row needs an embedded NUL and its explicit length of 5: the byte comes before the
    // closing bracket, so the array is left open. After a complete array the same byte is accepted
    // as the end, as the earlier table shows.
    std::string json;
    const char* message_part;
  } cases[] = {
      {"lone high surrogate", R"([{"quote":"\ud83d x"}])", "surrogate"},
      {"high surrogate then plain escape", R"([{"quote":"\ud83d\u0041"}])",
       "surrogate"},
      {"lone low surrogate", R"([{"quote":"\ude00"}])", "surrogate"},
      {"short hex escape", R"([{"quote":"\u12"}])", "invalid JSON"},
      {"bad hex digit", R"([{"quote":"\u12G4"}])", "invalid JSON"},
      {"unknown escape", R"([{"quote":"\x"}])", "invalid JSON"},
      {"overlong UTF-8", "[{\"quote\":\"\xC0\x80\"}]", "invalid JSON"},
      {"overlong three-byte UTF-8", "[{\"quote\":\"\xE0\x9F\xBF\"}]",
       "invalid JSON"},
      {"UTF-8 surrogate", "[{\"quote\":\"\xED\xA0\x80\"}]", "invalid JSON"},
      {"UTF-8 above U+10FFFF", "[{\"quote\":\"\xF4\x90\x80\x80\"}]",
       "invalid JSON"},
      {"cut UTF-8", "[{\"quote\":\"\xE2\x82\"}]", "invalid JSON"},
      {"stray continuation byte", "[{\"x\":\"\x80\"}]", "invalid JSON"},
      {"control character in an ignored key", "[{\"x\x01\":1}]",
       "invalid JSON"},
      {"raw line break in text", "[{\"quote\":\"a\nb\"}]", "invalid JSON"},
      {"number overflow", R"([{"n":1e400}])", "number overflow"},
      {"integer overflow", "[{\"n\":" + Repeat("9", 320) + "}]",
       "number overflow"},
      {"leading zero", R"([{"n":01}])", "invalid JSON"},
      {"bare minus", R"([{"n":-}])", "invalid JSON"},
      {"fraction without digits", R"([{"n":1.}])", "invalid JSON"},
      {"exponent without digits", R"([{"n":1e+}])", "invalid JSON"},
      {"truncated literal", R"([{"n":nul}])", "invalid JSON"},
      {"capitalised literal", R"([{"n":True}])", "invalid JSON"},
      {"missing colon", R"([{"quote" "a"}])", "invalid JSON"},
      {"trailing comma in object", R"([{"quote":"a",}])", "invalid JSON"},
      {"trailing comma in array", R"([{"quote":"a"},])", "invalid JSON"},
      {"mismatched bracket", R"([{"x":[1}]}])", "invalid JSON"},
      {"unquoted key", R"([{quote:"a"}])", "invalid JSON"},
      {"form feed is not white space", "[]\f", "invalid JSON"},
      {"cut byte-order mark", "\xEF\xBB[]", "invalid JSON"},
      {"byte-order mark not at the start", " \xEF\xBB\xBF[]", "invalid JSON"},
      {"NUL inside the array", std::string("[{}\0]", 5), "invalid JSON"},
      {"unclosed deep value", "[{\"d\":" + Repeat("[", 500), "invalid JSON"},
      {"text field holding an object", R"([{"youtube_key":{"a":1}}])",
       "holds an object"},
      {"last exact value not text", R"([{"quote":"a","quote":false}])",
       "holds a boolean"},
      {"top-level array of strings", R"(["a"])", "element 0 is a string"},
      {"top-level true", "true", "a boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Quotes fast;
    EXPECT_FALSE(DecodeCatalogueFast(c.json, fast));
    auto got = DecodeCatalogue(c.json);
    auto tree = DecodeCatalogueWithTree(c.json);
    ASSERT_FALSE(got.ok());
    ASSERT_FALSE(tree.ok());
    // Compares the whole message with the reference. The fragment check that follows is still
    // needed, because two decoders could agree on the wrong error.
    EXPECT_EQ(got.status().message(), tree.status().message());
    EXPECT_NE(got.status().message().find(c.message_part), std::string::npos)
        << got.status().message();
  }
}

// Every one-byte change and every cut of a document that touches each
// feature: whenever the one-pass decoder accepts, the tree decoder accepts
// the same records; DecodeCatalogue always answers as the tree decoder does.
TEST(CatalogueDecodersTest, MutationsAgreeWithTheTreeDecoder) {
  // Packs escapes, raw UTF-8, a surrogate pair, a folded key, numbers, literals, nesting and null
  // elements into one short text, so that a change at some position lands inside each of them.
  const std::string base =
      "[{\"quote\":\"l\\u2019\xC3\xA9t\xC3\xA9 "
      "\\ud83d\\ude00\",\"Youtube_Key\":\"k\","
      "\"x\":[1.5e3,-0,true,null,{\"a\":\"\\\"\"}]},null,{\"QUOTE\":null}]";
  // Besides structural characters and pieces of numbers, escapes and literals, the set has bytes
  // that upset text: NUL, a control character, a lone continuation byte, the first byte of a
  // three-byte sequence, and 0xFF, which never occurs in UTF-8.
  const char replacements[] = {'"', '\\', '{',    '}',    '[',    ']',   ',',
                               ':', ' ',  '0',    'e',    '-',    'u',   'n',
                               'K', '\0', '\x01', '\x80', '\xE2', '\xFF'};
  std::vector<std::string> inputs;
  for (size_t i = 0; i < base.size(); ++i) {
    // The cuts run from the empty input to one byte short of the whole. The unchanged document
    // enters through the replacements instead, when the new byte equals the old one, such as '['
    // at position 0.
    inputs.push_back(base.substr(0, i));
    for (char r : replacements) {
      std::string s = base;
      s[i] = r;
      inputs.push_back(s);
    }
    // Deleting a byte shifts the rest, which reaches errors an overwrite cannot, such as a lost
    // quote with its neighbours intact. Each position thus adds 22 inputs: one cut, 20
    // replacements and this.
    std::string dropped = base;
    dropped.erase(i, 1);
    inputs.push_back(dropped);
  }
  int fast_accepted = 0;
  for (const std::string& in : inputs) {
    SCOPED_TRACE(in);
    auto tree = DecodeCatalogueWithTree(in);
    Quotes fast;
    // A refusal is not a failure here, as the one-pass decoder may give up on valid input. Only
    // acceptance binds it to the reference's records.
    if (DecodeCatalogueFast(in, fast)) {
      ++fast_accepted;
      ASSERT_TRUE(tree.ok()) << tree.status().message();
      EXPECT_EQ(fast, *tree);
    }
    // The braces build a temporary list of both results that lives until the loop ends, so binding
    // by reference is fine. Unlike the one-pass decoder, these two must match the reference's
    // verdict on each input.
    for (auto& got : {DecodeCatalogue(in), DecodeCatalogueFromEvents(in)}) {
      ASSERT_EQ(got.ok(), tree.ok());
      if (tree.ok()) {
        EXPECT_EQ(*got, *tree);
      } else {
        EXPECT_EQ(got.status().message(), tree.status().message());
      }
    }
  }
  // The set must exercise the one-pass decoder, not only the fallback.
  EXPECT_GT(fast_accepted, 50);
}

}  // namespace
}  // namespace quotebot
