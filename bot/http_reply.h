// What the bot's two HTTP servers (metrics and health, webhook deliveries)
// share over the embedded server library: setting it up once per process,
// starting a server and writing a whole reply.

#pragma once

#include <string>
#include <string_view>

struct mg_callbacks;
struct mg_connection;
struct mg_context;

namespace quotebot {

// Starts a server with `options` (name and value pairs, null-ended),
// `callbacks` and `user_data`, setting the library up first (once per
// process). Null when it cannot, with the library's reason in `*why` (empty
// when it gave none). Thread-safe.
mg_context* StartHttpServer(const char** options, const mg_callbacks& callbacks,
                            void* user_data, std::string* why);

// Writes a complete reply: status line, Content-Length, Content-Type when
// `content_type` is not empty, then `body`. The head is written here rather
// than through the library's header calls, which stamp a Date header with
// gmtime(): not thread-safe, and a server's pool threads reply at once.
// Nothing the bot serves needs a date.
void SendHttpReply(mg_connection* conn, int status,
                   std::string_view content_type, std::string_view body);

}  // namespace quotebot
