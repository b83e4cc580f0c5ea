// What the bot's two HTTP servers (metrics and health, webhook deliveries)
// share over the embedded server library: setting it up once per process and
// writing a whole reply.

#pragma once

#include <string_view>

struct mg_connection;

namespace quotebot {

// Sets the server library up; once per process, before its first server.
// Thread-safe.
void InitHttpLibrary();

// Writes a complete reply: status line, Content-Length, Content-Type when
// `content_type` is not empty, then `body`. The head is written here rather
// than through the library's header calls, which stamp a Date header with
// gmtime(): not thread-safe, and a server's pool threads reply at once.
// Nothing the bot serves needs a date.
void SendHttpReply(mg_connection* conn, int status,
                   std::string_view content_type, std::string_view body);

}  // namespace quotebot
