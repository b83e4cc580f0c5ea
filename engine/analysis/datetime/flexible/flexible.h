// The flexible date-time parser: tries a list of layouts (layout.h) in order
// and takes the first that matches the whole text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/analysis/datetime.h"
#include "engine/analysis/datetime/flexible/layout.h"
#include "engine/errors/result.h"

namespace trovix::analysis::datetime::flexible {

// Registered name of the general flexible parser type, whose configuration
// lists its layouts.
inline constexpr std::string_view Name = "flexible";

// Immutable; safe for concurrent use.
class DateTimeParser final : public analysis::DateTimeParser {
 public:
  explicit DateTimeParser(const std::vector<std::string>& layouts);

  // The instant of the first layout that matches all of `text`, or
  // ErrInvalidDateTime() ("unable to parse datetime with any of the
  // layouts").
  errors::Result<analysis::DateTime> ParseDateTime(
      std::string_view text) const override;

  const std::vector<Layout>& layouts() const { return layouts_; }

 private:
  std::vector<Layout> layouts_;
};

// Registers the general flexible type under Name. Its constructor reads the
// configuration entry "layouts", which must be a list (else it fails with
// "must specify layouts"), and keeps its string items in order, ignoring
// items that are not strings. Idempotent and thread-safe.
void RegisterFlexibleDateTimeParser();

}  // namespace trovix::analysis::datetime::flexible
