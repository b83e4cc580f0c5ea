// Quote: one record of the quote catalogue.
//
// A plain value, copied freely into lists and maps. Immutable in use; any
// number of threads may read one at once.
#pragma once

#include <string>

namespace quotebot {

struct Quote {
  // The words of the quote (UTF-8), as posted to the chat and as indexed.
  std::string Quote;
  // The key of the YouTube video the quote comes from; also the quote's
  // document identifier in the index.
  std::string YoutubeKey;

  // "https://www.youtube.com/watch?v=" followed by the key, inserted
  // verbatim (no escaping).
  std::string VideoURL() const;
  // "https://i.ytimg.com/vi/" + key + "/0.jpg", the key inserted verbatim.
  std::string ThumbURL() const;

  friend bool operator==(const struct Quote&, const struct Quote&) = default;
};

}  // namespace quotebot
