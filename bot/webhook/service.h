// The bot in webhook mode: instead of polling, it registers its public
// address with setWebhook and serves the updates Telegram posts there.
//
// Each delivery is decoded and, when it is an inline query, handled by the
// same InlineHandler as in polling mode, on the server thread that read it.
// The answer leaves in the delivery's reply, as the answerInlineQuery call
// Telegram accepts there: it costs no request of its own, and a delivery
// lost with its replica is answered once, by the replica Telegram delivers
// it to next. Telegram reports no outcome of such a call, so none is logged.
// A body that is not an update gets 400 and one log line; any other update
// gets an empty 200, so that Telegram does not deliver it again.
//
// Several replicas may register the same address: each registration is the
// same. None deletes it when it stops, so the others go on being served.
//
// Thread-safe: Stop may be called from any thread (a signal handler's
// thread, say), also before Serve.
#pragma once

#include <memory>

#include "bot/inline_handler.h"
#include "bot/webhook/server.h"
#include "bot/webhook/settings.h"
#include "engine/errors/result.h"
#include "telegram/client.h"

namespace quotebot::webhook {

// One line per delivery refused as not an update, followed by the reason.
inline constexpr char kRefusedLine[] = "Webhook delivery refused: ";

class Service {
 public:
  // Binds the listening address and serves it, then registers the webhook
  // (so that the first delivery finds the address served). Fails with the
  // bind's or setWebhook's error. `client` is used only here.
  static trovix::errors::Result<std::unique_ptr<Service>> Start(
      const Settings& settings, telegram::Client& client, QuoteSearch search,
      AnswerOptions answers);
  ~Service();

  // Serves deliveries until Stop.
  void Serve();

  // Ends Serve: stops accepting deliveries and closes the connections.
  void Stop();

  // Stop, then waits until the deliveries being served are answered (and
  // the server's threads have ended). Callable from any thread but a
  // server thread, also while Serve runs.
  void Shutdown();

  int port() const;

 private:
  struct Impl;
  explicit Service(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quotebot::webhook
