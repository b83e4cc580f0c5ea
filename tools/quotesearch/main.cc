// quotesearch: shows what the bot would answer, and why, without Telegram.
//
// It reads the catalogue exactly as the bot does (same decoding, same fatal
// messages, exit status 1), builds the quote index through indexQuotes and
// runs queries given on the command line or read from standard input, one
// per line. --analyze shows the tokens the "standard" analyzer makes of a
// text instead.
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bot/catalogue.h"
#include "bot/index/quote_index.h"
#include "bot/inline_handler.h"
#include "bot/logger.h"
#include "tools/quotesearch/analyze.h"

namespace {

constexpr int kDefaultLimit = 10;  // the bot's request size

constexpr char kUsage[] =
    "usage: quotesearch [--file PATH] [--limit N] [--explain] [--json] "
    "[--profile NAME] [QUERY...]\n"
    "       quotesearch --analyze [--json] [--profile NAME] TEXT...\n"
    "\n"
    "Builds the bot's quote index from PATH (default ./quotes.json) and shows\n"
    "what the bot would answer. With QUERY words it runs one search of their\n"
    "text joined by blanks; without them it reads queries from standard\n"
    "input, one per line.\n"
    "\n"
    "  --file PATH   the catalogue to read (default quotes.json)\n"
    "  --limit N     hits per query, N >= 1 (default 10, as the bot)\n"
    "  --explain     show each hit's score explanation\n"
    "  --json        one JSON line per query (or per --analyze call)\n"
    "  --analyze     print the tokens of TEXT made by the profile's analyzer\n"
    "                (with --profile fr, after each of its steps)\n"
    "  --profile NAME  standard (default) or fr, as QUOTEBOT_PROFILE for the "
    "bot;\n"
    "                with fr each answer also shows what the query became\n"
    "  --help        this text\n";

struct Options {
  std::string file = quotebot::kCatalogueFileName;
  int limit = kDefaultLimit;
  bool explain = false;
  bool json = false;
  bool analyze = false;
  bool help = false;
  quotebot::Profile profile = quotebot::Profile::kStandard;
  std::vector<std::string> words;
};

// Parses argv; on a bad option writes the reason to `error` and returns
// false.
bool ParseOptions(int argc, char** argv, Options& opts, std::string& error) {
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (options_done || arg.size() < 2 || arg.substr(0, 2) != "--") {
      opts.words.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    // --name=value or --name value for the two options that take one.
    std::string_view name = arg;
    std::string value;
    bool has_inline_value = false;
    if (size_t eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = std::string(arg.substr(eq + 1));
      has_inline_value = true;
    }
    auto take_value = [&]() -> bool {
      if (has_inline_value) return true;
      if (i + 1 >= argc) {
        error = fmt::format("option {} needs a value", name);
        return false;
      }
      value = argv[++i];
      return true;
    };
    if (name == "--file") {
      if (!take_value()) return false;
      if (value.empty()) {
        error = "option --file needs a non-empty path";
        return false;
      }
      opts.file = value;
    } else if (name == "--limit") {
      if (!take_value()) return false;
      char* end = nullptr;
      errno = 0;
      long n = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || errno != 0 || n < 1 || n > 1000000) {
        error = fmt::format(
            "option --limit needs a whole number from 1 to "
            "1000000, not \"{}\"",
            value);
        return false;
      }
      opts.limit = static_cast<int>(n);
    } else if (name == "--profile") {
      if (!take_value()) return false;
      auto profile = quotebot::ParseProfile(value);
      if (!profile.ok() || value.empty()) {
        error = fmt::format(
            "option --profile: {}",
            profile.ok() ? "needs a name" : profile.status().message());
        return false;
      }
      opts.profile = *profile;
    } else if (has_inline_value) {
      error = fmt::format("option {} takes no value", name);
      return false;
    } else if (name == "--explain") {
      opts.explain = true;
    } else if (name == "--json") {
      opts.json = true;
    } else if (name == "--analyze") {
      opts.analyze = true;
    } else if (name == "--help") {
      opts.help = true;
    } else {
      error = fmt::format("unknown option {}", arg);
      return false;
    }
  }
  if (opts.analyze && opts.words.empty() && !opts.help) {
    error = "--analyze needs a TEXT";
    return false;
  }
  return true;
}

