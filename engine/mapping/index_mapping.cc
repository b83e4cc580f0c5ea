/*
 * Turns a string value into fields of a document, resolves analyzer names for field paths, and
 * writes the mapping out as JSON. Both MapDocument overloads choose a DocumentMapping by type and
 * hand over to MapString, which runs processProperty at the empty path and then adds "_all".
 * processProperty follows an explicit mapping if there is one, else detects dates and falls back
 * to text. Names that "_all" must leave out gather in walkContext, so the composite field has to
 * be built last.
 */
#include "engine/mapping/index_mapping.h"

#include <fmt/format.h>

#include <utility>

#include "engine/document/document.h"
#include "engine/registry/cache.h"

namespace trovix::mapping {

namespace {

// The mapping's log ("trovix mapping " prefix) is discarded: its messages
// describe degraded mappings, which never reach the user. The call sites keep
// the messages so the behaviour stays documented where it happens.
template <class... Args>
void Logf(fmt::format_string<Args...>, Args&&...) {}

// State of one MapDocument call.
struct walkContext {
  document::Document* doc;
  const IndexMappingImpl* im;
  const DocumentMapping* dm;
  // Starts with "_id"; processTime and processString append the names of fields whose mapping has
  // IncludeInAll false.
  std::vector<std::string> excludedFromAll;
};

// An empty span gives "", and so does a single empty element; {"a", "", "b"} gives "a..b".
std::string JoinPath(std::span<const std::string> path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out += '.';
    out += path[i];
  }
  return out;
}

// A mapping's Name replaces only the last path element: path {"a", "b"} with Name "t" gives "a.t".
// The size check also covers the empty path of a bare string, where size() - 1 would wrap around;
// there the result is Name alone.
std::string getFieldName(const std::string& pathString,
                         std::span<const std::string> path,
                         const FieldMapping& fm) {
  if (fm.Name.empty()) return pathString;
  if (path.size() > 1) {
    return JoinPath(path.first(path.size() - 1)) + "." + fm.Name;
  }
  return fm.Name;
}

// Adds a date-time field for `instant` as `fm` says.
void processTime(walkContext& ctx, const FieldMapping& fm,
                 const analysis::DateTime& instant,
                 const std::string& pathString,
                 std::span<const std::string> path,
                 const std::vector<uint64_t>& arrayPositions) {
  std::string name = getFieldName(pathString, path, fm);
  if (fm.Type == "datetime") {
    auto field = document::NewDateTimeFieldWithIndexingOptions(
        name, arrayPositions, instant, fm.Options());
    // A date the field cannot represent, such as 1600-01-01, is dropped without failing the
    // document.
    if (!field.ok()) {
      Logf("could not build date {}", field.status());
    } else {
      ctx.doc->AddField(std::move(field).value());
    }
  }
  if (!fm.IncludeInAll) ctx.excludedFromAll.push_back(std::move(name));
}

// Adds the field(s) `fm` makes of the string `text`.
void processString(walkContext& ctx, const FieldMapping& fm,
                   std::string_view text, const std::string& pathString,
                   std::span<const std::string> path,
                   const std::vector<uint64_t>& arrayPositions) {
  if (fm.Type == "text") {
    std::string name = getFieldName(pathString, path, fm);
    // The mapping's own analyzer wins, then the nearest default inherited along the path, then the
    // index-wide default.
    std::string analyzerName = fm.Analyzer;
    if (analyzerName.empty()) analyzerName = ctx.dm->defaultAnalyzerName(path);
    if (analyzerName.empty()) analyzerName = ctx.im->DefaultAnalyzer;
    // A missing analyzer leaves the field without one: its whole value is
    // then one term.
    auto analyzer = ctx.im->AnalyzerNamed(analyzerName);
    ctx.doc->AddField(std::make_unique<document::TextField>(
        name, arrayPositions, fm.Options(), std::move(analyzer),
        std::string(text)));
    if (!fm.IncludeInAll) ctx.excludedFromAll.push_back(std::move(name));
  } else if (fm.Type == "datetime") {
    auto parser = ctx.im->DateTimeParserNamed(fm.DateFormat);
    // An unknown parser, like a string that does not parse, yields no field and no error, and the
    // name is not put on the exclusion list.
    if (parser == nullptr) return;
    auto instant = parser->ParseDateTime(text);
    if (instant.ok()) {
      processTime(ctx, fm, *instant, pathString, path, arrayPositions);
    }
  }
  // "number", "boolean" and "geopoint" mappings take no strings here.
}

// A string property at `path` with `arrayPositions`.
void processProperty(walkContext& ctx, std::string_view text,
                     std::span<const std::string> path,
                     const std::vector<uint64_t>& arrayPositions) {
  // A bare string has the empty path, so its path string is "" and an explicit mapping for it sits
  // under Properties[""].
  std::string pathString = JoinPath(path);
  const DocumentMapping* exact = ctx.dm->documentMappingForPath(pathString);
  // The deepest mapping that exists along the path; it decides only whether unmapped values are
  // taken.
  const DocumentMapping* closest = ctx.dm->closestDocMapping(pathString);
  if (exact != nullptr && !exact->Enabled) return;
  // An explicit mapping switches dynamic mapping off for this value, even when its Fields list is
  // empty. Each entry may add a field of its own, so one string can be indexed in several ways.
  if (exact != nullptr) {
    for (const FieldMapping& fm : exact->Fields) {
      if (fm.Type == "geopoint") {
        Logf("geographic points are not mapped from strings: {}", pathString);
        continue;
      }
      processString(ctx, fm, text, pathString, path, arrayPositions);
    }
    return;
  }
  if (!closest->Dynamic) return;
  // The default parser is needed even for plain text: without it neither a date nor a text field
  // is made.
  auto parser = ctx.im->DateTimeParserNamed(ctx.im->DefaultDateTimeParser);
  if (parser == nullptr) return;
  // Date detection comes first: a string that is wholly a date is a date.
  auto instant = parser->ParseDateTime(text);
  if (!instant.ok()) {
    FieldMapping fm = newTextFieldMappingDynamic(
        ctx.im->StoreDynamic, ctx.im->IndexDynamic, ctx.im->DocValuesDynamic);
    processString(ctx, fm, text, pathString, path, arrayPositions);
  } else {
    FieldMapping fm = newDateTimeFieldMappingDynamic(
        ctx.im->StoreDynamic, ctx.im->IndexDynamic, ctx.im->DocValuesDynamic);
    processTime(ctx, fm, *instant, pathString, path, arrayPositions);
  }
}

const char* KindName(const nlohmann::json& v) { return v.type_name(); }

}  // namespace

