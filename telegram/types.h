// Records of the Telegram Bot API that the client exchanges: what an update
// and an inline query carry when they arrive, and what an answer to an inline
// query holds when it leaves.
//
// Plain values; safe to read from any number of threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quotebot::telegram {

// A Telegram user or bot.
struct User {
  int64_t ID = 0;
  bool IsBot = false;
  std::string FirstName;
  std::string LastName;
  std::string UserName;
  std::string LanguageCode;
};

struct Location {
  double Longitude = 0;
  double Latitude = 0;
};

// The members of an update's "inline_query" object.
struct InlineQuery {
  std::string ID;                        // "id": needed to answer the query
  User From;                             // "from"
  std::optional<Location> UserLocation;  // "location", when shared
  std::string Query;   // "query": what the user typed; may be empty
  std::string Offset;  // "offset"
  // When the poller received the update; set by the client's dispatch.
  std::chrono::steady_clock::time_point Received{};
};

// One update of a getUpdates reply. Only inline queries are decoded; every
// other kind is recognised by its member name and otherwise skipped.
struct Update {
  int64_t UpdateID = 0;
  std::optional<InlineQuery> Inline;  // "inline_query"
  // The member naming the update's kind ("message", "callback_query", ...),
  // empty when none is recognised.
  std::string Kind;
  // When the poller received it; lets a late handler tell that Telegram no
  // longer accepts an answer.
  std::chrono::steady_clock::time_point Received{};
};

// "input_message_content" of a result: the message posted when a user picks
// it.
struct InputTextMessageContent {
  std::string Text;       // "message_text"
  std::string ParseMode;  // "parse_mode", left out when empty
  bool DisableWebPagePreview =
      false;  // "disable_web_page_preview", always sent
};

// An inline result of type "video". Empty texts and zero numbers are left out
// of the request.
struct InlineQueryResultVideo {
  std::string ID;           // "id"
  std::string URL;          // "video_url"
  std::string MimeType;     // "mime_type"
  std::string ThumbURL;     // "thumb_url"
  std::string Title;        // "title"
  std::string Caption;      // "caption"
  std::string ParseMode;    // "parse_mode"
  int Width = 0;            // "video_width"
  int Height = 0;           // "video_height"
  int Duration = 0;         // "video_duration"
  std::string Description;  // "description"
  std::optional<InputTextMessageContent> InputMessageContent;
};

// The answer to one inline query (answerInlineQuery's parameters).
struct InlineConfig {
  std::string InlineQueryID;  // "inline_query_id"; filled in by the client
  std::vector<InlineQueryResultVideo> Results;  // "results"
  int CacheTime = 0;                            // "cache_time", left out when 0
  bool IsPersonal = false;                      // "is_personal", always sent
  std::string NextOffset;                       // "next_offset", always sent
  std::string SwitchPMText;       // "switch_pm_text", left out when empty
  std::string SwitchPMParameter;  // "switch_pm_parameter", left out when empty
};

}  // namespace quotebot::telegram
