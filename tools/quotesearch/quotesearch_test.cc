// End-to-end tests of the quotesearch program: they run the built binary on
// small catalogues and compare its output with the quote index run in this
// process on the same catalogue.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bot/catalogue.h"
#include "bot/index/quote_index.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Five records that make three documents: "sans clef" has an empty key and null has no key at all.
// The second record spells its field names with other capitals and must still be read. "chat" and
// "chien" each occur in two quotes, and only k-both holds both, which the expected totals and
// ranks below rely on.
constexpr char kCatalogue[] = R"([
  {"quote": "Le chat dort sur le canapé", "youtube_key": "k-chat"},
  {"Quote": "Un chat et un chien jouent", "YouTube_Key": "k-both"},
  {"quote": "Le chien aboie la nuit", "youtube_key": "k-chien"},
  {"quote": "sans clef", "youtube_key": ""},
  null
])";

struct Outcome {
  // Stays -1 unless the command ended with an exit status of its own.
  int status = -1;
  std::string out;
  std::string err;
};

// Gives the file's bytes unchanged, or an empty string when it cannot be opened.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A final line break adds no empty line, but blank lines in between are kept: "a\n\nb\n" gives
// "a", "" and "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A scratch directory holding quotes.json, in which the program runs.
class QuotesearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time out of each other's
    // directory.
    dir_ = fs::temp_directory_path() /
           fmt::format(
               "quotesearch_test_{}_{}", getpid(),
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    WriteCatalogue(kCatalogue);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void WriteCatalogue(const std::string& json) {
    // The temporary stream is closed at the end of the statement, so the bytes are on disk before
    // the program or InProcessIndex reads them.
    std::ofstream(dir_ / "quotes.json", std::ios::binary) << json;
  }

  // Runs quotesearch with `args` (already shell-quoted) and `input` on its
  // standard input.
  Outcome Quotesearch(const std::string& args, const std::string& input = "") {
    // Written even when `input` is empty, so that the redirection finds a file and a run without
    // query words meets the end of input at once.
    std::ofstream(dir_ / "stdin", std::ios::binary) << input;
    // After the cd, the three redirections and the default quotes.json all resolve inside the
    // scratch directory. `args` goes into the command as it is, so quotes in it are read by the
    // shell.
    std::string cmd = fmt::format("cd '{}' && '{}' {} <stdin >stdout 2>stderr",
                                  dir_.string(), QUOTESEARCH_BIN, args);
    int rc = std::system(cmd.c_str());
    Outcome run;
    // system() returns a wait status, not an exit code, so it has to be unpacked before it can be
    // compared with 0, 1 or 2.
    run.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    run.out = ReadFile(dir_ / "stdout");
    run.err = ReadFile(dir_ / "stderr");
    return run;
  }

  // The same catalogue, indexed in this process.
  std::unique_ptr<quotebot::QuoteIndex> InProcessIndex(
      quotebot::Profile profile = quotebot::Profile::kStandard) {
    // Reads the file on disk rather than kCatalogue, so a test that has called WriteCatalogue gets
    // an index of its own catalogue.
    auto quotes = quotebot::DecodeCatalogue(ReadFile(dir_ / "quotes.json"));
    EXPECT_TRUE(quotes.ok());
    auto index = quotebot::indexQuotes(*quotes, profile);
    EXPECT_TRUE(index.ok());
    return std::move(*index);
  }

  fs::path dir_;
};