IndexMappingImpl::IndexMappingImpl() : cache_(registry::NewCache()) {}

// Defined here because the header only forward-declares registry::Cache, and deleting through
// unique_ptr needs the complete type.
IndexMappingImpl::~IndexMappingImpl() = default;

std::unique_ptr<IndexMappingImpl> NewIndexMapping() {
  auto m = std::make_unique<IndexMappingImpl>();
  // Present but empty, which makes ToJSON write "analysis":{}; an IndexMappingImpl constructed
  // directly has no such member in its JSON.
  m->CustomAnalysis = customAnalysis();
  return m;
}

namespace {

// The field mapping that describes `path` inside `dm`: a field mapping of the
// sub-mapping the path leads to whose Name is empty or the path's last
// element, else a field mapping of the parent's sub-mappings that renames
// itself to that last element.
const FieldMapping* fieldDescribedByPath(const DocumentMapping& dm,
                                         std::string_view path) {
  std::vector<std::string> elems = DecodePath(path);
  const DocumentMapping* parent = &dm;
  // Walks to the parent of the last element, so "a.b.c" looks up "a", then "b". DecodePath gives
  // {""} for the empty path, so back() has an element to return there too.
  for (size_t i = 0; i + 1 < elems.size() && parent != nullptr; ++i) {
    auto it = parent->Properties.find(elems[i]);
    parent = it == parent->Properties.end() ? nullptr : it->second.get();
  }
  if (parent == nullptr) return nullptr;
  const std::string& last = elems.back();
  auto it = parent->Properties.find(last);
  if (it != parent->Properties.end()) {
    for (const FieldMapping& f : it->second->Fields) {
      if (f.Name.empty() || f.Name == last) return &f;
    }
  }
  // A renamed field is found through its siblings: with a property "t" holding a field named
  // "headline", the path "headline" returns that field. The entry for the last element itself was
  // tried above.
  for (const auto& [name, sub] : parent->Properties) {
    if (name == last) continue;
    for (const FieldMapping& f : sub->Fields) {
      if (f.Name == last) return &f;
    }
  }
  return nullptr;
}

}  // namespace

