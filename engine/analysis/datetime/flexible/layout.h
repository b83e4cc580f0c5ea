// Date layouts: compiled patterns that recognise one written form of a date
// and time and turn it into an instant.
//
// A layout is written as a pattern in which these elements stand for parts of
// the text (every other byte stands for itself):
//
//   YYYY  four-digit year, 0000 to 9999
//   MM    two-digit month, 01 to 12
//   DD    two-digit day, 01 to the length of that month in that year
//   hh    two-digit hour, 00 to 23
//   mm    two-digit minute, 00 to 59
//   ss    two-digit second, 00 to 59
//   .f    a full stop and 1 to 9 fraction digits, optional
//   Z     a zone: the letter Z (UTC) or a sign, two-digit hours (00 to 23),
//         a colon and two-digit minutes (00 to 59)
//
// Seconds may always be followed by a fraction, even when the pattern shows
// none. A pattern without Z reads the time as UTC; a missing time part is
// zero. The whole text must match, with nothing before or after it. Parsing
// is done by hand, independent of locale.
//
// A Layout is immutable and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/analysis/datetime.h"

namespace trovix::analysis::datetime::flexible {

class Layout {
 public:
  // Compiles `pattern`; every pattern is valid (unknown bytes are literals).
  explicit Layout(std::string_view pattern);

  const std::string& pattern() const { return pattern_; }

  // The instant `text` denotes, or nothing when `text` does not match.
  std::optional<analysis::DateTime> Parse(std::string_view text) const;

 private:
  enum class Kind : uint8_t {
    kLiteral,
    kYear,
    kMonth,
    kDay,
    kHour,
    kMinute,
    kSecond,
    kFraction,
    kZone
  };
  struct Element {
    Kind kind;
    char literal;  // for kLiteral
  };

  std::string pattern_;
  std::vector<Element> elements_;
};

// Days from 1970-01-01 to year-month-day in the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day);

// Whether month/day exists in year. Requires: 1 <= month <= 12.
bool IsValidDay(int64_t year, unsigned month, unsigned day);

}  // namespace trovix::analysis::datetime::flexible