TEST_F(QuotesearchTest, JsonAnswersMatchTheIndexExactly) {
  Outcome run = Quotesearch("--json chat chien");
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::string> lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 1u) << run.out;
  auto j = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(j["query"], "chat chien");
  EXPECT_FALSE(j.contains("search"));  // only the fr profile describes it

  // The limit of 10 equals the program's default, which the run above used; with different limits
  // the two hit lists could differ.
  auto expected = InProcessIndex()->SearchHits("chat chien", 10, false);
  ASSERT_TRUE(expected.ok());
  EXPECT_EQ(j["total"], expected->total);
  EXPECT_EQ(j["max_score"].get<double>(), expected->max_score);
  // The time differs from run to run, so only its type can be checked.
  EXPECT_TRUE(j["took_ns"].is_number_integer());
  ASSERT_EQ(j["hits"].size(), expected->hits.size());
  // One matching word is enough for a hit: k-chat, k-chien and k-both all count. The sizes are
  // asserted, not just expected, because the loop indexes both lists.
  ASSERT_EQ(j["hits"].size(), 3u);
  for (size_t k = 0; k < expected->hits.size(); ++k) {
    SCOPED_TRACE(k);
    const auto& hit = j["hits"][k];
    EXPECT_EQ(hit["id"], expected->hits[k].id);
    EXPECT_EQ(hit["quote"], expected->hits[k].quote.Quote);
    // Printed with 17 significant digits, the score reads back bit for bit.
    EXPECT_EQ(hit["score"].get<double>(), expected->hits[k].score);
    EXPECT_FALSE(hit.contains("explanation"));
  }
  EXPECT_EQ(j["hits"][0]["id"], "k-both");  // holds both words
  // Start-up report and the bot's own log line for the keyless record.
  EXPECT_THAT(run.err, HasSubstr("Error indexing sans clef\n"));
  // All five records count as quotes, the null one included, but only the three with a key become
  // documents.
  EXPECT_THAT(run.err, HasSubstr("indexed 5 quotes (3 documents)"));
}

TEST_F(QuotesearchTest, HumanAnswerShowsRankScoreKeyAndQuote) {
  Outcome run = Quotesearch("--limit 2 chat");
  ASSERT_EQ(run.status, 0) << run.err;
  auto expected = InProcessIndex()->SearchHits("chat", 2, false);
  ASSERT_TRUE(expected.ok());
  ASSERT_EQ(expected->hits.size(), 2u);
  std::vector<std::string> lines = Lines(run.out);
  // A header and one line per hit: without --explain and with the standard profile nothing else is
  // printed.
  ASSERT_EQ(lines.size(), 3u) << run.out;
  EXPECT_THAT(lines[0], HasSubstr("\"chat\""));
  EXPECT_THAT(lines[0], HasSubstr("2 matching"));
  for (size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    const auto& hit = expected->hits[k];
    // Rebuilds the program's own line format from the in-process hit, with ranks starting at 1
    // while k starts at 0.
    EXPECT_THAT(lines[k + 1],
                HasSubstr(fmt::format("{}. {:.17g}  {}  {}", k + 1, hit.score,
                                      hit.id, hit.quote.Quote)));
  }
}

TEST_F(QuotesearchTest, ExplainAddsTheTree) {
  Outcome json_run = Quotesearch("--json --explain chien");
  ASSERT_EQ(json_run.status, 0) << json_run.err;
  auto j = nlohmann::json::parse(Lines(json_run.out).at(0));
  ASSERT_EQ(j["hits"].size(), 2u);
  for (const auto& hit : j["hits"]) {
    ASSERT_TRUE(hit.contains("explanation")) << hit.dump();
    // The root of the explanation tree carries the hit's final score, so both numbers must read
    // back equal.
    EXPECT_EQ(hit["explanation"]["value"], hit["score"]);
    EXPECT_TRUE(hit["explanation"]["message"].is_string());
  }

  Outcome human = Quotesearch("--explain chien");
  ASSERT_EQ(human.status, 0) << human.err;
  std::vector<std::string> lines = Lines(human.out);
  // Header, then per hit its line followed by indented explanation lines.
  ASSERT_GT(lines.size(), 3u) << human.out;
  // Two blanks, then the rank padded to three places: rank 1 comes out after four blanks.
  EXPECT_THAT(lines[1], StartsWith("    1. "));
  // The root of the tree has depth 0 and is indented by 0 * 2 + 6 = 6 blanks.
  EXPECT_THAT(lines[2], StartsWith("      "));
}

