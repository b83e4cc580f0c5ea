/*
 * Fills the engine's component registries by calling each library's register function in turn,
 * from text analysis through date-time parsers to the store and index type.
 */
#include "engine/facade/builtins.h"

#include "engine/analysis/analyzer/fr/fr.h"
#include "engine/analysis/analyzer/standard/standard.h"
#include "engine/analysis/datetime/flexible/flexible.h"
#include "engine/analysis/datetime/optional/optional.h"
#include "engine/analysis/lang/en/stop_words_en.h"
#include "engine/analysis/token/lowercase/lower_case_filter.h"
#include "engine/analysis/token/stop/stop.h"
#include "engine/analysis/tokenizer/unicode/unicode_tokenizer.h"
#include "engine/index/store/layered/layered_store.h"
#include "engine/index/upsidedown/upside_down.h"

namespace trovix {

// No lock or "already done" flag is kept here, so a register function added to this list must
// itself bear repeated and concurrent calls. No result is looked at either, so a caller learns
// nothing of a failed registration from the return.
void RegisterBuiltins() {
  analysis::tokenizer::unicode::RegisterUnicodeTokenizer();
  analysis::token::lowercase::RegisterLowerCaseFilter();
  analysis::token::stop::RegisterStopComponents();
  analysis::lang::en::RegisterEnglishComponents();
  analysis::analyzer::standard::RegisterAnalysisComponents();
  analysis::analyzer::fr::RegisterFrenchAnalyzers();
  analysis::datetime::flexible::RegisterFlexibleDateTimeParser();
  analysis::datetime::optional::RegisterDateTimeParsers();
  index::store::layered::RegisterLayeredStore();
  index::upsidedown::RegisterUpsideDown();
}

}  // namespace trovix
