// Recall at 10 of the quote index on a French relevance set, per kind of
// query, under both profiles. The set (testdata/relevance_fr) holds French
// quotes and queries typed the ways people type them on a phone, each with
// the quote it must find among its ten answers:
//   written     words as written, accents included
//   unaccented  the same kind of words typed without accents
//   elided      a word the quote has only behind an elision (l'argent),
//               typed bare
//   apostrophe  a word written with a typographic apostrophe (l’argent),
//               typed with a plain one
//   prefix      whole words followed by the first three to five letters of
//               another word, as a query looks while it is being typed
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bot/index/quote_index.h"

namespace quotebot {
namespace {

struct Query {
  std::string kind;
  std::string text;
  std::string key;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<Quote> LoadQuotes() {
  const nlohmann::json json = nlohmann::json::parse(ReadFile(
      TROVIX_SOURCE_DIR "/bot/index/testdata/relevance_fr/quotes.json"));
  std::vector<Quote> quotes;
  for (const auto& q : json) {
    quotes.push_back({q.at("quote").get<std::string>(),
                      q.at("youtube_key").get<std::string>()});
  }
  return quotes;
}

// Lines "kind TAB query TAB key"; lines starting with '#' are comments.
std::vector<Query> LoadQueries() {
  std::istringstream in(ReadFile(
      TROVIX_SOURCE_DIR "/bot/index/testdata/relevance_fr/queries.tsv"));
  std::vector<Query> queries;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t a = line.find('\t');
    const size_t b = line.find('\t', a + 1);
    EXPECT_NE(b, std::string::npos) << line;
    if (b == std::string::npos) continue;
    queries.push_back(
        {line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
  }
  return queries;
}

// The share of each kind's queries whose quote is among the answers.
std::map<std::string, double> RecallAt10(const QuoteIndex& index,
                                         const std::vector<Query>& queries) {
  std::map<std::string, int> found;
  std::map<std::string, int> total;
  for (const Query& q : queries) {
    ++total[q.kind];
    auto answer = index.Search(q.text);
    if (!answer.ok()) continue;
    for (const Quote& quote : *answer) {
      if (quote.YoutubeKey == q.key) {
        ++found[q.kind];
        break;
      }
    }
  }
  std::map<std::string, double> recall;
  for (const auto& [kind, n] : total) {
    recall[kind] = static_cast<double>(found[kind]) / n;
  }
  return recall;
}

TEST(RelevanceTest, FrenchRecallAt10PerKindOfQuery) {
  const std::vector<Quote> quotes = LoadQuotes();
  const std::vector<Query> queries = LoadQueries();
  ASSERT_GE(quotes.size(), 250u);
  std::map<Profile, std::map<std::string, double>> recall;
  for (Profile profile : {Profile::kStandard, Profile::kFrench}) {
    auto index = indexQuotes(quotes, profile);
    ASSERT_TRUE(index.ok()) << index.status().message();
    ASSERT_EQ((*index)->DocumentCount().value(), quotes.size());
    recall[profile] = RecallAt10(**index, queries);
  }

  // The floor of the "fr" profile per kind: what it reaches on this set.
  const std::map<std::string, double> floor = {
      {"written", 1.0},    {"unaccented", 1.0}, {"elided", 1.0},
      {"apostrophe", 1.0}, {"prefix", 1.0},
  };
  std::map<std::string, int> counts;
  for (const Query& q : queries) ++counts[q.kind];
  ASSERT_EQ(counts.size(), floor.size());
  std::string table = "kind         queries  standard  fr\n";
  for (const auto& [kind, n] : counts) {
    table += fmt::format("{:<12} {:>7}  {:>8.3f}  {:.3f}\n", kind, n,
                         recall[Profile::kStandard][kind],
                         recall[Profile::kFrench][kind]);
  }
  std::fputs(table.c_str(), stdout);
  for (const auto& [kind, min] : floor) {
    SCOPED_TRACE(kind);
    ASSERT_TRUE(counts.contains(kind));
    EXPECT_GE(recall[Profile::kFrench][kind], min);
  }
  // Words as written: the French profile finds what the standard one does.
  EXPECT_GE(recall[Profile::kFrench]["written"],
            recall[Profile::kStandard]["written"]);
}

}  // namespace
}  // namespace quotebot
