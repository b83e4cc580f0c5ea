#include "bot/http_reply.h"

#include <civetweb.h>

#include <mutex>

namespace quotebot {

void InitHttpLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mg_init_library(0); });
}

void SendHttpReply(mg_connection* conn, int status,
                   std::string_view content_type, std::string_view body) {
  // The head in one write and the body in another: a server with
  // tcp_nodelay sends each write at once.
  const bool typed = !content_type.empty();
  mg_printf(conn, "HTTP/1.1 %d %s\r\nContent-Length: %zu\r\n%s%.*s%s\r\n",
            status, mg_get_response_code_text(conn, status), body.size(),
            typed ? "Content-Type: " : "",
            static_cast<int>(content_type.size()), content_type.data(),
            typed ? "\r\n" : "");
  if (!body.empty()) mg_write(conn, body.data(), body.size());
}

}  // namespace quotebot
