// The "dateTimeOptional" parser: the date-time parser the default mapping
// detects dates with. A flexible parser over five layouts, tried in order:
//
//   1. YYYY-MM-DDThh:mm:ss.fZ  (fraction of 1 to 9 digits, zone Z or +hh:mm)
//   2. YYYY-MM-DDThh:mm:ssZ
//   3. YYYY-MM-DDThh:mm:ss     (UTC)
//   4. YYYY-MM-DD hh:mm:ss     (UTC)
//   5. YYYY-MM-DD              (midnight UTC)
//
// Seconds may carry a fraction in every layout that has them. A text is a
// date exactly when all of it is one of these forms with real calendar
// values.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/analysis/datetime/flexible/flexible.h"

namespace trovix::analysis::datetime::optional {

// Registered name.
inline constexpr std::string_view Name = "dateTimeOptional";

// The five layouts above, in order.
const std::vector<std::string>& Layouts();

// A parser over Layouts().
std::shared_ptr<const flexible::DateTimeParser> New();

// Registers "dateTimeOptional" (its constructor ignores configuration and
// cache) and the general flexible parser type. Idempotent and thread-safe.
void RegisterDateTimeParsers();

}  // namespace trovix::analysis::datetime::optional
