#include "telegram/wire.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quotebot::telegram {
namespace {

using trovix::errors::Errorf;
using trovix::errors::Result;
using trovix::errors::Status;
using Ordered = nlohmann::ordered_json;

// Bodies are written with invalid UTF-8 replaced rather than thrown over:
// texts reach us from JSON already validated, so this is a safety net only.
std::string Dump(const Ordered& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Whether `text`, read as JSON, opens more than `limit` arrays or objects
// inside one another. A linear scan that skips strings (and their escapes);
// it does not validate anything else.
bool NestedDeeperThan(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// Parses `text` as JSON unless it nests deeper than kMaxNestingDepth, so that
// nothing afterwards (search, serialisation) recurses without bound. Returns
// a discarded value on failure and sets `too_deep` when that was the reason.
Ordered ParseBounded(std::string_view text, bool* too_deep) {
  *too_deep = NestedDeeperThan(text, kMaxNestingDepth);
  if (*too_deep) return Ordered(Ordered::value_t::discarded);
  return Ordered::parse(text.begin(), text.end(), nullptr,
                        /*allow_exceptions=*/false);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the \u escape at text[i] (which is the backslash), or -1
// when there is no complete one.
int EscapedUnit(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i + 1] != 'u') return -1;
  int unit = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int d = HexDigit(text[k]);
    if (d < 0) return -1;
    unit = unit * 16 + d;
  }
  return unit;
}

// The length of the UTF-8 sequence at text[i] (a byte >= 0x80), or 0 when it
// is not one (a stray continuation byte, an overlong form, a surrogate, a
// code point past U+10FFFF, a sequence cut short).
size_t UTF8SequenceLength(std::string_view text, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = b(i);
  size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (n == 0 || lead >= 0xF5 || lead == 0xC0 || lead == 0xC1 ||
      i + n > text.size())
    return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  }
  unsigned char second = b(i + 1);
  if (lead == 0xE0 && second < 0xA0) return 0;   // overlong
  if (lead == 0xED && second >= 0xA0) return 0;  // a surrogate
  if (lead == 0xF0 && second < 0x90) return 0;   // overlong
  if (lead == 0xF4 && second >= 0x90) return 0;  // past U+10FFFF
  return n;
}

// `text` with what makes a JSON text invalid inside its strings only through
// the characters it holds repaired: a byte that is not part of a UTF-8
// sequence becomes U+FFFD, a \u escape of a surrogate that is not half of a
// pair becomes \ufffd, a raw control character becomes its \u escape. Empty
// when nothing needed it. Strings are found as the parser would find them;
// nothing outside them changes.
std::optional<std::string> RepairStrings(std::string_view text) {
  std::string out;
  bool changed = false;
  bool in_string = false;
  size_t copied = 0;  // text before it is in `out` or replaced
  auto replace = [&](size_t at, size_t length, std::string_view with) {
    if (!changed) out.reserve(text.size() + 16);
    changed = true;
    out.append(text.substr(copied, at - copied)).append(with);
    copied = at + length;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
    } else if (c == '\\') {
      int unit = EscapedUnit(text, i);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        int low = i + 6 < text.size() && text[i + 6] == '\\'
                      ? EscapedUnit(text, i + 6)
                      : -1;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 11;  // a whole pair
        } else {
          replace(i, 6, "\\ufffd");
          i += 5;
        }
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        replace(i, 6, "\\ufffd");
        i += 5;
      } else {
        ++i;  // the escaped character, checked by the parser
      }
    } else if (c < 0x20) {
      replace(i, 1, fmt::format("\\u{:04x}", c));
    } else if (c >= 0x80) {
      size_t n = UTF8SequenceLength(text, i);
      if (n == 0) {
        replace(i, 1, "\xEF\xBF\xBD");
      } else {
        i += n - 1;
      }
    }
  }
  if (!changed) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

// Where the error form was found: the object and its two members.
struct ErrorForm {
  const Ordered* object = nullptr;
  const Ordered* code = nullptr;
  const Ordered* description = nullptr;
};

