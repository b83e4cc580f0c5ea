// Queries: descriptions of what to find. Each turns itself into a tree of
// searchers over an index snapshot with Searcher().
//
//   MatchQuery       analyses a text and searches its terms (the bot's query)
//   TermQuery        one exact term in one field
//   DisjunctionQuery documents matching at least Min of its disjuncts
//   MatchNoneQuery   matches nothing
//   PrefixQuery      the terms of a field that begin with a prefix
//   AsYouTypeQuery   a match query whose unfinished last word is a prefix
//
// Queries are plain records: built on one thread, then only read while
// searchers are built (on the searching thread).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/errors/result.h"
#include "engine/errors/status.h"
#include "engine/search/search_context.h"
#include "engine/search/searcher.h"

namespace trovix::index {
class IndexReader;
}  // namespace trovix::index

namespace trovix::mapping {
class IndexMapping;
}  // namespace trovix::mapping

namespace trovix::search::query {

class Query {
 public:
  virtual ~Query() = default;

  // A searcher for this query over `reader`; the caller owns and closes it.
  // `mapping` supplies default fields and analyzers.
  virtual errors::Result<SearcherPtr> Searcher(
      index::IndexReader& reader, const mapping::IndexMapping& mapping,
      const SearcherOptions& options) const = 0;
};

using QueryPtr = std::unique_ptr<Query>;

// A query whose scores can be weighted; an absent boost counts as 1.0.
class BoostableQuery {
 public:
  virtual ~BoostableQuery() = default;
  virtual void SetBoost(double b) = 0;
  virtual double Boost() const = 0;
};

// A query bound to a field; an empty field means the mapping's default
// search field.
class FieldableQuery {
 public:
  virtual ~FieldableQuery() = default;
  virtual void SetField(std::string f) = 0;
  virtual const std::string& Field() const = 0;
};

// A query that can check itself before it is run.
class ValidatableQuery {
 public:
  virtual ~ValidatableQuery() = default;
  virtual errors::Status Validate() const = 0;
};

// The value of an absent boost.
inline double BoostValue(const std::optional<double>& boost) {
  return boost.value_or(1.0);
}

}  // namespace trovix::search::query