TEST_F(QuotesearchTest, StandardInputGivesOneAnswerPerLine) {
  // The blank second line is a query as well and gets its own answer, which keeps answers and
  // input lines in step.
  Outcome run = Quotesearch("--json", "chat\n\nthe\naboie\n");
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::string> lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 4u) << run.out;
  const char* queries[] = {"chat", "", "the", "aboie"};
  const size_t totals[] = {2, 0, 0, 1};
  for (size_t k = 0; k < 4; ++k) {
    SCOPED_TRACE(queries[k]);
    auto j = nlohmann::json::parse(lines[k]);
    EXPECT_EQ(j["query"], queries[k]);
    EXPECT_EQ(j["total"], totals[k]);
    EXPECT_EQ(j["hits"].size(), totals[k]);
  }
}

// A query text is bounded as in the bot: a longer line is refused with a
// message naming it, without being held whole, and the next lines are run.
TEST_F(QuotesearchTest, OverlongQueriesAreRefusedAndTheRestRun) {
  // Builds exactly `size` bytes of repeated "chat ". The loop may overshoot, so the end is cut:
  // 4096 bytes are 819 whole repeats and one "c". Every such text still contains the word chat and
  // so finds hits.
  auto text = [](size_t size) {
    std::string t;
    while (t.size() < size) t += "chat ";
    t.resize(size);
    return t;
  };
  // Six lines around the bound of 4096 bytes: a short one, one exactly at the bound, one of 4095
  // bytes plus a carriage return, one a single byte over, one of 3 MiB (3 << 20 = 3145728), and a
  // last one with no line break, which must still be run.
  const std::string input = "chat\n" + text(4096) + "\n" + text(4095) + "\r\n" +
                            text(4097) + "\n" + text(3 << 20) + "\naboie";
  Outcome run = Quotesearch("--json", input);
  // One refused line is enough for exit status 1, although the other queries are answered.
  EXPECT_EQ(run.status, 1) << run.err;
  std::vector<std::string> lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 4u) << run.out.substr(0, 1000);
  const size_t sizes[] = {4, 4096, 4095, 5};
  for (size_t k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    auto j = nlohmann::json::parse(lines[k]);
    EXPECT_EQ(j["query"].get<std::string>().size(), sizes[k]);
    EXPECT_GT(j["total"], 0);
  }
  EXPECT_THAT(
      run.err,
      HasSubstr(
          "query on line 4 refused: its text is 4097 bytes, over 4096\n"));
  EXPECT_THAT(
      run.err,
      HasSubstr(
          "query on line 5 refused: its text is 3145728 bytes, over 4096\n"));

  // Queries from the command line have the same bound, but the message names no line. The single
  // quotes make the text one argument and keep its trailing blank, so the length stays 5000.
  Outcome words = Quotesearch("--json '" + text(5000) + "'");
  EXPECT_EQ(words.status, 1);
  EXPECT_EQ(words.out, "");
  EXPECT_THAT(words.err,
              HasSubstr("query refused: its text is 5000 bytes, over 4096\n"));
}

