/*
 * Hands a fixed layout list to the flexible parser and registers a constructor for the result,
 * which builds a new parser on each call.
 */
#include "engine/analysis/datetime/optional/optional.h"

#include <mutex>

#include "engine/registry/registry.h"

namespace trovix::analysis::datetime::optional {

const std::vector<std::string>& Layouts() {
  // The vector is never deleted, so the returned reference stays valid even while static objects
  // are being destroyed at exit.
  static const std::vector<std::string>* const kLayouts =
      new std::vector<std::string>{
          "YYYY-MM-DDThh:mm:ss.fZ",
          "YYYY-MM-DDThh:mm:ssZ",
          "YYYY-MM-DDThh:mm:ss",
          "YYYY-MM-DD hh:mm:ss",
          "YYYY-MM-DD",
      };
  return *kLayouts;
}

std::shared_ptr<const flexible::DateTimeParser> New() {
  return std::make_shared<flexible::DateTimeParser>(Layouts());
}

void RegisterDateTimeParsers() {
  static std::once_flag once;
  std::call_once(once, [] {
    registry::RegisterDateTimeParser(
        Name,
        [](const registry::Config&, registry::Cache&)
            -> errors::Result<std::shared_ptr<const analysis::DateTimeParser>> {
          return std::shared_ptr<const analysis::DateTimeParser>(New());
        });
  });
  flexible::RegisterFlexibleDateTimeParser();
}

}  // namespace trovix::analysis::datetime::optional
