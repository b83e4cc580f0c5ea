// What every searcher call receives: the run's pool, collector and reader;
// and the options that travel from a request to every searcher and scorer.
#pragma once

#include <cstddef>
#include <string>

namespace trovix::index {
class IndexReader;
}  // namespace trovix::index

namespace trovix::search {

class Collector;
class DocumentMatchPool;

// Options of one search, passed by value from the query to every searcher
// and scorer.
struct SearcherOptions {
  // Build Explanation trees.
  bool Explain = false;
  // Read term vectors and gather FieldTermLocations.
  bool IncludeTermVectors = false;
  // Exactly "none" switches scoring off; any other value leaves it on.
  std::string Score;
  // A disjunction of more children than this is built as the heap variant,
  // otherwise as the list variant.
  int DisjunctionHeapTakeover = 10;
  // When not 0, the most children a limited disjunction accepts.
  int DisjunctionMaxClauseCount = 0;
};

// The value of SearcherOptions::Score that switches scoring off.
inline constexpr const char* kScoreNone = "none";

// One per collection run, made by the collector. Borrows everything it
// points to; one thread at a time.
struct SearchContext {
  search::DocumentMatchPool* DocumentMatchPool = nullptr;
  search::Collector* Collector = nullptr;
  index::IndexReader* IndexReader = nullptr;

  // Estimated bytes of the record itself (it owns nothing).
  size_t Size() const;
};

}  // namespace trovix::search