// A path does not tell the document type, so type mappings are tried in key order and the first
// field with an analyzer wins. A field found without an analyzer does not end the search.
std::string IndexMappingImpl::AnalyzerNameForPath(std::string_view path) const {
  for (const auto& [type, tm] : TypeMapping) {
    const FieldMapping* f = fieldDescribedByPath(tm, path);
    if (f != nullptr && !f->Analyzer.empty()) return f->Analyzer;
  }
  const DocumentMapping* pm = DefaultMapping.documentMappingForPath(path);
  if (pm != nullptr && !pm->Fields.empty() && !pm->Fields[0].Analyzer.empty()) {
    return pm->Fields[0].Analyzer;
  }
  if (!TypeMapping.empty()) {
    // Inherited defaults come after explicit fields: a DefaultAnalyzer on "body" also answers for
    // "body.text".
    std::vector<std::string> elems = DecodePath(path);
    for (const auto& [type, tm] : TypeMapping) {
      std::string name = tm.defaultAnalyzerName(elems);
      if (!name.empty()) return name;
    }
  }
  return DefaultAnalyzer;
}

// Turns the cache's error into null, so callers have to cope with a missing analyzer. Validate and
// AnalyzeText ask the cache directly because they pass its error on.
std::shared_ptr<const analysis::Analyzer> IndexMappingImpl::AnalyzerNamed(
    std::string_view name) const {
  auto a = cache_->AnalyzerNamed(name);
  if (!a.ok()) {
    Logf("error using analyzer named: {}", name);
    return nullptr;
  }
  return *a;
}

std::shared_ptr<const analysis::DateTimeParser>
IndexMappingImpl::DateTimeParserNamed(std::string_view name) const {
  if (name.empty()) name = DefaultDateTimeParser;
  auto p = cache_->DateTimeParserNamed(name);
  if (!p.ok()) {
    Logf("error using datetime parser named: {}", name);
    return nullptr;
  }
  return *p;
}

namespace {

// The type of a value: the string at TypeField of an object, else
// DefaultType. A bare string has no properties, so it is of DefaultType.
std::string determineType(const IndexMappingImpl& im,
                          const nlohmann::json& value) {
  if (value.is_object()) {
    auto it = value.find(im.TypeField);
    if (it != value.end() && it->is_string()) return it->get<std::string>();
  }
  return im.DefaultType;
}

void MapString(const IndexMappingImpl& im, const DocumentMapping& dm,
               document::Document* doc, std::string_view text) {
  walkContext ctx{doc, &im, &dm, {"_id"}};
  // Fills the exclusion list, which the composite field below takes; the order of the two matters.
  processProperty(ctx, text, {}, {});
  // A mapping can switch "_all" off with a disabled sub-mapping of that name; with no such
  // sub-mapping it is added.
  const DocumentMapping* all = dm.documentMappingForPath("_all");
  if (all == nullptr || all->Enabled) {
    doc->AddField(document::NewCompositeFieldWithIndexingOptions(
        "_all", true, {}, ctx.excludedFromAll,
        document::IndexField | document::IncludeTermVectors));
  }
}

}  // namespace

