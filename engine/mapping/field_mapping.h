// How one value of a document becomes a field.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "engine/document/indexing_options.h"

namespace trovix::mapping {

// A plain record; immutable once its mapping is in use.
struct FieldMapping {
  // The field's name; empty means the property's path.
  std::string Name;
  // One of "text", "number", "boolean", "datetime", "geopoint".
  std::string Type;
  // Analyzer name for "text"; empty means inherited.
  std::string Analyzer;
  bool Store = false;
  bool Index = false;
  bool IncludeTermVectors = false;
  bool IncludeInAll = false;
  // Date-time parser name for "datetime"; empty means the default parser.
  std::string DateFormat;
  bool DocValues = false;

  // IndexField if Index, StoreField if Store, IncludeTermVectors if
  // IncludeTermVectors, DocValues if DocValues.
  document::IndexingOptions Options() const;
};

// A "text" mapping for values no explicit mapping covers: stored, indexed
// and doc-valued as the given process settings say, with term vectors, in
// "_all".
FieldMapping newTextFieldMappingDynamic(bool storeDynamic, bool indexDynamic,
                                        bool docValuesDynamic);

// The "datetime" counterpart: as above but without term vectors.
FieldMapping newDateTimeFieldMappingDynamic(bool storeDynamic,
                                            bool indexDynamic,
                                            bool docValuesDynamic);

// JSON form: keys "name", "type", "analyzer", "store", "index",
// "include_term_vectors", "include_in_all", "date_format", "docvalues", in
// that order, each left out when empty or false.
void to_json(nlohmann::ordered_json& j, const FieldMapping& m);

}  // namespace trovix::mapping
