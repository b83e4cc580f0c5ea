/*
 * Turns a pattern into a list of elements once, then matches texts by walking that list with a
 * single read position. The Read helpers move the position and store a value only on success; a
 * mismatch ends the parse with no result. Fields are range-checked as they are read, the day
 * against its month only after the loop, and the civil date is then converted to seconds in UTC.
 */
#include "engine/analysis/datetime/flexible/layout.h"

namespace trovix::analysis::datetime::flexible {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `n` digits at text[*pos] into *out.
bool ReadDigits(std::string_view text, size_t* pos, int n, int* out) {
  // Requires *pos <= text.size(), or the unsigned subtraction would wrap around and let the loop
  // read past the end.
  if (text.size() - *pos < static_cast<size_t>(n)) return false;
  int v = 0;
  for (int i = 0; i < n; ++i) {
    char c = text[*pos + i];
    if (!IsDigit(c)) return false;
    v = v * 10 + (c - '0');
  }
  *pos += n;
  *out = v;
  return true;
}

// Reads ".d" with 1 to 9 digits when text[*pos] is a full stop. Returns
// false only when a full stop is there but no valid fraction follows it.
bool ReadFraction(std::string_view text, size_t* pos, int* nanos) {
  if (*pos >= text.size() || text[*pos] != '.') return true;
  size_t p = *pos + 1;
  int digits = 0;
  int v = 0;
  while (p < text.size() && IsDigit(text[p])) {
    // Nine digits give at most 999999999, which fits an int; a tenth makes the whole text fail
    // instead of being cut off.
    if (++digits > 9) return false;
    v = v * 10 + (text[p] - '0');
    ++p;
  }
  if (digits == 0) return false;
  // Scales to nanoseconds: ".25" gives v = 25 with two digits, and seven more factors of ten make
  // 250000000.
  for (int i = digits; i < 9; ++i) v *= 10;
  *nanos = v;
  *pos = p;
  return true;
}

// Reads Z or a signed hh:mm and gives seconds east of UTC: "+02:00" is 7200, "-05:45" is -20700.
// ReadDigits takes no sign, so only upper limits need checking.
bool ReadZone(std::string_view text, size_t* pos, int* offset_seconds) {
  if (*pos >= text.size()) return false;
  char c = text[*pos];
  if (c == 'Z') {
    ++*pos;
    *offset_seconds = 0;
    return true;
  }
  if (c != '+' && c != '-') return false;
  size_t p = *pos + 1;
  int hours, minutes;
  if (!ReadDigits(text, &p, 2, &hours) || hours > 23) return false;
  if (p >= text.size() || text[p] != ':') return false;
  ++p;
  if (!ReadDigits(text, &p, 2, &minutes) || minutes > 59) return false;
  int offset = hours * 3600 + minutes * 60;
  *offset_seconds = c == '-' ? -offset : offset;
  *pos = p;
  return true;
}

}  // namespace

Layout::Layout(std::string_view pattern) : pattern_(pattern) {
  size_t i = 0;
  // Safe to call only while i < pattern.size(); near the end substr returns a shorter piece, which
  // then simply differs from the token.
  auto starts = [&](std::string_view token) {
    return pattern.substr(i, token.size()) == token;
  };
  while (i < pattern.size()) {
    // Matching is case-sensitive, so MM is the month and mm the minute. An incomplete token falls
    // through to literals: "YYY" demands three letters Y in the text.
    if (starts("YYYY")) {
      elements_.push_back({Kind::kYear, 0});
      i += 4;
    } else if (starts("MM")) {
      elements_.push_back({Kind::kMonth, 0});
      i += 2;
    } else if (starts("DD")) {
      elements_.push_back({Kind::kDay, 0});
      i += 2;
    } else if (starts("hh")) {
      elements_.push_back({Kind::kHour, 0});
      i += 2;
    } else if (starts("mm")) {
      elements_.push_back({Kind::kMinute, 0});
      i += 2;
    } else if (starts("ss")) {
      elements_.push_back({Kind::kSecond, 0});
      i += 2;
    } else if (starts(".f")) {
      elements_.push_back({Kind::kFraction, 0});
      i += 2;
    } else if (starts("Z")) {
      elements_.push_back({Kind::kZone, 0});
      i += 1;
    } else {
      elements_.push_back({Kind::kLiteral, pattern[i]});
      i += 1;
    }
  }
}

