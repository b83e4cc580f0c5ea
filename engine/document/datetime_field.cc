/*
 * Turns an instant into prefix-coded terms of falling precision and converts between instants,
 * nanoseconds and text. The factory function rejects instants that do not fit in 64-bit
 * nanoseconds and stores the full-precision code. Analyze decodes that code and derives the
 * coarser ones from it, while DateTime decodes it back to seconds and nanoseconds. The calendar
 * helpers serve FormatDateTime, which also supplies the text for the range error.
 */
#include "engine/document/datetime_field.h"

#include <fmt/format.h>

#include <utility>

namespace trovix::document {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Bytes of the codes for shifts 4, 8, ..., 60.
constexpr size_t ShiftedCodesLength() {
  // Must step through the same shifts as the loop in Analyze, since the scratch buffer there is
  // sized from this sum.
  size_t n = 0;
  for (uint32_t s = DefaultDateTimePrecisionStep; s < 64;
       s += DefaultDateTimePrecisionStep) {
    n += numeric::PrefixCodedLength(s);
  }
  return n;
}

// The token views `term` without copying, so the bytes must outlive the token stream's use. Every
// code gets position 1, so the terms of one instant lie on top of each other.
analysis::Token DateTimeToken(std::span<char> term) {
  analysis::Token t;
  t.Start = 0;
  t.End = static_cast<int64_t>(term.size());
  t.Term = term;
  t.Position = 1;
  t.Type = analysis::TokenType::DateTime;
  return t;
}

struct Civil {
  int64_t year;
  unsigned month, day;
};

// Inverse of the civil-to-days count (proleptic Gregorian).
Civil CivilFromDays(int64_t z) {
  // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last, so month
  // lengths follow one formula. For z = 0: era 4, doe 135080, yoe 369, doy 306, mp 10, giving day
  // 1, month 1 and year 369 + 1600 + 1 = 1970.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

// Division in C++ truncates towards zero; times before 1970 need rounding down. One second before
// the epoch gives day -1 and, in FormatDateTime, 86399 seconds into it, which is 23:59:59.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

std::string FormatDateTime(const analysis::DateTime& t) {
  int64_t local;
  // Near the ends of the int64 range adding the offset can overflow, which is undefined for signed
  // integers. The fallback prints raw seconds and offset, without a calendar date.
  if (__builtin_add_overflow(t.seconds, int64_t{t.utc_offset_seconds},
                             &local)) {
    return fmt::format("{}s{:+d}", t.seconds, t.utc_offset_seconds);
  }
  int64_t days = FloorDiv(local, 86400);
  int64_t secs = local - days * 86400;
  Civil c = CivilFromDays(days);
  std::string out =
      fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month,
                  c.day, secs / 3600, secs / 60 % 60, secs % 60);
  if (t.nanos != 0) {
    std::string frac = fmt::format("{:09d}", t.nanos);
    // The nine-digit padding keeps leading zeros: 5000000 becomes "005000000", then "005". As
    // nanos is not zero, a digit to stop at exists.
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  if (t.utc_offset_seconds == 0) {
    out += 'Z';
  } else {
    int off = t.utc_offset_seconds;
    char sign = off < 0 ? '-' : '+';
    // The sign is taken first so that the divisions work on a positive number: -5400 gives
    // "-01:30".
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, off / 60 % 60);
  }
  return out;
}

DateTimeField::DateTimeField(std::string name,
                             std::vector<uint64_t> arrayPositions,
                             IndexingOptions options,
                             numeric::PrefixCoded value)
    : name_(std::move(name)),
      arrayPositions_(std::move(arrayPositions)),
      options_(options),
      value_(std::move(value)) {}

errors::Result<std::unique_ptr<DateTimeField>>
NewDateTimeFieldWithIndexingOptions(std::string name,
                                    std::vector<uint64_t> arrayPositions,
                                    const analysis::DateTime& instant,
                                    IndexingOptions options) {
  std::optional<int64_t> nanos = instant.UnixNanos();
  if (!nanos) {
    return errors::Errorf("cannot represent {} in this type",
                          FormatDateTime(instant));
  }
  // The constructor is private and open to this function as a friend, which std::make_unique is
  // not, hence the plain new.
  return std::unique_ptr<DateTimeField>(
      new DateTimeField(std::move(name), std::move(arrayPositions), options,
                        numeric::MustNewPrefixCodedInt64(*nanos, 0)));
}

AnalyzedField DateTimeField::Analyze() {
  analysis::TokenStream tokens;
  std::string_view value = value_.bytes();
  errors::Result<int64_t> decoded = value_.Int64();
  // One buffer for all terms: the stored code, then the shifted codes.
  std::span<char> scratch =
      tokens.NewBytes(value.size() + (decoded.ok() ? ShiftedCodesLength() : 0));
  std::copy(value.begin(), value.end(), scratch.begin());
  tokens.Add(DateTimeToken(scratch.first(value.size())));
  // If the stored bytes do not decode, the field still yields its stored code as a single term.
  if (decoded.ok()) {
    std::span<char> rest = scratch.subspan(value.size());
    for (uint32_t shift = DefaultDateTimePrecisionStep; shift < 64;
         shift += DefaultDateTimePrecisionStep) {
      auto code = numeric::NewPrefixCodedInt64Prealloc(*decoded, shift, rest);
      if (!code.ok()) break;
      // The next code is written behind this one; without this step it would overwrite the term
      // just added.
      rest = code->rest;
      // The scratch buffer is sized for every code, so a code spills only if
      // that sizing is wrong; the copy keeps the term alive even then.
      std::span<char> term =
          code->spill ? tokens.CopyBytes(code->code)
                      : std::span<char>(const_cast<char*>(code->code.data()),
                                        code->code.size());
      tokens.Add(DateTimeToken(term));
    }
  }
  AnalyzedField out;
  // Counts codes, not words: the stored one plus 15 shifted ones.
  out.length = static_cast<int64_t>(tokens.size());
  out.frequencies = analysis::TokenFrequency(tokens, arrayPositions_,
                                             options_.IncludeTermVectors());
  return out;
}

int64_t DateTimeField::Size() const {
  return static_cast<int64_t>(sizeof(DateTimeField) + name_.size() +
                              arrayPositions_.size() * sizeof(uint64_t) +
                              value_.size());
}

errors::Result<analysis::DateTime> DateTimeField::DateTime() const {
  errors::Result<int64_t> nanos = value_.Int64();
  if (!nanos.ok()) return nanos.status();
  analysis::DateTime t;
  int64_t rem = *nanos % kNanosPerSecond;
  t.seconds = *nanos / kNanosPerSecond;
  // The remainder takes the sign of the dividend, but nanos must not be negative. For -1 ns, rem
  // becomes 999999999 and seconds goes from 0 to -1.
  if (rem < 0) {
    rem += kNanosPerSecond;
    t.seconds -= 1;
  }
  t.nanos = static_cast<int32_t>(rem);
  t.utc_offset_seconds = 0;
  return t;
}

}  // namespace trovix::document