TEST_F(QuotesearchTest, AnalyzeShowsTheStandardTokens) {
  // The shell removes the quotes and the program joins the words by blanks, so the text analyzed
  // is "The CATS, and dogs".
  Outcome run = Quotesearch("--analyze --json 'The CATS,' and dogs");
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::string> lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 1u) << run.out;
  auto tokens = nlohmann::json::parse(lines[0]);
  ASSERT_TRUE(tokens.is_array());
  std::vector<std::string> terms;
  for (const auto& t : tokens) {
    terms.push_back(t["term"]);
    for (const char* key : {"start", "end", "position", "type", "keyword"}) {
      EXPECT_TRUE(t.contains(key)) << t.dump();
    }
  }
  // Lower-cased, English stop words gone; positions keep the gaps.
  EXPECT_THAT(terms, ::testing::ElementsAre("cats", "dogs"));
  // Positions count from 1 and include the dropped words: The is 1, cats 2, and 3, dogs 4. The
  // byte range 4 to 8 excludes its end, so the comma at byte 8 lies outside.
  EXPECT_EQ(tokens[0]["position"], 2);
  EXPECT_EQ(tokens[0]["start"], 4);
  EXPECT_EQ(tokens[0]["end"], 8);
  EXPECT_EQ(tokens[1]["position"], 4);

  Outcome human = Quotesearch("--analyze 'The CATS'");
  ASSERT_EQ(human.status, 0) << human.err;
  EXPECT_THAT(human.out, HasSubstr("cats"));
}

TEST_F(QuotesearchTest, FrenchProfileAnswersAndShowsWhatTheQueryBecame) {
  Outcome run = Quotesearch("--json --profile fr 'le chien ab'");
  ASSERT_EQ(run.status, 0) << run.err;
  auto j = nlohmann::json::parse(Lines(run.out).at(0));
  auto expected = InProcessIndex(quotebot::Profile::kFrench)
                      ->SearchHits("le chien ab", 10, false);
  ASSERT_TRUE(expected.ok());
  EXPECT_EQ(j["search"], nlohmann::json::parse(expected->query_json));
  // The last word of the query, "ab", is searched as a prefix and not as a whole word.
  EXPECT_EQ(j["search"]["disjuncts"][1]["prefix"], "ab");
  ASSERT_EQ(j["hits"].size(), expected->hits.size());
  ASSERT_EQ(j["hits"].size(), 2u);
  // "aboie" matches the prefix: the quote holding both words comes first.
  EXPECT_EQ(j["hits"][0]["id"], "k-chien");
  EXPECT_EQ(j["hits"][0]["score"].get<double>(), expected->hits[0].score);

  Outcome human = Quotesearch("--profile fr --explain 'chien ab'");
  ASSERT_EQ(human.status, 0) << human.err;
  EXPECT_THAT(human.out, HasSubstr("  searched as {\"disjuncts\":["));
  // The explanation names the prefix as ab* and the document by its key, showing that the prefix
  // itself added to the score.
  EXPECT_THAT(human.out, HasSubstr("fieldWeight(_all:ab* in k-chien)"));
}

TEST_F(QuotesearchTest, AnalyzeShowsEachStepOfTheFrenchProfile) {
  // The text is L’Été d'or, with a typographic apostrophe in the first word and a plain one in the
  // second. Double quotes enclose it for the shell because the plain apostrophe would end a
  // single-quoted argument.
  Outcome run = Quotesearch(
      "--analyze --json --profile fr \"L\u2019\u00c9t\u00e9 d'or\"");
  ASSERT_EQ(run.status, 0) << run.err;
  auto j = nlohmann::json::parse(Lines(run.out).at(0));
  std::vector<std::string> steps;
  std::vector<std::string> last;
  for (const auto& step : j["steps"]) {
    steps.push_back(step["step"]);
    // Cleared for each step, so after the loop `last` holds the terms of the final step only.
    last.clear();
    for (const auto& t : step["tokens"]) last.push_back(t["term"]);
  }
  EXPECT_THAT(steps, ::testing::ElementsAre(
                         "unicode", "drop_ignorables", "fold_diacritics",
                         "apostrophe", "elision_fr", "to_lower", "stop_fr"));
  // The first word goes from L’Été to L’Ete, L'Ete, Ete and at last ete; the second loses its d'
  // and ends as or.
  EXPECT_THAT(last, ::testing::ElementsAre("ete", "or"));
  // Folding removes the accents but leaves the typographic apostrophe; the next step turns it into
  // a plain one, ahead of the elision step.
  EXPECT_EQ(j["steps"][2]["tokens"][0]["term"], "L\u2019Ete");
  EXPECT_EQ(j["steps"][3]["tokens"][0]["term"], "L'Ete");
}

