#include "bot/quote.h"

namespace quotebot {

std::string Quote::VideoURL() const {
  return "https://www.youtube.com/watch?v=" + YoutubeKey;
}

std::string Quote::ThumbURL() const {
  return "https://i.ytimg.com/vi/" + YoutubeKey + "/0.jpg";
}

}  // namespace quotebot
