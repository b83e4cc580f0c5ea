/*
 * Checks both addresses of a quote against a table of keys, from a plain one to keys with
 * reserved, non-ASCII and control characters.
 */
#include "bot/quote.h"

#include <gtest/gtest.h>

namespace quotebot {
namespace {

TEST(QuoteTest, AddressesKeepARealKeyAndEncodeTheRest) {
  // Encoding works on bytes, so "é" becomes the two groups %C3%A9. A key is taken as raw text,
  // never as already encoded: the "%" of "%20" is itself encoded, giving "%2520".
  struct Case {
    const char* key;
    const char* video;
    const char* thumb;
  } cases[] = {
      {"dQw4w9WgXcQ", "https://www.youtube.com/watch?v=dQw4w9WgXcQ",
       "https://i.ytimg.com/vi/dQw4w9WgXcQ/0.jpg"},
      {"a-Z_09.~", "https://www.youtube.com/watch?v=a-Z_09.~",
       "https://i.ytimg.com/vi/a-Z_09.~/0.jpg"},
      {"", "https://www.youtube.com/watch?v=", "https://i.ytimg.com/vi//0.jpg"},
      {"a&b/c d", "https://www.youtube.com/watch?v=a%26b%2Fc%20d",
       "https://i.ytimg.com/vi/a%26b%2Fc%20d/0.jpg"},
      {"a?x=1#frag", "https://www.youtube.com/watch?v=a%3Fx%3D1%23frag",
       "https://i.ytimg.com/vi/a%3Fx%3D1%23frag/0.jpg"},
      {"é%20", "https://www.youtube.com/watch?v=%C3%A9%2520",
       "https://i.ytimg.com/vi/%C3%A9%2520/0.jpg"},
      {"k\n\x7f", "https://www.youtube.com/watch?v=k%0A%7F",
       "https://i.ytimg.com/vi/k%0A%7F/0.jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Quote q{"some words", c.key};
    EXPECT_EQ(q.VideoURL(), c.video);
    EXPECT_EQ(q.ThumbURL(), c.thumb);
  }
}

}  // namespace
}  // namespace quotebot
