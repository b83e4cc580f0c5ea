/*
 * Compiles a list of patterns into layouts and tries them in order on a text until one matches.
 * The registered constructor reads that list from the configuration, and registration runs once
 * per process however often it is called.
 */
#include "engine/analysis/datetime/flexible/flexible.h"

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "engine/registry/registry.h"

namespace trovix::analysis::datetime::flexible {

DateTimeParser::DateTimeParser(const std::vector<std::string>& layouts) {
  layouts_.reserve(layouts.size());
  for (const std::string& l : layouts) layouts_.emplace_back(l);
}

errors::Result<analysis::DateTime> DateTimeParser::ParseDateTime(
    std::string_view text) const {
  // Order decides ambiguous texts, so the layouts must stay in the order given. With no layouts
  // the loop is skipped and the error is returned.
  for (const Layout& layout : layouts_) {
    if (std::optional<analysis::DateTime> t = layout.Parse(text)) return *t;
  }
  return ErrInvalidDateTime();
}

namespace {

errors::Result<std::shared_ptr<const analysis::DateTimeParser>> Construct(
    const registry::Config& config, registry::Cache&) {
  // Points into config, so nothing is copied; null covers both a configuration that is no object
  // and a missing entry.
  const registry::Config* layouts = nullptr;
  if (config.is_object()) {
    auto it = config.find("layouts");
    if (it != config.end()) layouts = &*it;
  }
  if (layouts == nullptr || !layouts->is_array()) {
    return errors::New("must specify layouts");
  }
  std::vector<std::string> names;
  for (const auto& item : *layouts) {
    if (item.is_string()) names.push_back(item.get<std::string>());
  }
  return std::shared_ptr<const analysis::DateTimeParser>(
      std::make_shared<DateTimeParser>(names));
}

}  // namespace

void RegisterFlexibleDateTimeParser() {
  static std::once_flag once;
  std::call_once(once,
                 [] { registry::RegisterDateTimeParser(Name, Construct); });
}

}  // namespace trovix::analysis::datetime::flexible
