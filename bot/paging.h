// Paging of answers: with more than one page of results allowed, an answer
// holds one page of kPageSize results and, when more were found, a
// "next_offset" that Telegram sends back with the same query to fetch the
// next page. The offset text is ours: "p" and the position of the page's
// first result, at most a few bytes (Telegram allows 64).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quotebot {

// The position of the first result of the page `offset` asks for: 0 for an
// empty offset, for one we did not make (any other text) and for a page at
// or past `max_results`; otherwise a multiple of kPageSize.
size_t PageStart(std::string_view offset, int max_results);

// The "next_offset" of the page at `start` when `found` results (at most
// `max_results`) were found: empty when the page is the last one.
std::string NextPageOffset(size_t start, size_t found, int max_results);

}  // namespace quotebot
