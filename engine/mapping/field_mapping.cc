/*
 * Turns a field mapping's flags into indexing options, builds the text and datetime mappings for
 * dynamic use from three caller-supplied switches, and writes a mapping as JSON.
 */
#include "engine/mapping/field_mapping.h"

#include <nlohmann/json.hpp>

namespace trovix::mapping {

document::IndexingOptions FieldMapping::Options() const {
  document::IndexingOptions o;
  // Each flag adds its own option independently: Index and Store alone give IndexField |
  // StoreField. IncludeInAll has no option here.
  if (Index) o |= document::IndexField;
  if (Store) o |= document::StoreField;
  if (IncludeTermVectors) o |= document::IncludeTermVectors;
  if (DocValues) o |= document::DocValues;
  return o;
}

FieldMapping newTextFieldMappingDynamic(bool storeDynamic, bool indexDynamic,
                                        bool docValuesDynamic) {
  FieldMapping m;
  m.Type = "text";
  m.Store = storeDynamic;
  m.Index = indexDynamic;
  m.IncludeTermVectors = true;
  m.IncludeInAll = true;
  m.DocValues = docValuesDynamic;
  return m;
}

// Differs from the text variant only in Type and in leaving term vectors off.
FieldMapping newDateTimeFieldMappingDynamic(bool storeDynamic,
                                            bool indexDynamic,
                                            bool docValuesDynamic) {
  FieldMapping m;
  m.Type = "datetime";
  m.Store = storeDynamic;
  m.Index = indexDynamic;
  m.IncludeTermVectors = false;
  m.IncludeInAll = true;
  m.DocValues = docValuesDynamic;
  return m;
}

void to_json(nlohmann::ordered_json& j, const FieldMapping& m) {
  j = nlohmann::ordered_json::object();
  if (!m.Name.empty()) j["name"] = m.Name;
  if (!m.Type.empty()) j["type"] = m.Type;
  if (!m.Analyzer.empty()) j["analyzer"] = m.Analyzer;
  // Flags are written only when true, so a reader must take a missing key as false, whatever
  // default it would otherwise use.
  if (m.Store) j["store"] = true;
  if (m.Index) j["index"] = true;
  if (m.IncludeTermVectors) j["include_term_vectors"] = true;
  if (m.IncludeInAll) j["include_in_all"] = true;
  if (!m.DateFormat.empty()) j["date_format"] = m.DateFormat;
  if (m.DocValues) j["docvalues"] = true;
}

}  // namespace trovix::mapping
