#include "bot/quote.h"

#include <gtest/gtest.h>

namespace quotebot {
namespace {

TEST(QuoteTest, AddressesInsertTheKeyVerbatim) {
  struct Case {
    const char* key;
    const char* video;
    const char* thumb;
  } cases[] = {
      {"dQw4w9WgXcQ", "https://www.youtube.com/watch?v=dQw4w9WgXcQ",
       "https://i.ytimg.com/vi/dQw4w9WgXcQ/0.jpg"},
      {"", "https://www.youtube.com/watch?v=", "https://i.ytimg.com/vi//0.jpg"},
      {"a&b/c d", "https://www.youtube.com/watch?v=a&b/c d",
       "https://i.ytimg.com/vi/a&b/c d/0.jpg"},
      {"é%20", "https://www.youtube.com/watch?v=é%20", "https://i.ytimg.com/vi/é%20/0.jpg"},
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
