// Maps arbitrary text as a quote. Must never crash. Every text gives the
// composite field "_all" and one regular field, but for a date the parser
// accepts outside the range a date-time field can hold (that one is dropped,
// so there is no regular field). The regular field is a
// date-time field only when the default parser accepts the text (then it
// decodes and analyses into its 16 codes), and otherwise a text field holding
// the text unchanged. "_all", composed from the regular field, ends up with
// that field's length and exactly its terms and frequencies.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "engine/analysis/analyzer/standard/standard.h"
#include "engine/analysis/datetime/optional/optional.h"
#include "engine/document/composite_field.h"
#include "engine/document/datetime_field.h"
#include "engine/document/document.h"
#include "engine/document/text_field.h"
#include "engine/mapping/index_mapping.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto* mapping = [] {
    trovix::analysis::analyzer::standard::RegisterAnalysisComponents();
    trovix::analysis::datetime::optional::RegisterDateTimeParsers();
    auto m = trovix::mapping::NewIndexMapping();
    if (!m->Validate().ok()) std::abort();
    return m.release();
  }();
  static const auto parser = trovix::analysis::datetime::optional::New();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = trovix::document::NewDocument("id");
  if (!mapping->MapDocument(doc.get(), text).ok()) std::abort();
  if (doc->CompositeFields.size() != 1 || doc->Fields.size() > 1) {
    std::abort();
  }
  auto& all = *doc->CompositeFields[0];
  if (all.Name() != "_all") std::abort();
  if (doc->Fields.empty()) {
    auto instant = parser->ParseDateTime(text);
    if (!instant.ok() || trovix::document::NewDateTimeFieldWithIndexingOptions(
                             "f", {}, *instant, {})
                             .ok()) {
      std::abort();
    }
    return 0;
  }

  auto& field = *doc->Fields[0];
  if (auto* date = dynamic_cast<trovix::document::DateTimeField*>(&field)) {
    if (!parser->ParseDateTime(text).ok() || !date->DateTime().ok()) {
      std::abort();
    }
  } else if (auto* t = dynamic_cast<trovix::document::TextField*>(&field)) {
    if (t->Value() != text) std::abort();
  } else {
    std::abort();
  }

  auto a = field.Analyze();
  if (dynamic_cast<trovix::document::DateTimeField*>(&field) != nullptr &&
      (a.length != 16 || a.frequencies.size() != 16)) {
    std::abort();
  }
  std::map<std::string, int64_t> want;
  for (const auto& [term, f] : a.frequencies) {
    if (f.Frequency() <= 0) std::abort();
    want[std::string(term)] = f.Frequency();
  }
  const bool included = all.Includes(field.Name());
  all.Compose(field.Name(), a.length, a.frequencies);
  auto composed = all.Analyze();
  std::map<std::string, int64_t> got;
  for (const auto& [term, f] : composed.frequencies) {
    got[std::string(term)] = f.Frequency();
  }
  if (included) {
    if (composed.length != a.length || got != want) std::abort();
  } else if (composed.length != 0 || !got.empty()) {
    std::abort();
  }
  return 0;
}