TEST_F(QuotesearchTest, BadCataloguesAreFatalAsInTheBot) {
  struct Case {
    const char* name;
    const char* content;  // null: no file at all
    const char* message;
  };
  const Case cases[] = {
      {"missing file", nullptr, "Could not open quote file: "},
      {"object instead of array", R"({"quote": "a", "youtube_key": "b"})",
       "Could not Unmarshal  quote file: "},
      {"number as quote", R"([{"quote": 3, "youtube_key": "b"}])",
       "Could not Unmarshal  quote file: "},
      {"malformed", "[{", "Could not Unmarshal  quote file: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what SetUp or the previous case left, so that the case with null content really runs
    // without a catalogue.
    fs::remove(dir_ / "quotes.json");
    if (c.content != nullptr) WriteCatalogue(c.content);
    Outcome run = Quotesearch("chat");
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.empty()) << run.out;
    // One line: the logger's date-and-time prefix, then the message.
    std::vector<std::string> lines = Lines(run.err);
    ASSERT_EQ(lines.size(), 1u) << run.err;
    // Skips the 20 characters of the prefix and compares only the fixed start of the message,
    // since the detail after the colon depends on the error.
    EXPECT_EQ(lines[0].substr(20, std::string(c.message).size()), c.message);
  }
}

TEST_F(QuotesearchTest, NullCatalogueIsEmpty) {
  // A bare null stands for an empty catalogue and is no error, unlike the object in the test
  // above. It also differs from a null record inside the array, which is counted as a quote.
  WriteCatalogue("null");
  Outcome run = Quotesearch("--json chat");
  ASSERT_EQ(run.status, 0) << run.err;
  auto j = nlohmann::json::parse(Lines(run.out).at(0));
  EXPECT_EQ(j["total"], 0);
  EXPECT_THAT(run.err, HasSubstr("indexed 0 quotes (0 documents)"));
}

TEST_F(QuotesearchTest, OptionsAndUsage) {
  struct Case {
    const char* args;
    int status;
  };
  // Usage errors end with status 2, apart from the 1 of a failed run. "--profile= chat" has an
  // empty inline value, so chat is not taken as the name; "--limit" and "--profile" at the end
  // have no value to take; "--json=yes" gives a value to a flag.
  const Case bad[] = {
      {"--bogus chat", 2},      {"--limit 0 chat", 2},  {"--limit x chat", 2},
      {"--limit", 2},           {"--json=yes chat", 2}, {"--analyze", 2},
      {"--profile fx chat", 2}, {"--profile= chat", 2}, {"--profile", 2}};
  for (const Case& c : bad) {
    SCOPED_TRACE(c.args);
    Outcome run = Quotesearch(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_THAT(run.err, HasSubstr("usage: quotesearch"));
    EXPECT_TRUE(run.out.empty());
  }
  // Help that was asked for goes to standard output with status 0, while the bad options above
  // leave standard output empty.
  Outcome help = Quotesearch("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("usage: quotesearch"));

  // --file reads another catalogue; "--" lets a query start with dashes.
  std::ofstream(dir_ / "other.json")
      << R"([{"quote": "--x marks", "youtube_key": "o1"}])";
  // The relative path works because Quotesearch changes into the scratch directory first. The key
  // o1 occurs only in other.json, so finding it proves which catalogue was read.
  Outcome other = Quotesearch("--json --file other.json -- marks");
  ASSERT_EQ(other.status, 0) << other.err;
  auto j = nlohmann::json::parse(Lines(other.out).at(0));
  ASSERT_EQ(j["hits"].size(), 1u);
  EXPECT_EQ(j["hits"][0]["id"], "o1");
}

}  // namespace
