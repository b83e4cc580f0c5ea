// The Bot API's wire conventions: request addresses, request bodies, the
// error form of a reply, decoding of replies, and the masking of the token in
// any text that may be logged.
//
// Pure functions, safe from any thread; none throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/errors/result.h"
#include "telegram/types.h"

namespace quotebot::telegram {

// Errors that Telegram itself reports carry their "error_code" in this domain
// (for instance 401 for a refused token, 429 for too many requests).
extern const trovix::errors::ErrorDomain kTelegramErrors;

// What replaces the token wherever a text could reveal it.
inline constexpr std::string_view kTokenMask = "<token>";

// Checks a Bot API base address and returns it without a trailing "/":
// https:// for any host, plain http:// only for a loopback host (localhost,
// 127.0.0.0/8, ::1), nothing else. Error texts show the address with its
// password masked.
trovix::errors::Result<std::string> CheckBaseURL(std::string_view base);

// base + "/bot" + token + "/" + method, the token inserted unescaped.
std::string MethodURL(std::string_view base, std::string_view token,
                      std::string_view method);

// `text` with the token's secret masked wherever it shows. A token is
// "<id>:<secret>"; its secret is replaced by kTokenMask whatever precedes
// it, and together with what precedes it when that is the id and the colon
// written raw, percent-encoded ("%3A", either case) or as a JSON escape
// ("\u003a", either case). A secret shorter than kMinMaskedSecretBytes is
// masked only in those whole-token forms, so that a short test token does not
// blank out common words. A token without a colon is masked wherever it
// shows. An empty token masks nothing.
inline constexpr size_t kMinMaskedSecretBytes = 6;
std::string MaskToken(std::string_view text, std::string_view token);

// What replaces the password of a base address's user-info.
inline constexpr std::string_view kPasswordMask = "<password>";

// `text` with the password of `url`'s user-info ("scheme://user:password@host")
// replaced by kPasswordMask wherever it shows between a colon and an "@", as
// it does in any text that prints the address. Nothing changes when `url`
// has no password.
std::string MaskPassword(std::string_view text, std::string_view url);

// Telegram's error form: an object in which an "error_code" number is
// directly followed by a "description" text.
struct ApiError {
  int64_t Code = 0;
  std::string Description;
  // "parameters": {"retry_after": n} of a 429 reply, in seconds.
  std::optional<int64_t> RetryAfter;
};

// A reply body, read whole, sorted into its two outcomes.
struct Reply {
  std::optional<ApiError> Error;  // set when the error form was found
  std::string Result;             // the "result" member's JSON text otherwise
};

// Searches `body` (any depth) for the error form; otherwise extracts
// "result". A text that is not valid UTF-8 or holds half of a surrogate pair
// (as "\ud800") reads with U+FFFD in place of what is broken, so that one
// such update does not make its whole batch unreadable. Fails only when the
// body is not JSON at all; that error shows the
// body's first bytes, with every occurrence of `token` (when not empty) among
// them masked, an occurrence the cut would split included.
trovix::errors::Result<Reply> ParseReply(std::string_view body,
                                         std::string_view token = {});

// What one call's reply comes to, as the client reports it: the "result"
// member's JSON text, or the failure. A reply that is not JSON fails with
// "<method>: " and ParseReply's error; Telegram's error form fails with
// ApiErrorStatus of it and is also returned in `Error`. No text of the
// outcome (error messages, Error's description) contains `token`, whether
// the reply held it as written or spelt with JSON escapes inside a text.
struct CallOutcome {
  trovix::errors::Result<std::string> Result;
  std::optional<ApiError> Error;
};
CallOutcome DecodeCallReply(std::string_view method, std::string_view body,
                            std::string_view token);

// The error value of an error reply: code in kTelegramErrors, message
// "telegram error <code>: <description>".
trovix::errors::Status ApiErrorStatus(const ApiError& e);

// Request bodies, each ending in one line break.
std::string GetMeBody();  // "null\n"
// {"offset":"<n>","timeout":"<s>"} plus "limit" (non-zero only) and
// "allowed_updates" (non-empty only), members as texts, in that order.
std::string GetUpdatesBody(int64_t offset, int64_t timeout_seconds, int limit,
                           const std::vector<std::string>& allowed_updates);
std::string AnswerInlineQueryBody(const InlineConfig& config);

// Replies, and the texts given to the decoders below, that open more arrays
// or objects inside one another than this are refused before they are
// decoded: nothing Telegram sends comes near it, and a bound keeps every
// later walk of the value (search, serialisation) within a small stack.
inline constexpr size_t kMaxNestingDepth = 512;

// Decoders of a "result" member's JSON text.
trovix::errors::Result<User> DecodeUser(std::string_view result);

// Fails only when `result` is not a JSON list (or nests too deep). A broken
// element never fails the batch, which Telegram would otherwise deliver
// again and again: an element without an integer "update_id" (one that
// int64_t holds) is left out, and an "inline_query" that is not an object
// with a text "id" (which no answer could name) is kept as an update without
// Inline, so that its id is still confirmed. Each such element adds one line to
// `skipped` (if given). Other members of the wrong type read as empty.
trovix::errors::Result<std::vector<Update>> DecodeUpdates(
    std::string_view result, std::vector<std::string>* skipped = nullptr);

// The last update identifier after receiving `batch`: its highest id (not
// its last one, so that ids out of order within a batch are all confirmed),
// or `previous` for an empty batch.
int64_t LastUpdateID(const std::vector<Update>& batch, int64_t previous);

// The "offset" of the next getUpdates: one past `last_update_id`, saturating
// at the largest id.
int64_t NextOffset(int64_t last_update_id);

}  // namespace quotebot::telegram
