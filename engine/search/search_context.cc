/*
 * Counts the context's own bytes, not the objects it points to.
 */
#include "engine/search/search_context.h"

namespace trovix::search {

size_t SearchContext::Size() const { return sizeof(SearchContext); }

}  // namespace trovix::search
