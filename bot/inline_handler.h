// The inline-query handler: searches the quotes for what the user typed and
// answers with one video result per quote found, best first. Picking a result
// posts the quote followed by the video's watch address.
//
// Immutable after construction; the client runs it on several threads at
// once. It shares only the search (which must be thread-safe) and the
// answerer.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bot/query_observer.h"
#include "bot/quote.h"
#include "engine/errors/result.h"
#include "telegram/client.h"
#include "telegram/types.h"

namespace quotebot {

// Up to ten quotes best first (up to the answers' MaxResults when paging),
// or an error (including "nothing found").
using QuoteSearch = std::function<trovix::errors::Result<std::vector<Quote>>(
    std::string_view query)>;

// Longest query text searched, in bytes. Telegram sends at most 256
// characters (1 KB of UTF-8); anything longer comes from a broken or hostile
// peer, and the engine's analysis of a text takes memory in proportion to
// it (hundreds of megabytes for a megabyte of text).
inline constexpr size_t kMaxQueryBytes = 4096;

// The switch-to-private parameter sent with every answer.
inline constexpr char kSwitchPMParameter[] = "Ajoute moi";

// `text` with '&', '<' and '>' written as HTML entities, so that Telegram's
// HTML parse mode shows it as typed.
std::string EscapeHTML(std::string_view text);

// Telegram refuses a message text longer than this many characters (as it
// counts them: UTF-16 code units, after HTML entities are read).
inline constexpr size_t kMaxTextChars = 4096;

// `text` if it has at most `max_chars` UTF-16 code units; otherwise its
// longest start that, followed by "…", has at most that many, cut between
// two code points. Requires: max_chars >= 1.
std::string CutText(std::string_view text, size_t max_chars);

// The answer for `quotes`, in order: result i has identifier "i", the watch
// and thumbnail addresses, the plain quote as title, and as message the
// HTML-escaped quote, two line breaks and the escaped watch address. A
// title or message longer than kMaxTextChars is cut with CutText (the
// message in its quote, so that the address stays whole).
telegram::InlineConfig BuildInlineAnswer(const std::vector<Quote>& quotes);

// The operator's choices for answers; the defaults answer as the bot always
// has: one page, no "cache_time", nobody told.
struct AnswerOptions {
  // Over kPageSize, answers page through this many results (paging.h).
  int MaxResults = 10;
  int CacheTime = 0;                  // seconds; 0 leaves "cache_time" out
  QueryObserver* Observer = nullptr;  // not owned; outlives the handler
};

class InlineHandler {
 public:
  // Borrows `answerer`, which must outlive the handler.
  InlineHandler(QuoteSearch search, telegram::InlineAnswerer& answerer,
                AnswerOptions options = {})
      : search_(std::move(search)), answerer_(&answerer), options_(options) {}

  // A query text longer than kMaxQueryBytes is not searched: one line
  // "Inline query <id> refused: its text is <n> bytes, over <max>" is logged
  // and nothing is sent.
  // Searches; on any search error logs "Pas de fichier citation trouvé" and
  // sends nothing. Otherwise logs "{<watch>, <thumbnail>}" per quote and sends
  // the answer; a failed answer is logged with its error text.
  // When paging, only the page the query's offset asks for is logged and
  // sent; its result identifiers are the quotes' positions in the search.
  void operator()(const telegram::InlineQuery& query) const;

 private:
  QuoteSearch search_;
  telegram::InlineAnswerer* answerer_;  // not owned
  AnswerOptions options_;
};

}  // namespace quotebot
