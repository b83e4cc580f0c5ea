/*
 * Turns the flat list of term locations gathered during scoring into lists per field and term, and
 * covers a record's reuse, size estimate and merging. Complete checks order while it appends and
 * sorts only if some list needs it. It then empties the gathered list, so locations must be merged
 * before their match is completed.
 */
#include "engine/search/document_match.h"

#include <algorithm>

namespace trovix::search {
namespace {

// Orders locations by array positions (element-wise, a proper prefix first),
// then by position.
bool LocationLess(const Location& a, const Location& b) {
  if (a.ArrayPositions != b.ArrayPositions) {
    return std::lexicographical_compare(
        a.ArrayPositions.begin(), a.ArrayPositions.end(),
        b.ArrayPositions.begin(), b.ArrayPositions.end());
  }
  return a.Pos < b.Pos;
}

// True when `next`, appended after `last`, breaks the (ArrayPositions, Pos)
// order or repeats `last`'s position.
bool OutOfOrder(const Location& last, const Location& next) {
  if (next.ArrayPositions != last.ArrayPositions) {
    return std::lexicographical_compare(
        next.ArrayPositions.begin(), next.ArrayPositions.end(),
        last.ArrayPositions.begin(), last.ArrayPositions.end());
  }
  // An equal position counts as a break, because only the later pass can drop a repeat: Pos 4
  // after Pos 4 gives true, Pos 5 after Pos 4 gives false.
  return last.Pos >= next.Pos;
}

// Sorts first because std::unique drops only neighbouring repeats. It compares whole locations, so
// entries at Pos 2 with offsets 0-1 and 5-6 both stay, in gathering order since the sort is
// stable.
void Dedupe(Locations& list) {
  std::stable_sort(list.begin(), list.end(), LocationLess);
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

}  // namespace

void DocumentMatch::ResetLocations() {
  for (FieldTermLocation& ftl : FieldTermLocations) {
    ftl.Location.ArrayPositions.clear();
  }
  // clear() destroys the elements, and with them the ArrayPositions
  // buffers; what survives is the list's own storage.
  FieldTermLocations.clear();
}

void DocumentMatch::Complete() {
  if (FieldTermLocations.empty()) return;
  bool needs_dedupe = false;
  TermLocationMap* terms = nullptr;
  const std::string* last_field = nullptr;
  for (FieldTermLocation& ftl : FieldTermLocations) {
    // Saves a map lookup while consecutive entries share a field. Both cached pointers stay valid:
    // unordered_map keeps element addresses across a rehash, and the loop leaves
    // FieldTermLocations unchanged.
    if (last_field == nullptr || *last_field != ftl.Field) {
      terms = &Locations[ftl.Field];
      last_field = &ftl.Field;
    }
    Locations::value_type loc = ftl.Location;
    std::vector<Location>& list = (*terms)[ftl.Term];
    if (!needs_dedupe && !list.empty() && OutOfOrder(list.back(), loc)) {
      needs_dedupe = true;
    }
    list.push_back(std::move(loc));
  }
  // One flag serves the whole record: a single disordered list gets every list sorted.
  if (needs_dedupe) {
    for (auto& [field, term_map] : Locations) {
      for (auto& [term, list] : term_map) Dedupe(list);
    }
  }
  FieldTermLocations.clear();
}

size_t DocumentMatch::Size() const {
  size_t n =
      sizeof(DocumentMatch) + Index.size() + ID.size() + IndexInternalID.size();
  if (Expl) n += Expl->Size();
  for (const auto& [field, terms] : Locations) {
    n += field.size() + sizeof(TermLocationMap);
    for (const auto& [term, list] : terms) {
      n += term.size() + sizeof(Locations);
      for (const Location& l : list) {
        n += sizeof(Location) + 8 * l.ArrayPositions.size();
      }
    }
  }
  for (const auto& [field, frags] : Fragments) {
    n += field.size() + sizeof(std::vector<std::string>);
    for (const std::string& f : frags) n += sizeof(std::string) + f.size();
  }
  for (const std::string& s : Sort) n += sizeof(std::string) + s.size();
  for (const auto& [name, value] : Fields) {
    // Counts the std::any holder only, not what a stored value allocates.
    n += name.size() + sizeof(std::any);
  }
  for (const FieldTermLocation& ftl : FieldTermLocations) {
    n += sizeof(FieldTermLocation) + ftl.Field.size() + ftl.Term.size() +
         8 * ftl.Location.ArrayPositions.size();
  }
  return n;
}

std::vector<FieldTermLocation> MergeFieldTermLocations(
    std::vector<FieldTermLocation> dest,
    std::span<DocumentMatch* const> matches) {
  size_t total = dest.size();
  for (const DocumentMatch* m : matches) total += m->FieldTermLocations.size();
  dest.reserve(total);
  for (const DocumentMatch* m : matches) {
    dest.insert(dest.end(), m->FieldTermLocations.begin(),
                m->FieldTermLocations.end());
  }
  return dest;
}

}  // namespace trovix::search
