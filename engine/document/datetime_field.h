// A date-time field: an instant indexed as prefix-coded nanoseconds.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/analysis/datetime.h"
#include "engine/document/field.h"
#include "engine/errors/result.h"
#include "engine/numeric/prefix_coded.h"

namespace trovix::document {

// Step between the shifts an instant is indexed under.
inline constexpr uint32_t DefaultDateTimePrecisionStep = 4;

// The value is the instant's signed nanoseconds since 1970-01-01T00:00:00
// UTC, prefix-coded with shift 0 (11 bytes). One thread at a time.
class DateTimeField final : public Field {
 public:
  // Analysing yields the stored code plus one code per shift 4, 8, ..., 60:
  // 16 distinct DateTime terms at position 1, field length 16.
  AnalyzedField Analyze() override;

  std::span<const uint64_t> ArrayPositions() const override {
    return arrayPositions_;
  }
  std::string_view Name() const override { return name_; }
  // Always 8.
  uint64_t NumPlainTextBytes() const override { return numPlainTextBytes_; }
  IndexingOptions Options() const override { return options_; }
  int64_t Size() const override;
  std::string_view Value() const override { return value_.bytes(); }

  // The instant, in UTC (offset 0), or the decoding error.
  errors::Result<analysis::DateTime> DateTime() const;

 private:
  friend errors::Result<std::unique_ptr<DateTimeField>>
  NewDateTimeFieldWithIndexingOptions(std::string, std::vector<uint64_t>,
                                      const analysis::DateTime&,
                                      IndexingOptions);
  DateTimeField(std::string name, std::vector<uint64_t> arrayPositions,
                IndexingOptions options, numeric::PrefixCoded value);

  std::string name_;
  std::vector<uint64_t> arrayPositions_;
  IndexingOptions options_;
  numeric::PrefixCoded value_;
  uint64_t numPlainTextBytes_ = 8;
};

// The date-time field for `instant`. The instant must lie between
// 1677-09-21T00:12:43.145224192Z and 2262-04-11T23:47:16.854775807Z, both
// included (what signed 64-bit nanoseconds since the epoch express);
// outside, fails with "cannot represent %s in this type", the instant in
// RFC 3339 text form in place of %s.
errors::Result<std::unique_ptr<DateTimeField>>
NewDateTimeFieldWithIndexingOptions(std::string name,
                                    std::vector<uint64_t> arrayPositions,
                                    const analysis::DateTime& instant,
                                    IndexingOptions options);

// RFC 3339 text of `t` in its own zone, with the fraction's trailing zeros
// dropped: "2020-01-02T08:20:30.5Z", "1600-01-01T00:00:00+02:00".
std::string FormatDateTime(const analysis::DateTime& t);

}  // namespace trovix::document