// Looks for the error form in `root` and, depth first, in everything it
// holds. Iterative, with an explicit stack of positions, so its stack use
// does not grow with the nesting of the reply.
ErrorForm FindErrorForm(const Ordered& root) {
  auto check = [](const Ordered& j) -> ErrorForm {
    if (!j.is_object()) return {};
    const Ordered* code = nullptr;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (code != nullptr && it.key() == "description" &&
          it.value().is_string()) {
        return {&j, code, &it.value()};
      }
      code = it.key() == "error_code" && it.value().is_number() ? &it.value()
                                                                : nullptr;
    }
    return {};
  };
  if (ErrorForm f = check(root); f.object != nullptr) return f;
  // Each frame: a structured value and the position of its next child.
  std::vector<std::pair<const Ordered*, Ordered::const_iterator>> stack;
  if (root.is_structured()) stack.emplace_back(&root, root.cbegin());
  while (!stack.empty()) {
    auto& [parent, next] = stack.back();
    if (next == parent->cend()) {
      stack.pop_back();
      continue;
    }
    const Ordered& child = *next;
    ++next;
    if (ErrorForm f = check(child); f.object != nullptr) return f;
    if (child.is_structured()) stack.emplace_back(&child, child.cbegin());
  }
  return {};
}

// Whether `v` is an integer that int64_t holds: the parser also reads
// unsigned integers up to 2^64 - 1, which would wrap round to negative ones.
bool IsInt64(const Ordered& v) {
  return v.is_number_integer() &&
         !(v.is_number_unsigned() &&
           v.get<uint64_t>() >
               static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
}

std::string Text(const Ordered& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::string();
  return it->get<std::string>();
}

User UserFrom(const Ordered& j) {
  User u;
  if (!j.is_object()) return u;
  if (auto it = j.find("id"); it != j.end() && IsInt64(*it))
    u.ID = it->get<int64_t>();
  if (auto it = j.find("is_bot"); it != j.end() && it->is_boolean())
    u.IsBot = it->get<bool>();
  u.FirstName = Text(j, "first_name");
  u.LastName = Text(j, "last_name");
  u.UserName = Text(j, "username");
  u.LanguageCode = Text(j, "language_code");
  return u;
}

// `d` as an integer, clamped to int64_t's range (NaN reads as 0): casting a
// double out of range is undefined.
int64_t SaturatingInt(double d) {
  if (!(d == d)) return 0;
  if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// Update kinds other than inline queries: recognised, never decoded.
constexpr const char* kOtherKinds[] = {
    "message",
    "edited_message",
    "channel_post",
    "edited_channel_post",
    "callback_query",
    "chosen_inline_result",
    "shipping_query",
    "pre_checkout_query",
    "poll",
    "poll_answer",
    "my_chat_member",
    "chat_member",
    "chat_join_request",
};

}  // namespace

const trovix::errors::ErrorDomain kTelegramErrors{"telegram"};

std::string MethodURL(std::string_view base, std::string_view token,
                      std::string_view method) {
  std::string url;
  url.reserve(base.size() + token.size() + method.size() + 5);
  url.append(base).append("/bot").append(token).append("/").append(method);
  return url;
}

namespace {

// The part of a token that must never show: what follows its first colon, or
// the whole token when it has none.
std::string_view SecretPart(std::string_view token) {
  size_t colon = token.find(':');
  if (colon == token.npos || colon + 1 == token.size()) return token;
  return token.substr(colon + 1);
}

}  // namespace

std::string MaskToken(std::string_view text, std::string_view token) {
  if (token.empty()) return std::string(text);
  const std::string_view secret = SecretPart(token);
  // The id, when the token has one: the bytes before the colon.
  const std::string_view id = secret.size() == token.size()
                                  ? std::string_view()
                                  : token.substr(0, token.find(':'));
  const bool anywhere = id.empty() || secret.size() >= kMinMaskedSecretBytes;
  static constexpr std::string_view kColonForms[] = {":", "%3A", "%3a",
                                                     "\\u003a", "\\u003A"};
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;  // text before it has been copied or masked
  for (size_t hit; (hit = text.find(secret, pos)) != text.npos;) {
    // Where the mask starts: at the id when a colon form and the id precede.
    size_t start = hit;
    if (!id.empty()) {
      for (std::string_view colon : kColonForms) {
        size_t before = colon.size() + id.size();
        if (hit >= pos + before &&
            text.substr(hit - colon.size(), colon.size()) == colon &&
            text.substr(hit - before, id.size()) == id) {
          start = hit - before;
          break;
        }
      }
    }
    if (start == hit && !anywhere) {
      out.append(text.substr(pos, hit + 1 - pos));
      pos = hit + 1;
      continue;
    }
    out.append(text.substr(pos, start - pos)).append(kTokenMask);
    pos = hit + secret.size();
  }
  out.append(text.substr(pos));
  return out;
}

namespace {

// The raw password of `url`'s user-info, empty when it has none.
std::string_view URLPassword(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == url.npos) return {};
  std::string_view authority = url.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  if (at == authority.npos) return {};
  std::string_view user_info = authority.substr(0, at);
  size_t colon = user_info.find(':');
  if (colon == user_info.npos) return {};
  return user_info.substr(colon + 1);
}

}  // namespace

