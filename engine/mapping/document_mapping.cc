/*
 * Looks up, checks and serializes a tree of mappings keyed by property name. The two lookups by
 * string path and DecodePath share one splitter, whose callback returns false to end the walk
 * early; defaultAnalyzerName takes elements that are already split. Validate and to_json recurse
 * through Properties instead, so they reach the whole tree below the mapping they start from.
 */
#include "engine/mapping/document_mapping.h"

#include <array>
#include <nlohmann/json.hpp>

#include "engine/registry/cache.h"

namespace trovix::mapping {

namespace {

// The values Validate accepts for a field's Type, compared exactly, so "Text" and an empty Type
// are both rejected.
constexpr std::array<std::string_view, 5> kFieldTypes = {
    "text", "number", "boolean", "datetime", "geopoint"};

// Calls `visit` with each element of `path` split at "." ("" is one empty
// element), without allocating.
template <class Visit>
void ForEachElement(std::string_view path, Visit visit) {
  while (true) {
    size_t dot = path.find('.');
    if (!visit(path.substr(0, dot))) return;
    // Must come before remove_prefix: npos + 1 wraps to 0, so nothing would be removed and the
    // loop would never end. "a." visits "a", then "".
    if (dot == std::string_view::npos) return;
    path.remove_prefix(dot + 1);
  }
}

const DocumentMapping* Child(const DocumentMapping& m, std::string_view name) {
  // This map's default comparator has no lookup by string_view, hence the temporary string.
  auto it = m.Properties.find(std::string(name));
  return it == m.Properties.end() ? nullptr : it->second.get();
}

}  // namespace

DocumentMapping NewDocumentMapping() { return DocumentMapping(); }

std::vector<std::string> DecodePath(std::string_view path) {
  std::vector<std::string> out;
  ForEachElement(path, [&](std::string_view e) {
    out.emplace_back(e);
    return true;
  });
  return out;
}

const DocumentMapping* DocumentMapping::documentMappingForPath(
    std::string_view path) const {
  const DocumentMapping* current = this;
  ForEachElement(path, [&](std::string_view e) {
    current = Child(*current, e);
    // Ending the walk on null keeps the next element from dereferencing it.
    return current != nullptr;
  });
  return current;
}

const DocumentMapping* DocumentMapping::closestDocMapping(
    std::string_view path) const {
  const DocumentMapping* current = this;
  ForEachElement(path, [&](std::string_view e) {
    const DocumentMapping* next = Child(*current, e);
    if (next == nullptr) return false;
    // Moves on only once the child is known to exist. If "a.b" is the deepest mapping, "a.b.c"
    // gives the one for "a.b", where documentMappingForPath gives null.
    current = next;
    return true;
  });
  return current;
}

std::string DocumentMapping::defaultAnalyzerName(
    std::span<const std::string> path) const {
  const DocumentMapping* current = this;
  std::string found;
  for (const std::string& e : path) {
    current = Child(*current, e);
    if (current == nullptr) break;
    // Deeper names replace shallower ones, and an empty one keeps what was inherited: with "en" on
    // "a" and none on "a.b", the path {"a", "b"} gives "en".
    if (!current->DefaultAnalyzer.empty()) found = current->DefaultAnalyzer;
  }
  return found;
}

errors::Status DocumentMapping::Validate(registry::Cache& cache) const {
  if (!DefaultAnalyzer.empty()) {
    auto a = cache.AnalyzerNamed(DefaultAnalyzer);
    if (!a.ok()) return a.status();
  }
  // Sub-mappings are checked before this mapping's own fields, so an error further down is
  // reported first.
  for (const auto& [name, sub] : Properties) {
    TROVIX_RETURN_IF_ERROR(sub->Validate(cache));
  }
  for (const FieldMapping& f : Fields) {
    if (!f.Analyzer.empty()) {
      auto a = cache.AnalyzerNamed(f.Analyzer);
      if (!a.ok()) return a.status();
    }
    if (!f.DateFormat.empty()) {
      auto p = cache.DateTimeParserNamed(f.DateFormat);
      if (!p.ok()) return p.status();
    }
    bool known = false;
    for (std::string_view t : kFieldTypes) known = known || f.Type == t;
    if (!known) return errors::Errorf("unknown field type: '{}'", f.Type);
  }
  return errors::Status();
}

void to_json(nlohmann::ordered_json& j, const DocumentMapping& m) {
  // ordered_json keeps insertion order, so the order of the assignments below is the order of the
  // keys in the output.
  j = nlohmann::ordered_json::object();
  j["enabled"] = m.Enabled;
  j["dynamic"] = m.Dynamic;
  if (!m.Properties.empty()) {
    nlohmann::ordered_json props = nlohmann::ordered_json::object();
    // Converting *sub calls this function again, one level down.
    for (const auto& [name, sub] : m.Properties) props[name] = *sub;
    j["properties"] = std::move(props);
  }
  if (!m.Fields.empty()) {
    nlohmann::ordered_json fields = nlohmann::ordered_json::array();
    for (const FieldMapping& f : m.Fields) fields.push_back(f);
    j["fields"] = std::move(fields);
  }
  if (!m.DefaultAnalyzer.empty()) j["default_analyzer"] = m.DefaultAnalyzer;
  if (!m.StructTagKey.empty()) j["struct_tag_key"] = m.StructTagKey;
}

}  // namespace trovix::mapping
