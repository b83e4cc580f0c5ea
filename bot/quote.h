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

  // "https://www.youtube.com/watch?v=" followed by the key. In both
  // addresses every byte of the key other than a letter, a digit, "-", ".",
  // "_" or "~" is percent-encoded, so that a key holding "/", "?", "#" or "&"
  // stays within its part of the address; a real key is unchanged.
  std::string VideoURL() const;
  // "https://i.ytimg.com/vi/" + key + "/0.jpg", the key encoded as above.
  std::string ThumbURL() const;

  friend bool operator==(const struct Quote&, const struct Quote&) = default;
};

}  // namespace quotebot