std::string MaskPassword(std::string_view text, std::string_view url) {
  std::string_view password = URLPassword(url);
  if (password.empty()) return std::string(text);
  std::string shown = fmt::format(":{}@", password);
  std::string mask = fmt::format(":{}@", kPasswordMask);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (size_t hit; (hit = text.find(shown, pos)) != text.npos;
       pos = hit + shown.size()) {
    out.append(text.substr(pos, hit - pos)).append(mask);
  }
  out.append(text.substr(pos));
  return out;
}

namespace {

// How many bytes of a reply that is not JSON its error shows.
constexpr size_t kShownHeadBytes = 64;

// The first kShownHeadBytes of `body` with `token` masked. The cut moves past
// an occurrence of the token's secret that it would split, so that no part
// of one is shown.
std::string ShownHead(std::string_view body, std::string_view token) {
  size_t end = std::min(body.size(), kShownHeadBytes);
  const std::string_view secret = SecretPart(token);
  if (!secret.empty() && end < body.size()) {
    size_t from = end >= secret.size() ? end - secret.size() + 1 : 0;
    for (size_t hit; (hit = body.find(secret, from)) != body.npos && hit < end;
         from = hit + 1) {
      end = std::max(end, hit + secret.size());
    }
  }
  return MaskToken(body.substr(0, end), token);
}

}  // namespace

Result<Reply> ParseReply(std::string_view body, std::string_view token) {
  bool too_deep = false;
  Ordered j = ParseBounded(body, &too_deep);
  if (too_deep) {
    return Errorf("reply is nested deeper than {} levels ({} bytes)",
                  kMaxNestingDepth, body.size());
  }
  if (j.is_discarded()) {
    // Telegram passes on what users type: one text that is not valid UTF-8,
    // or holds half of a surrogate pair, must not make the whole batch
    // unreadable (it would come back at every poll). Such characters read
    // as U+FFFD.
    if (std::optional<std::string> repaired = RepairStrings(body)) {
      j = Ordered::parse(repaired->begin(), repaired->end(), nullptr,
                         /*allow_exceptions=*/false);
    }
  }
  if (j.is_discarded()) {
    return Errorf("reply is not JSON ({} bytes, starting {:?})", body.size(),
                  ShownHead(body, token));
  }
  Reply reply;
  if (ErrorForm e = FindErrorForm(j); e.object != nullptr) {
    ApiError err;
    err.Code = IsInt64(*e.code) ? e.code->get<int64_t>()
                                : SaturatingInt(e.code->get<double>());
    err.Description = e.description->get<std::string>();
    if (auto p = e.object->find("parameters");
        p != e.object->end() && p->is_object()) {
      if (auto r = p->find("retry_after");
          r != p->end() && r->is_number_integer()) {
        err.RetryAfter = IsInt64(*r) ? r->get<int64_t>()
                                     : std::numeric_limits<int64_t>::max();
      }
    }
    reply.Error = std::move(err);
    return reply;
  }
  if (j.is_object()) {
    if (auto it = j.find("result"); it != j.end()) reply.Result = Dump(*it);
  }
  return reply;
}

