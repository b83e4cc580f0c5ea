/*
 * Turns a text into tokens and renders them as one string, JSON or readable lines, which the
 * caller prints. One path runs a complete named analyzer in a single call. The other runs the
 * French tokenizer and its filters one by one, so that the tokens can be captured after each. When
 * a component lookup fails, its status is returned in place of the string.
 */
#include "tools/quotesearch/analyze.h"

#include <fmt/format.h>

#include <vector>

#include "engine/analysis/analyzer.h"
#include "engine/analysis/analyzer/fr/fr.h"
#include "engine/facade/config.h"
#include "engine/registry/cache.h"

namespace quotesearch {
namespace {

std::string TokenLines(const trovix::analysis::TokenStream& tokens) {
  std::string out;
  for (const trovix::analysis::Token* t : tokens) {
    out += fmt::format("{:>4}  [{}, {})  type {}  {}\n", t->Position, t->Start,
                       t->End, static_cast<int>(t->Type), t->text());
  }
  if (tokens.empty()) out += "no tokens\n";
  return out;
}

}  // namespace

trovix::errors::Result<std::string> AnalyzeStandard(std::string_view text,
                                                    bool json) {
  // Building the configuration registers every component.
  trovix::Config();
  auto cache = trovix::registry::NewCache();
  auto analyzer = cache->AnalyzerNamed("standard");
  if (!analyzer.ok()) return analyzer.status();
  trovix::analysis::TokenStream tokens = (*analyzer)->AnalyzeCopy(text);
  if (json) return tokens.DumpJson() + "\n";
  return TokenLines(tokens);
}

trovix::errors::Result<std::string> AnalyzeFrenchSteps(std::string_view text,
                                                       bool json) {
  namespace fr = trovix::analysis::analyzer::fr;
  // As in AnalyzeStandard, this must come before the lookups by name.
  trovix::Config();
  auto cache = trovix::registry::NewCache();
  auto tokenizer = cache->TokenizerNamed(fr::kTokenizer);
  if (!tokenizer.ok()) return tokenizer.status();
  // Filters rewrite the terms in place, so each step is printed before the
  // next one runs.
  std::vector<char> buffer(text.begin(), text.end());
  // The tokenizer gets a private copy because `text` is a read-only view; declared before
  // `tokens`, the copy also outlives them.
  trovix::analysis::TokenStream tokens = (*tokenizer)->Tokenize(buffer);
  std::string out = json ? "{\"steps\":[" : "";
  auto print_step = [&](std::string_view name) {
    if (json) {
      // The last character is '[' only before the first step; later it is the '}' of the previous
      // step, so a comma is due.
      if (out.back() != '[') out += ',';
      out += fmt::format("{{\"step\":\"{}\",\"tokens\":{}}}", name,
                         tokens.DumpJson());
    } else {
      out += fmt::format("step {}\n", name);
      out += TokenLines(tokens);
    }
  };
  print_step(fr::kTokenizer);
  for (std::string_view name : fr::kTokenFilters) {
    auto filter = cache->TokenFilterNamed(name);
    // A failed lookup discards the steps already gathered in `out`.
    if (!filter.ok()) return filter.status();
    tokens = (*filter)->Filter(std::move(tokens));
    print_step(name);
  }
  if (json) out += "]}\n";
  return out;
}

trovix::errors::Result<std::string> Analyze(std::string_view text, bool json,
                                            quotebot::Profile profile) {
  return profile == quotebot::Profile::kFrench ? AnalyzeFrenchSteps(text, json)
                                               : AnalyzeStandard(text, json);
}

}  // namespace quotesearch
