#include "bot/quote.h"

#include <string_view>

namespace quotebot {
namespace {

// Appends `key` with every byte other than an unreserved one (letters,
// digits, "-", ".", "_", "~") written as %XX, so that the key stays one path
// segment or one query value whatever it holds.
void AppendEncodedKey(std::string& out, std::string_view key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : key) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
        (b >= '0' && b <= '9') || b == '-' || b == '.' || b == '_' ||
        b == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
}

}  // namespace

std::string Quote::VideoURL() const {
  std::string url = "https://www.youtube.com/watch?v=";
  AppendEncodedKey(url, YoutubeKey);
  return url;
}

std::string Quote::ThumbURL() const {
  std::string url = "https://i.ytimg.com/vi/";
  AppendEncodedKey(url, YoutubeKey);
  url.append("/0.jpg");
  return url;
}

}  // namespace quotebot