// A score as 17 significant digits, so that it reads back exactly. JSON has
// no NaN or infinity; those become null.
std::string FormatScore(double score) {
  if (!std::isfinite(score)) return "null";
  return fmt::format("{:.17g}", score);
}

std::string JsonString(std::string_view text) {
  // Replacement keeps a line well-formed even for invalid UTF-8 quotes.
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void PrintExplanationTree(const nlohmann::json& expl, int depth,
                          std::string& out) {
  std::string indent(static_cast<size_t>(depth) * 2 + 6, ' ');
  double value = expl.value("value", 0.0);
  std::string message = expl.value("message", std::string());
  out += fmt::format("{}{} {}\n", indent, FormatScore(value), message);
  if (auto it = expl.find("children"); it != expl.end() && it->is_array()) {
    for (const auto& child : *it) PrintExplanationTree(child, depth + 1, out);
  }
}

std::string HumanAnswer(std::string_view query,
                        const quotebot::QuoteSearchResult& result) {
  std::string out = fmt::format(
      "query {}: {} matching, max score {}, took {} ns\n", JsonString(query),
      result.total, FormatScore(result.max_score), result.took_ns);
  if (!result.query_json.empty()) {
    out += fmt::format("  searched as {}\n", result.query_json);
  }
  int rank = 0;
  for (const auto& hit : result.hits) {
    ++rank;
    out += fmt::format("  {:>3}. {}  {}  {}\n", rank, FormatScore(hit.score),
                       hit.id, hit.quote.Quote);
    if (!hit.explanation_json.empty()) {
      auto expl = nlohmann::json::parse(hit.explanation_json, nullptr,
                                        /*allow_exceptions=*/false);
      if (expl.is_object()) {
        PrintExplanationTree(expl, 0, out);
      } else {
        out += fmt::format("      {}\n", hit.explanation_json);
      }
    }
  }
  if (rank == 0) out += "  no hits\n";
  return out;
}

std::string JsonAnswer(std::string_view query,
                       const quotebot::QuoteSearchResult& result) {
  std::string out = fmt::format("{{\"query\":{},", JsonString(query));
  if (!result.query_json.empty()) {
    out += fmt::format("\"search\":{},", result.query_json);
  }
  out +=
      fmt::format("\"total\":{},\"max_score\":{},\"took_ns\":{},\"hits\":[",
                  result.total, FormatScore(result.max_score), result.took_ns);
  bool first = true;
  for (const auto& hit : result.hits) {
    if (!first) out += ',';
    first = false;
    out +=
        fmt::format("{{\"id\":{},\"score\":{},\"quote\":{}", JsonString(hit.id),
                    FormatScore(hit.score), JsonString(hit.quote.Quote));
    if (!hit.explanation_json.empty()) {
      out += ",\"explanation\":";
      out += hit.explanation_json;
    }
    out += '}';
  }
  out += "]}\n";
  return out;
}

// Reads one line of `in` without its line break into `line`, keeping at
// most quotebot::kMaxQueryBytes + 1 bytes of it so that a huge line does not
// fill the memory; `length` gets the line's whole length. Returns false at
// the end of the input when no line was there.
bool ReadQueryLine(std::istream& in, std::string& line, size_t& length) {
  line.clear();
  length = 0;
  std::streambuf* buf = in.rdbuf();
  for (int c; (c = buf->sbumpc()) != std::char_traits<char>::eof();) {
    if (c == '\n') return true;
    if (line.size() <= quotebot::kMaxQueryBytes)
      line.push_back(static_cast<char>(c));
    ++length;
  }
  return length > 0;
}

// Runs one query and prints its answer; returns false when the search
// failed or the text was too long (the reason is printed on standard
// error). `length` is the text's whole length, `query` perhaps only its
// start; `where` names it in that message.
bool RunQuery(const quotebot::QuoteIndex& index, const Options& opts,
              std::string_view query, size_t length, std::string_view where) {
  if (length > quotebot::kMaxQueryBytes) {
    // The bot's bound: the analysis of a text takes memory in proportion
    // to it.
    quotebot::log::Printf("{} refused: its text is {} bytes, over {}", where,
                          length, quotebot::kMaxQueryBytes);
    return false;
  }
  auto result = index.SearchHits(query, opts.limit, opts.explain);
  if (!result.ok()) {
    quotebot::log::Printf("{}", result.status().message());
    return false;
  }
  std::string out =
      opts.json ? JsonAnswer(query, *result) : HumanAnswer(query, *result);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return true;
}

int RunAnalyze(const Options& opts) {
  std::string text;
  for (const auto& w : opts.words) {
    if (!text.empty()) text += ' ';
    text += w;
  }
  auto out = quotesearch::Analyze(text, opts.json, opts.profile);
  if (!out.ok()) {
    std::fprintf(stderr, "quotesearch: %s\n", out.status().message().c_str());
    return 1;
  }
  std::fwrite(out->data(), 1, out->size(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  std::string error;
  if (!ParseOptions(argc, argv, opts, error)) {
    std::fprintf(stderr, "quotesearch: %s\n%s", error.c_str(), kUsage);
    return 2;
  }
  if (opts.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (opts.analyze) return RunAnalyze(opts);

  using Clock = std::chrono::steady_clock;
  auto read_start = Clock::now();
  // The bot's start-up steps 1 to 4, with its fatal messages.
  auto file = quotebot::CatalogueFile::Open(opts.file);
  if (!file.ok()) {
    quotebot::log::Fatalf("Could not open quote file: {}\n",
                          file.status().message());
  }
  auto bytes = (*file)->ReadAll();
  if (!bytes.ok()) {
    quotebot::log::Fatalf("Could not read quote file: {}\n",
                          bytes.status().message());
  }
  auto quotes = quotebot::DecodeCatalogue(*bytes);
  if (!quotes.ok()) {
    quotebot::log::Fatalf("Could not Unmarshal  quote file: {}\n",
                          quotes.status().message());
  }
  // The raw bytes are not needed once decoded; dropping them before the
  // index is built lowers the peak memory by the file's size.
  std::string().swap(*bytes);
  auto index_start = Clock::now();
  const size_t quote_count = quotes->size();
  auto index = quotebot::indexQuotes(std::move(*quotes), opts.profile);
  if (!index.ok()) {
    quotebot::log::Fatalf("Could not index quotes: {}\n",
                          index.status().message());
  }
  auto index_end = Clock::now();
  auto ms = [](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
  };
  // Records with an empty key fail and records sharing a key collapse, so
  // the document count can be lower than the number of quotes.
  auto documents = (*index)->DocumentCount();
  quotebot::log::Printf(
      "indexed {} quotes ({} documents): read {:.1f} ms, index {:.1f} ms",
      quote_count,
      documents.ok() ? std::to_string(*documents)
                     : documents.status().message(),
      ms(index_start - read_start), ms(index_end - index_start));

  int status = 0;
  if (!opts.words.empty()) {
    std::string query;
    for (const auto& w : opts.words) {
      if (!query.empty()) query += ' ';
      query += w;
    }
    if (!RunQuery(**index, opts, query, query.size(), "query")) status = 1;
  } else {
    std::string line;
    size_t length = 0;
    for (size_t number = 1; ReadQueryLine(std::cin, line, length); ++number) {
      if (line.size() == length && !line.empty() && line.back() == '\r') {
        line.pop_back();
        --length;
      }
      if (!RunQuery(**index, opts, line, length,
                    fmt::format("query on line {}", number))) {
        status = 1;
      }
    }
  }
  return status;
}