CallOutcome DecodeCallReply(std::string_view method, std::string_view body,
                            std::string_view token) {
  auto parsed = ParseReply(body, token);
  if (!parsed.ok()) {
    return {
        trovix::errors::New(MaskToken(
            fmt::format("{}: {}", method, parsed.status().message()), token)),
        std::nullopt};
  }
  if (parsed->Error) {
    ApiError e = std::move(*parsed->Error);
    e.Description = MaskToken(e.Description, token);
    Status status = ApiErrorStatus(e);
    return {std::move(status), std::move(e)};
  }
  return {std::move(parsed->Result), std::nullopt};
}

Status ApiErrorStatus(const ApiError& e) {
  return trovix::errors::WithCode(
      kTelegramErrors, static_cast<int>(e.Code),
      fmt::format("telegram error {}: {}", e.Code, e.Description));
}

std::string GetMeBody() { return "null\n"; }

std::string GetUpdatesBody(int64_t offset, int64_t timeout_seconds, int limit,
                           const std::vector<std::string>& allowed_updates) {
  Ordered j = Ordered::object();
  j["offset"] = std::to_string(offset);
  j["timeout"] = std::to_string(timeout_seconds);
  if (limit != 0) j["limit"] = std::to_string(limit);
  if (!allowed_updates.empty())
    j["allowed_updates"] = Dump(Ordered(allowed_updates));
  return Dump(j) + "\n";
}

std::string AnswerInlineQueryBody(const InlineConfig& config) {
  Ordered results = Ordered::array();
  for (const InlineQueryResultVideo& r : config.Results) {
    Ordered o = Ordered::object();
    o["id"] = r.ID;
    o["type"] = "video";
    if (!r.Caption.empty()) o["caption"] = r.Caption;
    if (!r.ParseMode.empty()) o["parse_mode"] = r.ParseMode;
    if (r.InputMessageContent) {
      Ordered c = Ordered::object();
      c["message_text"] = r.InputMessageContent->Text;
      if (!r.InputMessageContent->ParseMode.empty())
        c["parse_mode"] = r.InputMessageContent->ParseMode;
      c["disable_web_page_preview"] =
          r.InputMessageContent->DisableWebPagePreview;
      o["input_message_content"] = std::move(c);
    }
    o["video_url"] = r.URL;
    o["mime_type"] = r.MimeType;
    o["thumb_url"] = r.ThumbURL;
    o["title"] = r.Title;
    if (r.Width != 0) o["video_width"] = r.Width;
    if (r.Height != 0) o["video_height"] = r.Height;
    if (r.Duration != 0) o["video_duration"] = r.Duration;
    if (!r.Description.empty()) o["description"] = r.Description;
    results.push_back(std::move(o));
  }
  Ordered j = Ordered::object();
  j["inline_query_id"] = config.InlineQueryID;
  j["results"] = std::move(results);
  if (config.CacheTime != 0) j["cache_time"] = config.CacheTime;
  j["is_personal"] = config.IsPersonal;
  j["next_offset"] = config.NextOffset;
  if (!config.SwitchPMText.empty()) j["switch_pm_text"] = config.SwitchPMText;
  if (!config.SwitchPMParameter.empty())
    j["switch_pm_parameter"] = config.SwitchPMParameter;
  return Dump(j) + "\n";
}

Result<User> DecodeUser(std::string_view result) {
  bool too_deep = false;
  Ordered j = ParseBounded(result, &too_deep);
  if (j.is_discarded() || !j.is_object())
    return Errorf("cannot decode the bot's user record");
  return UserFrom(j);
}

