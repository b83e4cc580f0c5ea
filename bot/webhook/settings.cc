/*
 * Turns environment variables into the checked settings of webhook mode, or into an error that
 * names the variable at fault. ReadSettings goes through the address, the listening address, the
 * connection count and the secret in that order, and the first failure ends it. Without an address
 * it returns an empty optional, not an error, and looks at no other variable.
 */
#include "bot/webhook/settings.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>

#include <curl/curl.h>

#include "telegram/wire.h"

namespace quotebot::webhook {
namespace {

using trovix::errors::Errorf;
using trovix::errors::Result;

// An unset variable and an empty one look the same to the callers. The view points into the
// environment's own text, so anything kept longer is copied.
std::string_view Value(const Environment& env, const char* name) {
  const char* v = env(name);
  return v != nullptr ? std::string_view(v) : std::string_view();
}

// The path of `url`, percent-decoded as the server decodes a request's path
// ("/" when it has none), or an error.
Result<std::string> PathOf(const std::string& url) {
  // The path text and the handle are released before `rc` is checked, so the error return leaks
  // neither. An address ending in /hook/x%20y yields "/hook/x y".
  CURLU* u = curl_url();
  char* path = nullptr;
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  if (rc == CURLUE_OK)
    rc = curl_url_get(u, CURLUPART_PATH, &path, CURLU_URLDECODE);
  std::string out = path != nullptr ? path : "";
  curl_free(path);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK)
    return Errorf("{}: cannot read the address's path", kURLVariable);
  if (out.empty()) out.push_back('/');
  return out;
}

Result<int> WholeNumber(std::string_view text, int min, int max,
                        const char* name) {
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars skips no spaces and takes no plus sign, and it reports empty or overflowing text
  // through `ec`. The end check refuses trailing text such as "80x".
  if (ec != std::errc() || end != text.data() + text.size() || n < min ||
      n > max) {
    return Errorf("{}: {:?} is not a whole number from {} to {}", name, text,
                  min, max);
  }
  return n;
}

Result<std::string> ReadSecret(const Environment& env) {
  std::string_view direct = Value(env, kSecretVariable);
  std::string_view file = Value(env, kSecretFileVariable);
  // True when both are set or both are missing.
  if (direct.empty() == file.empty()) {
    return Errorf("exactly one of {} and {} must be set", kSecretVariable,
                  kSecretFileVariable);
  }
  std::string secret(direct);
  const char* source = kSecretVariable;
  if (!file.empty()) {
    source = kSecretFileVariable;
    std::ifstream in{std::string(file), std::ios::binary};
    if (!in) return Errorf("{}: cannot read {:?}", kSecretFileVariable, file);
    // Read at most one byte past the bound: a longer file is refused anyway.
    secret.assign(kMaxSecretBytes + 3, '\0');
    // The three extra bytes leave room for a "\r\n" and one byte more. A secret of full length
    // with its line end therefore fits, and a file that fills the buffer is still over the bound
    // after the line end is cut.
    in.read(secret.data(), static_cast<std::streamsize>(secret.size()));
    secret.resize(static_cast<size_t>(in.gcount()));
    if (secret.ends_with("\r\n")) {
      secret.resize(secret.size() - 2);
    } else if (secret.ends_with('\n')) {
      secret.pop_back();
    }
  }
  if (!IsValidSecret(secret)) {
    // The secret itself is never shown.
    return Errorf(
        "{}: the secret must be 1 to {} characters of A-Z a-z 0-9 _ -", source,
        kMaxSecretBytes);
  }
  return secret;
}

}  // namespace

bool IsValidSecret(std::string_view secret) {
  if (secret.empty() || secret.size() > kMaxSecretBytes) return false;
  for (char c : secret) {
    // The ranges are spelled out so that the result does not depend on the locale.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
              (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<std::optional<Settings>> ReadSettings(const Environment& env) {
  std::string_view url = Value(env, kURLVariable);
  if (url.empty()) return std::optional<Settings>();
  Settings s;
  // The same rule as the Bot API address: https, plain http to loopback only.
  auto checked = telegram::CheckBaseURL(url);
  if (!checked.ok())
    return Errorf("{}: {}", kURLVariable, checked.status().message());
  s.URL = std::string(url);
  auto path = PathOf(s.URL);
  if (!path.ok()) return path.status();
  s.Path = std::move(*path);

  std::string_view listen = Value(env, kListenVariable);
  if (listen.empty()) listen = kDefaultListen;
  // The last colon separates the port, since an IPv6 host has colons itself: "[::1]:8080" splits
  // into "[::1]" and "8080", and the host is stored as "::1". Without brackets, "::1:8080" would
  // be ambiguous and is refused.
  size_t colon = listen.rfind(':');
  if (colon == listen.npos || colon == 0) {
    return Errorf("{}: {:?} is not host:port", kListenVariable, listen);
  }
  std::string_view host = listen.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != host.npos) {
    return Errorf("{}: {:?} is not host:port (an IPv6 host goes in brackets)",
                  kListenVariable, listen);
  }
  // Catches "[]:8080", whose host is empty only after the brackets are gone.
  if (host.empty())
    return Errorf("{}: {:?} is not host:port", kListenVariable, listen);
  // Port 0, which lets the server pick a free port, is refused here.
  auto port = WholeNumber(listen.substr(colon + 1), 1, 65535, kListenVariable);
  if (!port.ok()) return port.status();
  s.ListenHost = std::string(host);
  s.ListenPort = *port;

  // When the variable is unset, the default in Settings stays.
  if (std::string_view n = Value(env, kConnectionsVariable); !n.empty()) {
    auto c = WholeNumber(n, 1, kMaxConnections, kConnectionsVariable);
    if (!c.ok()) return c.status();
    s.MaxConnections = *c;
  }
  auto secret = ReadSecret(env);
  if (!secret.ok()) return secret.status();
  s.Secret = std::move(*secret);
  return std::optional<Settings>(std::move(s));
}

}  // namespace quotebot::webhook
