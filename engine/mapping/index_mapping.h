// The index mapping: how values handed to the engine become documents, and
// which field and analyzer a query's text goes to.
//
// `NewIndexMapping` builds the default mapping: no type mappings, a dynamic
// default DocumentMapping, the analyzer "standard" and the date-time parser
// "dateTimeOptional". `MapDocument` walks a value: a string is first tried as
// a date with the default date-time parser and becomes a DateTimeField when
// it is one (and representable), otherwise a TextField analysed with the
// path's analyzer; every document then gets the composite field "_all",
// collecting the terms of all its fields but "_id". Components are built and
// kept by the mapping's own registry::Cache.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/analysis/analyzer.h"
#include "engine/analysis/datetime.h"
#include "engine/analysis/token.h"
#include "engine/errors/result.h"
#include "engine/errors/status.h"
#include "engine/mapping/document_mapping.h"
#include "engine/mapping/field_mapping.h"

namespace trovix::document {
class Document;
}  // namespace trovix::document

namespace trovix::registry {
class Cache;
}  // namespace trovix::registry

namespace trovix::mapping {

// Process-wide settings read by NewIndexMapping.
inline constexpr bool StoreDynamic = true;
inline constexpr bool IndexDynamic = true;
inline constexpr bool DocValuesDynamic = true;
// Governs only the reading of a mapping from JSON.
inline constexpr bool MappingJSONStrict = false;

// Components a mapping declares for its cache, by kind: name to
// configuration. JSON keys "char_filters", "tokenizers", "token_maps",
// "token_filters", "analyzers", "date_time_parsers", each left out when
// empty.
struct customAnalysis {
  using Configs = std::map<std::string, nlohmann::json>;
  Configs CharFilters;
  Configs Tokenizers;
  Configs TokenMaps;
  Configs TokenFilters;
  Configs Analyzers;
  Configs DateTimeParsers;
};

// The engine's mapping operations.
class IndexMapping {
 public:
  virtual ~IndexMapping() = default;

  // The analyzer name for a field path: an explicit field mapping's
  // analyzer, else an inherited default, else DefaultAnalyzer.
  virtual std::string AnalyzerNameForPath(std::string_view path) const = 0;
  // The cached analyzer, or null (logged) when the cache cannot build it.
  virtual std::shared_ptr<const analysis::Analyzer> AnalyzerNamed(
      std::string_view name) const = 0;
  // The cached parser ("" means DefaultDateTimeParser), or null (logged).
  virtual std::shared_ptr<const analysis::DateTimeParser> DateTimeParserNamed(
      std::string_view name) const = 0;
  // The field a query without a field searches.
  virtual const std::string& DefaultSearchField() const = 0;
  // Fills `doc` (identifier set, no fields) from `value`.
  virtual errors::Status MapDocument(document::Document* doc,
                                     const nlohmann::json& value) const = 0;
  virtual errors::Status Validate() const = 0;
  // Analyses `text` with the analyzer named `analyzerName`; the cache's error
  // is passed on unchanged. The stream owns a copy of `text`.
  virtual errors::Result<analysis::TokenStream> AnalyzeText(
      std::string_view analyzerName, std::string_view text) const = 0;
  // AnalyzerNameForPath(field).
  virtual std::string FieldAnalyzer(std::string_view field) const = 0;
};

// The engine's index mapping. Built once, validated, then only read: every
// const operation may run on several threads at once (the cache locks
// itself). Not copyable.
class IndexMappingImpl final : public IndexMapping {
 public:
  IndexMappingImpl();
  ~IndexMappingImpl() override;
  IndexMappingImpl(const IndexMappingImpl&) = delete;
  IndexMappingImpl& operator=(const IndexMappingImpl&) = delete;

  std::string AnalyzerNameForPath(std::string_view path) const override;
  std::shared_ptr<const analysis::Analyzer> AnalyzerNamed(
      std::string_view name) const override;
  std::shared_ptr<const analysis::DateTimeParser> DateTimeParserNamed(
      std::string_view name) const override;
  const std::string& DefaultSearchField() const override {
    return DefaultField;
  }

  // Never fails for a string value (what this system indexes): a string
  // that is a date becomes a DateTimeField (none when the date is not
  // representable), any other string a TextField; then "_all" is added.
  // Values of other kinds (numbers, booleans, lists, objects, null) are not
  // mapped yet: they fail with "cannot map a value of type %s" and leave
  // `doc` unchanged.
  errors::Status MapDocument(document::Document* doc,
                             const nlohmann::json& value) const override;
  // MapDocument of a bare string, without building a JSON value. (The
  // overloads for std::string and C strings keep calls unambiguous.)
  errors::Status MapDocument(document::Document* doc,
                             std::string_view text) const;
  errors::Status MapDocument(document::Document* doc,
                             const std::string& text) const {
    return MapDocument(doc, std::string_view(text));
  }
  errors::Status MapDocument(document::Document* doc, const char* text) const {
    return MapDocument(doc, std::string_view(text));
  }

  // Checks that DefaultAnalyzer and DefaultDateTimeParser can be built, then
  // DefaultMapping and every type mapping. Returns the first error: the
  // cache's message, or "unknown field type: '%s'". Leaves the built
  // components in the cache.
  errors::Status Validate() const override;

  errors::Result<analysis::TokenStream> AnalyzeText(
      std::string_view analyzerName, std::string_view text) const override;
  std::string FieldAnalyzer(std::string_view field) const override {
    return AnalyzerNameForPath(field);
  }

  // The compact JSON form stored in the index: members in field order,
  // "types", "docvalues_dynamic" and "analysis" left out when empty, false
  // or absent. Never throws.
  errors::Result<std::string> ToJSON() const;

  // The mapping's component cache; lives as long as the mapping.
  registry::Cache& cache() const { return *cache_; }

  // Configuration, set before the mapping is used (fields in JSON order).
  std::map<std::string, DocumentMapping> TypeMapping;  // "types"
  DocumentMapping DefaultMapping;                      // "default_mapping"
  std::string TypeField = "_type";                     // "type_field"
  std::string DefaultType = "_default";                // "default_type"
  std::string DefaultAnalyzer = "standard";            // "default_analyzer"
  std::string DefaultDateTimeParser = "dateTimeOptional";
  std::string DefaultField = "_all";                  // "default_field"
  bool StoreDynamic = mapping::StoreDynamic;          // "store_dynamic"
  bool IndexDynamic = mapping::IndexDynamic;          // "index_dynamic"
  bool DocValuesDynamic = mapping::DocValuesDynamic;  // "docvalues_dynamic"
  std::optional<customAnalysis> CustomAnalysis;       // "analysis"

 private:
  std::unique_ptr<registry::Cache> cache_;
};

// The default mapping (see the file comment); CustomAnalysis is present and
// empty.
std::unique_ptr<IndexMappingImpl> NewIndexMapping();

}  // namespace trovix::mapping
