#include "tools/quotesearch/analyze.h"

#include <fmt/format.h>

#include "engine/analysis/analyzer.h"
#include "engine/config.h"
#include "engine/registry/cache.h"

namespace quotesearch {

trovix::errors::Result<std::string> AnalyzeStandard(std::string_view text,
                                                    bool json) {
  // Building the configuration registers every component.
  trovix::Config();
  auto cache = trovix::registry::NewCache();
  auto analyzer = cache->AnalyzerNamed("standard");
  if (!analyzer.ok()) return analyzer.status();
  trovix::analysis::TokenStream tokens = (*analyzer)->AnalyzeCopy(text);
  if (json) return tokens.DumpJson() + "\n";
  std::string out;
  for (const trovix::analysis::Token* t : tokens) {
    out += fmt::format("{:>4}  [{}, {})  type {}  {}\n", t->Position, t->Start,
                       t->End, static_cast<int>(t->Type), t->text());
  }
  if (tokens.empty()) out += "no tokens\n";
  return out;
}

}  // namespace quotesearch
