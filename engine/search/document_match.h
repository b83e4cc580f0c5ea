// The hit record of a search and the term locations it may carry.
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/index/index.h"
#include "engine/search/explanation.h"

namespace trovix::search {

using ArrayPositions = std::vector<uint64_t>;

// Where one occurrence of a term lies: token position and byte offsets as
// produced by analysis, and the array positions of the value it came from.
struct Location {
  uint64_t Pos = 0;
  uint64_t Start = 0;
  uint64_t End = 0;
  search::ArrayPositions ArrayPositions;

  friend bool operator==(const Location&, const Location&) = default;
};

// Locations of one term, in the order gathered (deduplicated by Complete).
using Locations = std::vector<Location>;
// Term -> its locations.
using TermLocationMap = std::unordered_map<std::string, Locations>;
// Field name -> TermLocationMap.
using FieldTermLocationMap = std::unordered_map<std::string, TermLocationMap>;
// Field name -> highlight fragments.
using FieldFragmentMap =
    std::unordered_map<std::string, std::vector<std::string>>;

// One term location as gathered while scoring.
struct FieldTermLocation {
  std::string Field;
  std::string Term;
  search::Location Location;
};

// One hit. Records are taken from a DocumentMatchPool, filled by a scorer,
// possibly merged by a disjunction, and handed to the collector. A plain
// record; one thread at a time. Copies are deep, except Expl which is shared.
struct DocumentMatch {
  // Name of the index the hit came from; empty unless the index is named.
  std::string Index;
  // External document id.
  std::string ID;
  // Internal document id; its buffer survives Reset.
  index::IndexInternalID IndexInternalID;
  double Score = 0;
  // Score explanation, only when explanations are requested; may be null.
  ExplanationPtr Expl;
  // Term locations by field and term; built by Complete.
  FieldTermLocationMap Locations;
  FieldFragmentMap Fragments;
  // One sort value per sort clause, in clause order; its storage survives
  // Reset.
  std::vector<std::string> Sort;
  // Stored field values loaded for the hit.
  std::unordered_map<std::string, std::any> Fields;
  // 1-based position in which the collector received the hit; the last
  // tie-break of SortOrder::Compare.
  uint64_t HitNumber = 0;
  // Term locations gathered while scoring; Complete turns them into
  // Locations. Its storage survives Reset.
  std::vector<FieldTermLocation> FieldTermLocations;

  // Clears every field, keeping the storage of IndexInternalID and of the
  // lists Sort and FieldTermLocations for reuse. Returns *this.
  DocumentMatch& Reset() {
    // Runs for nearly every match: the members that are empty on the road
    // are tested rather than cleared, which spares a hash-table bucket wipe
    // and a few cache lines per call.
    if (!FieldTermLocations.empty()) ResetLocations();
    if (!Index.empty()) Index.clear();
    if (!ID.empty()) ID.clear();
    IndexInternalID.clear();
    Score = 0;
    if (Expl) Expl.reset();
    if (!Locations.empty()) Locations.clear();
    if (!Fragments.empty()) Fragments.clear();
    if (!Sort.empty()) Sort.clear();
    if (!Fields.empty()) Fields.clear();
    HitNumber = 0;
    return *this;
  }

  // Moves FieldTermLocations into Locations (grouped by field, then term,
  // each term's list in gathering order) and empties FieldTermLocations.
  // Lists that arrived out of order or with repeated entries are sorted by
  // (ArrayPositions, Pos) and deduplicated. Without gathered locations
  // Locations is left as it is (absent).
  void Complete();

  // Estimated bytes held by this record.
  size_t Size() const;

 private:
  // Reset's part for gathered locations.
  void ResetLocations();
};

// An ordered list of hits; the records belong to the pool (or collector)
// they came from.
using DocumentMatchCollection = std::vector<DocumentMatch*>;

// Appends to `dest` a copy of every FieldTermLocation of every match, in
// order (growing it once to the total); returns `dest`.
std::vector<FieldTermLocation> MergeFieldTermLocations(
    std::vector<FieldTermLocation> dest,
    std::span<DocumentMatch* const> matches);

}  // namespace trovix::search
