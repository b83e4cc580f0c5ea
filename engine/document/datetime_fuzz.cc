// Parses arbitrary text as a date. Must never crash; a rejected text gets
// ErrInvalidDateTime; whatever is accepted must be a well-formed instant
// whose RFC 3339 form parses back to the same instant and zone. That form is
// also checked against the text and against calendar arithmetic done here:
// it shows the text's own date and time of day (midnight for a bare date)
// and the text's fraction, its fields are a real calendar date and time, and
// they give the instant's seconds once the zone offset is taken off.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/analysis/datetime.h"
#include "engine/analysis/datetime/optional/optional.h"
#include "engine/document/datetime_field.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// The number `s[at, at + n)` holds; aborts on a non-digit.
int64_t Digits(std::string_view s, size_t at, size_t n) {
  Check(at + n <= s.size());
  int64_t v = 0;
  for (size_t i = at; i < at + n; ++i) {
    Check(s[i] >= '0' && s[i] <= '9');
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// Days from 1970-01-01 to the proleptic Gregorian date y-m-d.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int64_t DaysInMonth(int64_t y, int64_t m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30,
                                  31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto parser = trovix::analysis::datetime::optional::New();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = parser->ParseDateTime(text);
  if (!t.ok()) {
    Check(t.status().Is(trovix::analysis::AnalysisError::kInvalidDateTime));
    return 0;
  }
  Check(t->nanos >= 0 && t->nanos <= 999999999);
  const std::string again = trovix::document::FormatDateTime(*t);
  auto back = parser->ParseDateTime(again);
  Check(back.ok() && *back == *t);

  // The form: YYYY-MM-DDThh:mm:ss[.f](Z|±hh:mm).
  Check(again.size() >= 20 && again[4] == '-' && again[7] == '-' &&
        again[10] == 'T' && again[13] == ':' && again[16] == ':');
  Check(text.size() >= 10 && again.compare(0, 10, text.substr(0, 10)) == 0);
  if (text.size() > 10) {
    Check(again.compare(11, 8, text.substr(11, 8)) == 0);
  } else {
    Check(again.compare(11, 8, "00:00:00") == 0);
  }
  const int64_t year = Digits(again, 0, 4), month = Digits(again, 5, 2),
                day = Digits(again, 8, 2), hour = Digits(again, 11, 2),
                minute = Digits(again, 14, 2), second = Digits(again, 17, 2);
  Check(month >= 1 && month <= 12 && day >= 1 &&
        day <= DaysInMonth(year, month) && hour < 24 && minute < 60 &&
        second < 60);

  size_t at = 19;
  int64_t nanos = 0;
  if (again[at] == '.') {
    size_t n = 0;
    while (at + 1 + n < again.size() && again[at + 1 + n] >= '0' &&
           again[at + 1 + n] <= '9') {
      ++n;
    }
    Check(n >= 1 && n <= 9 && again[at + n] != '0');
    nanos = Digits(again, at + 1, n);
    for (size_t k = n; k < 9; ++k) nanos *= 10;
    at += 1 + n;
  }
  Check(nanos == t->nanos);
  // The text's own fraction, when it has one of at most nine digits.
  if (text.size() > 20 && text[19] == '.') {
    size_t n = 0;
    while (20 + n < text.size() && text[20 + n] >= '0' && text[20 + n] <= '9') {
      ++n;
    }
    if (n >= 1 && n <= 9) {
      int64_t f = Digits(text, 20, n);
      for (size_t k = n; k < 9; ++k) f *= 10;
      Check(f == t->nanos);
    }
  }

  int64_t offset = 0;
  if (again[at] == 'Z') {
    Check(at + 1 == again.size());
  } else {
    Check(at + 6 == again.size() && (again[at] == '+' || again[at] == '-') &&
          again[at + 3] == ':');
    offset = Digits(again, at + 1, 2) * 3600 + Digits(again, at + 4, 2) * 60;
    if (again[at] == '-') offset = -offset;
  }
  Check(offset == t->utc_offset_seconds);
  Check(t->seconds == DaysFromCivil(year, month, day) * 86400 + hour * 3600 +
                          minute * 60 + second - offset);
  return 0;
}
