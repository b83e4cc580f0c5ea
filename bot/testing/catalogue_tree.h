// The reference catalogue decoder: parses the whole document tree, then
// walks it. The bot never runs it; the tests, the differential fuzzer and
// the catalogue benchmark check the bot's decoders (bot/catalogue_internal.h)
// against it, since walking a tree is the plainest reading of the rules:
// the verdicts, records and error messages it gives are the ones
// DecodeCatalogue must give.
//
// Copying a deeply nested tree recurses, so it can exhaust the stack on
// documents nested some thousands deep. Never throws except std::bad_alloc.
// Stateless; safe from any thread.
#pragma once

#include <string_view>
#include <vector>

#include "bot/quote.h"
#include "engine/errors/result.h"

namespace quotebot::catalogue_internal {

trovix::errors::Result<std::vector<Quote>> DecodeCatalogueWithTree(
    std::string_view json);

}  // namespace quotebot::catalogue_internal
