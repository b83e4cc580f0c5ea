#include "bot/inline_handler.h"

#include "bot/logger.h"
#include "bot/paging.h"
#include "bot/settings.h"

namespace quotebot {

std::string EscapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

constexpr std::string_view kEllipsis = "\u2026";

bool IsContinuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// UTF-16 code units of the code point led by `lead`: a four-byte sequence
// is a surrogate pair.
size_t Units(char lead) {
  return static_cast<unsigned char>(lead) >= 0xF0 ? 2 : 1;
}

size_t CountUnits(std::string_view text) {
  size_t n = 0;
  for (char c : text) {
    if (!IsContinuation(c)) n += Units(c);
  }
  return n;
}

// The message: the quote, two line breaks and the watch address, the quote
// cut so that the whole fits (the whole cut when the address alone does not).
std::string MessageText(std::string_view quote, std::string_view url) {
  const size_t tail = 2 + CountUnits(url);
  if (CountUnits(quote) + tail <= kMaxTextChars) {
    return EscapeHTML(quote) + "\n\n" + EscapeHTML(url);
  }
  if (tail < kMaxTextChars) {
    return EscapeHTML(CutText(quote, kMaxTextChars - tail)) + "\n\n" +
           EscapeHTML(url);
  }
  return EscapeHTML(
      CutText(std::string(quote) + "\n\n" + std::string(url), kMaxTextChars));
}

}  // namespace

std::string CutText(std::string_view text, size_t max_chars) {
  size_t units = 0;
  size_t keep =
      0;  // bytes of the longest start that leaves room for the ellipsis
  for (size_t i = 0; i < text.size();) {
    size_t next = i + 1;
    while (next < text.size() && IsContinuation(text[next])) ++next;
    units += Units(text[i]);
    if (units > max_chars)
      return std::string(text.substr(0, keep)).append(kEllipsis);
    if (units < max_chars) keep = next;
    i = next;
  }
  return std::string(text);
}

telegram::InlineConfig BuildInlineAnswer(const std::vector<Quote>& quotes) {
  telegram::InlineConfig config;
  config.Results.reserve(quotes.size());
  for (size_t i = 0; i < quotes.size(); ++i) {
    const Quote& q = quotes[i];
    telegram::InlineQueryResultVideo& r = config.Results.emplace_back();
    r.ID = std::to_string(i);
    r.URL = q.VideoURL();
    r.MimeType = "text/html";
    r.ThumbURL = q.ThumbURL();
    r.Title = CutText(q.Quote, kMaxTextChars);
    r.InputMessageContent = telegram::InputTextMessageContent{
        .Text = MessageText(q.Quote, r.URL),
        .ParseMode = "HTML",
        .DisableWebPagePreview = false,
    };
  }
  config.CacheTime = 0;
  config.IsPersonal = false;
  config.SwitchPMParameter = kSwitchPMParameter;
  return config;
}

void InlineHandler::operator()(const telegram::InlineQuery& query) const {
  QueryObserver* observer = options_.Observer;
  if (observer != nullptr) observer->QueryReceived();
  if (query.Query.size() > kMaxQueryBytes) {
    if (observer != nullptr) observer->QueryRefused();
    // The id comes from the peer too: bounded, so the line stays a line.
    std::string_view id(query.ID);
    log::Printf("Inline query {:?} refused: its text is {} bytes, over {}",
                id.substr(0, 64), query.Query.size(), kMaxQueryBytes);
    return;
  }
  auto searched = std::chrono::steady_clock::now();
  auto found = search_(query.Query);
  if (observer != nullptr)
    observer->QuerySearched(std::chrono::steady_clock::now() - searched);
  if (!found.ok()) {
    if (observer != nullptr) observer->QueryFoundNothing();
    log::Print("Pas de fichier citation trouvé");
    return;
  }
  std::vector<Quote>& quotes = *found;
  size_t start = 0;
  std::string next_offset;
  if (options_.MaxResults > kPageSize) {
    // A page past what this search found (the catalogue changed between
    // pages) answers the first one, as a foreign offset does.
    start = PageStart(query.Offset, options_.MaxResults);
    if (start >= quotes.size()) start = 0;
    next_offset = NextPageOffset(start, quotes.size(), options_.MaxResults);
    quotes.erase(quotes.begin(),
                 quotes.begin() + static_cast<ptrdiff_t>(start));
    if (quotes.size() > kPageSize) quotes.resize(kPageSize);
  }
  for (const Quote& q : quotes)
    log::Printf("{{{}, {}}}\n", q.VideoURL(), q.ThumbURL());
  telegram::InlineConfig answer = BuildInlineAnswer(quotes);
  answer.CacheTime = options_.CacheTime;
  answer.NextOffset = std::move(next_offset);
  for (size_t i = 0; start > 0 && i < answer.Results.size(); ++i) {
    answer.Results[i].ID = std::to_string(start + i);
  }
  answerer_->AnswerInlineQueryAsync(
      query, std::move(answer),
      [observer, received = query.Received](trovix::errors::Status s) {
        if (!s.ok()) {
          log::Print(s.message());
        } else if (observer != nullptr) {
          observer->QueryAnswered(std::chrono::steady_clock::now() - received);
        }
      });
}

}  // namespace quotebot
