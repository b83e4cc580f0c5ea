// The search profile: how the quote index analyses quotes and queries. Read
// once at start, from QUOTEBOT_PROFILE for the bot and from --profile for
// quotesearch.
//
//   standard  Unicode words, lower case, English stop words; a query's
//             words match whole terms (the default)
//   fr        French as people type it: diacritics folded, apostrophes
//             unified, elision and French stop words removed, and the
//             unfinished last word of a query also matches as a prefix
#pragma once

#include <string_view>

#include "engine/errors/result.h"

namespace quotebot {

enum class Profile {
  kStandard,
  kFrench,
};

inline constexpr char kProfileVariable[] = "QUOTEBOT_PROFILE";

// The profile named `name`: "standard" (or the empty text, an unset
// setting) or "fr". Any other name fails with
// "unknown profile \"NAME\": the allowed values are standard and fr".
trovix::errors::Result<Profile> ParseProfile(std::string_view name);

// The profile's name as ParseProfile reads it.
std::string_view ProfileName(Profile profile);

// The profile QUOTEBOT_PROFILE names. An unknown name is fatal: one log line
// "Could not read QUOTEBOT_PROFILE: " + ParseProfile's error, exit status 1.
Profile ProfileFromEnvironment();

}  // namespace quotebot
