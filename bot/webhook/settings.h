// The settings of webhook mode, read from the environment at start-up.
//
// Webhook mode is opt-in: without QUOTEBOT_WEBHOOK_URL the bot polls and
// none of the other variables is read. With it, every variable is checked
// before anything else starts, and any fault is one error naming the
// variable.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "engine/errors/result.h"

namespace quotebot::webhook {

inline constexpr char kURLVariable[] = "QUOTEBOT_WEBHOOK_URL";
inline constexpr char kListenVariable[] = "QUOTEBOT_LISTEN";
inline constexpr char kSecretVariable[] = "QUOTEBOT_WEBHOOK_SECRET";
inline constexpr char kSecretFileVariable[] = "QUOTEBOT_WEBHOOK_SECRET_FILE";
inline constexpr char kConnectionsVariable[] = "QUOTEBOT_WEBHOOK_CONNECTIONS";

inline constexpr char kDefaultListen[] = "127.0.0.1:8081";
inline constexpr int kDefaultConnections = 40;
// Telegram's bounds of max_connections and of the secret token's length.
inline constexpr int kMaxConnections = 100;
inline constexpr size_t kMaxSecretBytes = 256;

struct Settings {
  std::string URL;  // registered with setWebhook
  std::string
      Path;  // the URL's path ("/" when it names none): the only one served
  std::string ListenHost;
  int ListenPort = 0;
  std::string Secret;  // 1 to 256 of A-Z a-z 0-9 _ -
  int MaxConnections = kDefaultConnections;
};

// Looks a variable up: its value, or null when it is not set.
using Environment = std::function<const char*(const char* name)>;

// Whether `secret` is a token Telegram accepts: 1 to 256 characters, each of
// A-Z a-z 0-9 _ -.
bool IsValidSecret(std::string_view secret);

// No value when QUOTEBOT_WEBHOOK_URL is unset or empty (polling mode).
// Otherwise the settings, or an error: the URL is not https:// (plain
// http:// only to a loopback host); QUOTEBOT_LISTEN is not host:port (a
// literal IPv6 host in brackets); the connections are not a whole number
// from 1 to 100; the secret is set in neither or both of
// QUOTEBOT_WEBHOOK_SECRET and QUOTEBOT_WEBHOOK_SECRET_FILE, the file cannot be
// read, or the secret (the file's text without one final line break) is not
// valid. Replicas behind one address must share the secret: each registers it
// at start.
trovix::errors::Result<std::optional<Settings>> ReadSettings(
    const Environment& env);

}  // namespace quotebot::webhook
