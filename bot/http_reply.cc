/*
 * Sets up civetweb once per process, starts servers on it and formats replies by hand. A start
 * goes through the setup first, so callers need no separate initialisation step.
 */
#include "bot/http_reply.h"

#include <civetweb.h>

#include <mutex>

namespace quotebot {

namespace {

void InitHttpLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mg_init_library(0); });
}

}  // namespace

mg_context* StartHttpServer(const char** options, const mg_callbacks& callbacks,
                            void* user_data, std::string* why) {
  InitHttpLibrary();
  mg_init_data init{};
  init.callbacks = &callbacks;
  init.user_data = user_data;
  init.configuration_options = options;
  char text[256] = "";
  unsigned code = 0;
  mg_error_data error{};
  error.code = &code;
  // civetweb writes its reason into this local buffer, so the text has to be copied into `*why`
  // before returning; on success `*why` is left untouched.
  error.text = text;
  error.text_buffer_size = sizeof text;
  mg_context* ctx = mg_start2(&init, &error);
  if (ctx == nullptr) why->assign(text);
  return ctx;
}

void SendHttpReply(mg_connection* conn, int status,
                   std::string_view content_type, std::string_view body) {
  // The head in one write and the body in another: a server with
  // tcp_nodelay sends each write at once.
  const bool typed = !content_type.empty();
  // `content_type` is printed by length because a string_view need not end in a null. With an
  // empty type the last three arguments add nothing, and the final CRLF still closes the head.
  mg_printf(conn, "HTTP/1.1 %d %s\r\nContent-Length: %zu\r\n%s%.*s%s\r\n",
            status, mg_get_response_code_text(conn, status), body.size(),
            typed ? "Content-Type: " : "",
            static_cast<int>(content_type.size()), content_type.data(),
            typed ? "\r\n" : "");
  if (!body.empty()) mg_write(conn, body.data(), body.size());
}

}  // namespace quotebot
