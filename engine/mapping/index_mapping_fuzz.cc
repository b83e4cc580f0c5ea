// Maps arbitrary text as a quote. Must never crash; every text gives the
// composite field "_all" and at most one regular field, which analyses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/analysis/analyzer/standard/standard.h"
#include "engine/analysis/datetime/optional/optional.h"
#include "engine/document/document.h"
#include "engine/mapping/index_mapping.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto* mapping = [] {
    trovix::analysis::analyzer::standard::RegisterAnalysisComponents();
    trovix::analysis::datetime::optional::RegisterDateTimeParsers();
    auto m = trovix::mapping::NewIndexMapping();
    if (!m->Validate().ok()) std::abort();
    return m.release();
  }();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = trovix::document::NewDocument("id");
  if (!mapping->MapDocument(doc.get(), text).ok()) std::abort();
  if (doc->CompositeFields.size() != 1 || doc->Fields.size() > 1) std::abort();
  for (auto& f : doc->Fields) {
    auto a = f->Analyze();
    doc->CompositeFields[0]->Compose(f->Name(), a.length, a.frequencies);
  }
  (void)doc->CompositeFields[0]->Analyze();
  return 0;
}
