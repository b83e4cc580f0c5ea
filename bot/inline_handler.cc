#include "bot/inline_handler.h"

#include "bot/logger.h"

namespace quotebot {

std::string EscapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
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
    r.Title = q.Quote;
    r.InputMessageContent = telegram::InputTextMessageContent{
        .Text = EscapeHTML(q.Quote) + "\n\n" + EscapeHTML(r.URL),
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
  if (query.Query.size() > kMaxQueryBytes) {
    // The id comes from the peer too: bounded, so the line stays a line.
    std::string_view id(query.ID);
    log::Printf("Inline query {:?} refused: its text is {} bytes, over {}",
                id.substr(0, 64), query.Query.size(), kMaxQueryBytes);
    return;
  }
  auto found = search_(query.Query);
  if (!found.ok()) {
    log::Print("Pas de fichier citation trouvé");
    return;
  }
  for (const Quote& q : *found) log::Printf("{{{}, {}}}\n", q.VideoURL(), q.ThumbURL());
  answerer_->AnswerInlineQueryAsync(query, BuildInlineAnswer(*found),
                                    [](trovix::errors::Status s) {
                                      if (!s.ok()) log::Print(s.message());
                                    });
}

}  // namespace quotebot
