// The --analyze mode of quotesearch: the tokens that the "standard" analyzer
// makes of a text, as the index sees them.
#pragma once

#include <string>
#include <string_view>

#include "engine/errors/result.h"

namespace quotesearch {

// The tokens of `text`: with `json`, one line holding a JSON array of the
// tokens in their JSON form; otherwise one line per token (position, byte
// range, type, term). Fails when the analyzer cannot be built.
trovix::errors::Result<std::string> AnalyzeStandard(std::string_view text,
                                                    bool json);

}  // namespace quotesearch
