// How a value (or a part of one, by path) is mapped to fields.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/errors/status.h"
#include "engine/mapping/field_mapping.h"

namespace trovix::registry {
class Cache;
}  // namespace trovix::registry

namespace trovix::mapping {

// A tree of mappings by property name. A plain record; immutable (and so
// safe to share between threads) once its index mapping is in use.
struct DocumentMapping {
  DocumentMapping() = default;
  DocumentMapping(DocumentMapping&&) = default;
  DocumentMapping& operator=(DocumentMapping&&) = default;

  bool Enabled = true;
  // Whether values that no explicit mapping covers are mapped dynamically.
  bool Dynamic = true;
  // Sub-mappings by property name (kept sorted, so JSON is stable).
  std::map<std::string, std::unique_ptr<DocumentMapping>> Properties;
  std::vector<FieldMapping> Fields;
  std::string DefaultAnalyzer;
  std::string StructTagKey;

  // Follows Properties by each element of `path` (split at "."; "" is one
  // empty element). The mapping reached, or null when an element has no
  // sub-mapping. The result borrows from this mapping.
  const DocumentMapping* documentMappingForPath(std::string_view path) const;

  // The same walk, but stops at the last mapping reached when an element is
  // missing (this mapping itself when the first one is). Never null.
  const DocumentMapping* closestDocMapping(std::string_view path) const;

  // Follows Properties element by element until one is missing; the last
  // non-empty DefaultAnalyzer met on the way (not this mapping's own), or "".
  std::string defaultAnalyzerName(std::span<const std::string> path) const;

  // Checks that DefaultAnalyzer (when set), every field mapping's Analyzer
  // and DateFormat (when set) can be built by `cache`, that every field
  // mapping's Type is known ("unknown field type: '%s'") and, recursively,
  // the sub-mappings. Returns the first error.
  errors::Status Validate(registry::Cache& cache) const;
};

// Enabled and dynamic, nothing else set.
DocumentMapping NewDocumentMapping();

// Splits a path string at "."; "" gives one empty element.
std::vector<std::string> DecodePath(std::string_view path);

// JSON form: "enabled" and "dynamic" always, then "properties", "fields",
// "default_analyzer", "struct_tag_key", each left out when empty.
void to_json(nlohmann::ordered_json& j, const DocumentMapping& m);

}  // namespace trovix::mapping
