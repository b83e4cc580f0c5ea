// Search: turning a query into ranked hits over an index snapshot.
//
// A Query (query/) is a description of what to find; its Searcher operation
// builds a tree of Searchers (searcher/) over an IndexReader snapshot. Leaf
// term searchers walk the postings of one term and score each with the
// TF-IDF TermQueryScorer (scorer/); disjunction searchers merge their
// children in internal-id order and combine scores with coordination. A
// Collector (collector/) drives the root searcher: it makes the run's
// DocumentMatchPool and SearchContext, pulls every match, keeps the best
// under a SortOrder and finally turns their internal ids into external ids.
//
// Hit records (DocumentMatch) are recycled through the pool rather than
// allocated, so that a search allocates nothing per posting or per match.
//
// This header gathers the shared records and contracts:
//   DocumentMatch, Location, FieldTermLocation   document_match.h
//   DocumentMatchPool                            document_match_pool.h
//   SearchContext, SearcherOptions               search_context.h
//   SearchSort, SortScore, SortOrder             sort.h
//   Explanation                                  explanation.h
//   Searcher, Optimizable                        searcher.h
//   Collector, DocumentMatchHandler, MakeDocumentMatchHandler  collector.h
#pragma once

#include "engine/search/collector.h"
#include "engine/search/document_match.h"
#include "engine/search/document_match_pool.h"
#include "engine/search/explanation.h"
#include "engine/search/search_context.h"
#include "engine/search/searcher.h"
#include "engine/search/sort.h"
