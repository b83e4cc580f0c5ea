// The --analyze mode of quotesearch: the tokens that a profile's analyzer
// makes of a text, as the index sees them.
#pragma once

#include <string>
#include <string_view>

#include "bot/index/profile.h"
#include "engine/errors/result.h"

namespace quotesearch {

// The tokens of `text`: with `json`, one line holding a JSON array of the
// tokens in their JSON form; otherwise one line per token (position, byte
// range, type, term). Fails when the analyzer cannot be built.
trovix::errors::Result<std::string> AnalyzeStandard(std::string_view text,
                                                    bool json);

// The tokens of `text` after each step of the "fr" analyzer, the tokenizer
// first: with `json`, one line holding {"steps":[{"step":NAME,"tokens":[...]},
// ...]}; otherwise a "step NAME" line per step followed by its tokens as
// AnalyzeStandard prints them. Fails when a component cannot be built.
trovix::errors::Result<std::string> AnalyzeFrenchSteps(std::string_view text,
                                                       bool json);

// AnalyzeStandard or AnalyzeFrenchSteps, as `profile` says.
trovix::errors::Result<std::string> Analyze(std::string_view text, bool json,
                                            quotebot::Profile profile);

}  // namespace quotesearch
