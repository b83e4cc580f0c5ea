// Feeds arbitrary reply bodies to the reply parser and the update decoder:
// they must return a value or an error, never crash or throw.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "telegram/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto reply = quotebot::telegram::ParseReply(body);
  if (reply.ok() && !reply->Error) {
    auto updates = quotebot::telegram::DecodeUpdates(reply->Result);
    (void)quotebot::telegram::DecodeUser(reply->Result);
    if (updates.ok()) {
      for (const auto& u : *updates) {
        if (u.Inline) {
          quotebot::telegram::InlineConfig c;
          c.InlineQueryID = u.Inline->ID;
          (void)quotebot::telegram::AnswerInlineQueryBody(c);
        }
      }
    }
  }
  (void)quotebot::telegram::MaskToken(body, "12:x");
  return 0;
}