std::optional<analysis::DateTime> Layout::Parse(std::string_view text) const {
  // Parts the pattern lacks keep these values: "hh:mm" on "10:20" gives 1970-01-01 10:20, or 37200
  // seconds.
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int nanos = 0, offset = 0;
  bool fraction_read = false;
  size_t pos = 0;
  for (const Element& e : elements_) {
    switch (e.kind) {
      case Kind::kLiteral:
        if (pos >= text.size() || text[pos] != e.literal) return std::nullopt;
        ++pos;
        break;
      case Kind::kYear:
        if (!ReadDigits(text, &pos, 4, &year)) return std::nullopt;
        break;
      case Kind::kMonth:
        if (!ReadDigits(text, &pos, 2, &month) || month < 1 || month > 12) {
          return std::nullopt;
        }
        break;
      case Kind::kDay:
        // Checked against month and year once both are known.
        if (!ReadDigits(text, &pos, 2, &day) || day < 1 || day > 31) {
          return std::nullopt;
        }
        break;
      case Kind::kHour:
        if (!ReadDigits(text, &pos, 2, &hour) || hour > 23) return std::nullopt;
        break;
      case Kind::kMinute:
        if (!ReadDigits(text, &pos, 2, &minute) || minute > 59) {
          return std::nullopt;
        }
        break;
      case Kind::kSecond:
        if (!ReadDigits(text, &pos, 2, &second) || second > 59) {
          return std::nullopt;
        }
        // A fraction may follow the seconds whatever the pattern says.
        if (pos < text.size() && text[pos] == '.') {
          if (!ReadFraction(text, &pos, &nanos)) return std::nullopt;
          fraction_read = true;
        }
        break;
      case Kind::kFraction:
        // If the seconds already took a fraction, .f must not look for another, or "30.5.7" would
        // match and the second fraction would replace the first.
        if (!fraction_read && !ReadFraction(text, &pos, &nanos)) {
          return std::nullopt;
        }
        fraction_read = true;
        break;
      case Kind::kZone:
        if (!ReadZone(text, &pos, &offset)) return std::nullopt;
        break;
    }
  }
  if (pos != text.size()) return std::nullopt;
  // Waits until here because the day may come before the month or year, as in DD.MM.YYYY. The
  // month is already known to be 1 to 12, as IsValidDay requires.
  if (!IsValidDay(year, month, day)) return std::nullopt;
  analysis::DateTime t;
  // The offset is subtracted to reach UTC: 10:20:30+02:00 is 08:20:30Z. DaysFromCivil returns 64
  // bits, so the product does not overflow an int.
  t.seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 +
              minute * 60 + second - offset;
  t.nanos = nanos;
  t.utc_offset_seconds = offset;
  return t;
}

int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
  // Counts from a March-based year so the leap day falls at its end.
  year -= month <= 2;
  // Rounds down for negative years too: January of year 0 becomes year -1, era -1, and yoe stays
  // in 0 to 399.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(year - era * 400);
  // Five months from March on have 153 days, so the formula yields the days before the month:
  // March 0, April 31, January 306.
  const unsigned doy =
      (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days. For 1970-01-01, era 4 and doe 135080 give 584388 + 135080 =
  // 719468, so the result is 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool IsValidDay(int64_t year, unsigned month, unsigned day) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30,
                                         31, 31, 30, 31, 30, 31};
  if (day < 1) return false;
  unsigned limit = kDays[month - 1];
  if (month == 2) {
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (leap) limit = 29;
  }
  return day <= limit;
}

}  // namespace trovix::analysis::datetime::flexible