Result<std::vector<Update>> DecodeUpdates(std::string_view result,
                                          std::vector<std::string>* skipped) {
  bool too_deep = false;
  Ordered j = ParseBounded(result, &too_deep);
  if (too_deep) {
    return Errorf("cannot decode updates: nested deeper than {} levels",
                  kMaxNestingDepth);
  }
  if (j.is_discarded() || !j.is_array())
    return Errorf("cannot decode updates: result is not a list");
  auto skip = [skipped](std::string why) {
    if (skipped != nullptr) skipped->push_back(std::move(why));
  };
  std::vector<Update> updates;
  updates.reserve(j.size());
  for (size_t i = 0; i < j.size(); ++i) {
    const Ordered& u = j[i];
    auto id = u.is_object() ? u.find("update_id") : u.end();
    if (!u.is_object() || id == u.end() || !IsInt64(*id)) {
      skip(fmt::format(
          "update {} of the batch skipped: it has no integer update_id", i));
      continue;
    }
    Update out;
    out.UpdateID = id->get<int64_t>();
    if (auto q = u.find("inline_query"); q != u.end()) {
      out.Kind = "inline_query";
      auto qid = q->is_object() ? q->find("id") : q->end();
      if (!q->is_object() || qid == q->end() || !qid->is_string()) {
        // It still counts as received, so that the next poll confirms it.
        skip(fmt::format("update {} skipped: its inline_query has no text id",
                         out.UpdateID));
        updates.push_back(std::move(out));
        continue;
      }
      InlineQuery iq;
      iq.ID = qid->get<std::string>();
      iq.Query = Text(*q, "query");
      iq.Offset = Text(*q, "offset");
      if (auto f = q->find("from"); f != q->end()) iq.From = UserFrom(*f);
      if (auto l = q->find("location"); l != q->end() && l->is_object()) {
        Location loc;
        if (auto x = l->find("longitude"); x != l->end() && x->is_number())
          loc.Longitude = x->get<double>();
        if (auto y = l->find("latitude"); y != l->end() && y->is_number())
          loc.Latitude = y->get<double>();
        iq.UserLocation = loc;
      }
      out.Inline = std::move(iq);
      updates.push_back(std::move(out));
      continue;
    }
    for (const char* kind : kOtherKinds) {
      if (u.contains(kind)) {
        out.Kind = kind;
        break;
      }
    }
    updates.push_back(std::move(out));
  }
  return updates;
}

int64_t LastUpdateID(const std::vector<Update>& batch, int64_t previous) {
  if (batch.empty()) return previous;
  return std::max_element(batch.begin(), batch.end(),
                          [](const Update& a, const Update& b) {
                            return a.UpdateID < b.UpdateID;
                          })
      ->UpdateID;
}

int64_t NextOffset(int64_t last_update_id) {
  return last_update_id < std::numeric_limits<int64_t>::max()
             ? last_update_id + 1
             : last_update_id;
}

}  // namespace quotebot::telegram

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cctype>

namespace quotebot::telegram {

trovix::errors::Result<std::string> CheckBaseURL(std::string_view base) {
  std::string url(base);
  while (url.ends_with('/')) url.pop_back();
  CURLU* u = curl_url();
  char* scheme = nullptr;
  char* host = nullptr;
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_HOST, &host, 0);
  // Scheme and host name are case-insensitive.
  std::string s = scheme ? scheme : "";
  std::string h = host ? host : "";
  for (std::string* part : {&s, &h}) {
    for (char& c : *part)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK || h.empty()) {
    return trovix::errors::Errorf("invalid Bot API address {:?}",
                                  MaskPassword(url, url));
  }
  if (s == "https") return url;
  if (s == "http") {
    in_addr v4{};
    bool loopback = h == "localhost" || h == "[::1]" ||
                    (inet_pton(AF_INET, h.c_str(), &v4) == 1 &&
                     (ntohl(v4.s_addr) >> 24) == 127);
    if (loopback) return url;
    return trovix::errors::Errorf(
        "refusing plain http Bot API address {:?}: http is only allowed for "
        "loopback hosts",
        MaskPassword(url, url));
  }
  return trovix::errors::Errorf(
      "invalid Bot API address {:?}: scheme must be https",
      MaskPassword(url, url));
}

}  // namespace quotebot::telegram
