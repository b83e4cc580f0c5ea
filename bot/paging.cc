/*
 * Converts between a page's position and its offset text; both functions must agree on the "p"
 * form and on kPageSize.
 */
#include "bot/paging.h"

#include <algorithm>
#include <charconv>

#include "bot/settings.h"

namespace quotebot {

size_t PageStart(std::string_view offset, int max_results) {
  if (offset.size() < 2 || offset.size() > 3 || offset[0] != 'p' ||
      offset[1] == '0')
    return 0;
  size_t start = 0;
  const char* end = offset.data() + offset.size();
  auto [at, ec] = std::from_chars(offset.data() + 1, end, start);
  // Digits must fill the whole text: "p1x" stops at the "x" and gives 0.
  if (ec != std::errc() || at != end) return 0;
  if (start % kPageSize != 0 || start >= static_cast<size_t>(max_results))
    return 0;
  return start;
}

std::string NextPageOffset(size_t start, size_t found, int max_results) {
  size_t next = start + kPageSize;
  // With 11 found, page 0 yields "p10"; with 10 it yields nothing.
  if (next >= std::min(found, static_cast<size_t>(max_results))) return {};
  return "p" + std::to_string(next);
}

}  // namespace quotebot