errors::Status IndexMappingImpl::MapDocument(
    document::Document* doc, const nlohmann::json& value) const {
  // Checked before anything is added, so a refused value leaves the document as it was. It also
  // guarantees the string that get_ref needs below.
  if (!value.is_string()) {
    return errors::Errorf("cannot map a value of type {}", KindName(value));
  }
  std::string type = determineType(*this, value);
  auto it = TypeMapping.find(type);
  const DocumentMapping& dm =
      it != TypeMapping.end() ? it->second : DefaultMapping;
  // Disabled counts as success: the document gets no fields and no "_all".
  if (!dm.Enabled) return errors::Status();
  MapString(*this, dm, doc, value.get_ref<const std::string&>());
  return errors::Status();
}

errors::Status IndexMappingImpl::MapDocument(document::Document* doc,
                                             std::string_view text) const {
  auto it = TypeMapping.find(DefaultType);
  const DocumentMapping& dm =
      it != TypeMapping.end() ? it->second : DefaultMapping;
  if (!dm.Enabled) return errors::Status();
  MapString(*this, dm, doc, text);
  return errors::Status();
}

errors::Status IndexMappingImpl::Validate() const {
  auto a = cache_->AnalyzerNamed(DefaultAnalyzer);
  if (!a.ok()) return a.status();
  auto p = cache_->DateTimeParserNamed(DefaultDateTimeParser);
  if (!p.ok()) return p.status();
  TROVIX_RETURN_IF_ERROR(DefaultMapping.Validate(*cache_));
  for (const auto& [type, tm] : TypeMapping) {
    TROVIX_RETURN_IF_ERROR(tm.Validate(*cache_));
  }
  return errors::Status();
}

errors::Result<analysis::TokenStream> IndexMappingImpl::AnalyzeText(
    std::string_view analyzerName, std::string_view text) const {
  auto a = cache_->AnalyzerNamed(analyzerName);
  if (!a.ok()) return a.status();
  return (*a)->AnalyzeCopy(text);
}

namespace {

nlohmann::ordered_json CustomAnalysisJSON(const customAnalysis& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // A kind with no entries gets no key, so an empty customAnalysis becomes {}.
  auto put = [&j](const char* key, const customAnalysis::Configs& configs) {
    if (configs.empty()) return;
    nlohmann::ordered_json m = nlohmann::ordered_json::object();
    for (const auto& [name, config] : configs) {
      // Re-read through text so the member order of the configuration is
      // kept as nlohmann::json stores it (sorted).
      m[name] = nlohmann::ordered_json::parse(config.dump());
    }
    j[key] = std::move(m);
  };
  put("char_filters", c.CharFilters);
  put("tokenizers", c.Tokenizers);
  put("token_maps", c.TokenMaps);
  put("token_filters", c.TokenFilters);
  put("analyzers", c.Analyzers);
  put("date_time_parsers", c.DateTimeParsers);
  return j;
}

}  // namespace

errors::Result<std::string> IndexMappingImpl::ToJSON() const {
  // ordered_json keeps insertion order, so the order of these statements is the order in the
  // output. The try block is needed because dump() throws on strings that are not valid UTF-8; the
  // exception becomes an error status.
  try {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    if (!TypeMapping.empty()) {
      nlohmann::ordered_json types = nlohmann::ordered_json::object();
      for (const auto& [name, tm] : TypeMapping) types[name] = tm;
      j["types"] = std::move(types);
    }
    j["default_mapping"] = DefaultMapping;
    j["type_field"] = TypeField;
    j["default_type"] = DefaultType;
    j["default_analyzer"] = DefaultAnalyzer;
    j["default_datetime_parser"] = DefaultDateTimeParser;
    j["default_field"] = DefaultField;
    j["store_dynamic"] = StoreDynamic;
    j["index_dynamic"] = IndexDynamic;
    if (DocValuesDynamic) j["docvalues_dynamic"] = true;
    if (CustomAnalysis) j["analysis"] = CustomAnalysisJSON(*CustomAnalysis);
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    return errors::Errorf("error encoding index mapping: {}", e.what());
  }
}

}  // namespace trovix::mapping
