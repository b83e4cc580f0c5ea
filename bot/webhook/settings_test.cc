/*
 * Feeds ReadSettings environments built from in-memory maps and checks its three outcomes: no
 * value, filled settings, or an error. Each test fills a Vars map, wraps it with EnvOf and passes
 * the lookup on, so the variables of the real process play no part. The table tests loop over
 * their cases under SCOPED_TRACE, which puts the case name into a failure message. Only the last
 * test writes to disk.
 */
#include "bot/webhook/settings.h"

#include <cstdio>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace quotebot::webhook {
namespace {

using Vars = std::map<std::string, std::string>;

// The lookup keeps a reference to `vars` and returns pointers into its strings, so the map must
// outlive it. A name missing from the map gives null, but one set to "" gives a pointer to an
// empty string, so tests can tell unset from empty.
Environment EnvOf(const Vars& vars) {
  return [&vars](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

// Both values would be faults in webhook mode, the secret for its spaces and the listen address
// for its missing port, so an ok result shows that neither was checked.
TEST(WebhookSettingsTest, NoURLMeansPollingWhateverElseIsSet) {
  Vars vars = {{kSecretVariable, "not checked"}, {kListenVariable, "nonsense"}};
  auto s = ReadSettings(EnvOf(vars));
  ASSERT_TRUE(s.ok()) << s.status().message();
  EXPECT_FALSE(s->has_value());
  vars[kURLVariable] = "";
  s = ReadSettings(EnvOf(vars));
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s->has_value());
}

TEST(WebhookSettingsTest, DefaultsAndParsedValues) {
  struct Case {
    const char* name;
    Vars vars;
    std::string path, host;
    int port, connections;
  };
  const std::string u = kURLVariable, sec = kSecretVariable;
  // The third case derives "/a b/c" from "/a%20b/c?x=1": the query is cut off and %20 is decoded.
  // The last one takes plain http because the host is loopback, and its listen host loses the
  // brackets. Connections of 1 and 100 are both ends of the allowed range.
  const Case cases[] = {
      {"defaults",
       {{u, "https://bot.example.org/hook"}, {sec, "s3cr3t_-X"}},
       "/hook",
       "127.0.0.1",
       8081,
       40},
      {"no path",
       {{u, "https://bot.example.org"}, {sec, "a"}},
       "/",
       "127.0.0.1",
       8081,
       40},
      {"encoded path, listen, connections",
       {{u, "https://bot.example.org/a%20b/c?x=1"},
        {sec, "a"},
        {kListenVariable, "0.0.0.0:9000"},
        {kConnectionsVariable, "100"}},
       "/a b/c",
       "0.0.0.0",
       9000,
       100},
      {"IPv6 listen",
       {{u, "http://127.0.0.1:5/h"},
        {sec, "a"},
        {kListenVariable, "[::1]:1"},
        {kConnectionsVariable, "1"}},
       "/h",
       "::1",
       1,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ReadSettings(EnvOf(c.vars));
    ASSERT_TRUE(s.ok()) << s.status().message();
    // The result wraps an optional, so both layers are checked before `**s` reads through them.
    ASSERT_TRUE(s->has_value());
    const Settings& got = **s;
    // The URL must come back exactly as given, even where Path is a decoded part of it.
    EXPECT_EQ(got.URL, c.vars.at(u));
    EXPECT_EQ(got.Path, c.path);
    EXPECT_EQ(got.ListenHost, c.host);
    EXPECT_EQ(got.ListenPort, c.port);
    EXPECT_EQ(got.MaxConnections, c.connections);
    EXPECT_EQ(got.Secret, c.vars.at(sec));
  }
}

TEST(WebhookSettingsTest, FaultsNameTheVariableAndNeverTheSecret) {
  struct Case {
    const char* name;
    // Laid over a valid URL and secret, so that each case brings in a single fault.
    Vars extra;
    std::string variable;  // named in the error
  };
  const std::string u = kURLVariable, sec = kSecretVariable;
  // The numeric cases sit just outside the ranges: ports 0 and 65536, connections 0 and 101, a
  // secret of 257 characters. An empty secret counts as not set. The missing and doubled secret
  // cases look for the _FILE name, because the shorter name is its prefix and would match a
  // message naming either.
  const Case cases[] = {
      {"plain http to a remote host", {{u, "http://bot.example.org/hook"}}, u},
      {"not an address", {{u, "::::"}}, u},
      {"listen without port",
       {{kListenVariable, "127.0.0.1"}},
       kListenVariable},
      {"listen port zero", {{kListenVariable, "127.0.0.1:0"}}, kListenVariable},
      {"listen port too big",
       {{kListenVariable, "127.0.0.1:65536"}},
       kListenVariable},
      {"listen bare IPv6", {{kListenVariable, "::1:80"}}, kListenVariable},
      {"listen empty host", {{kListenVariable, ":80"}}, kListenVariable},
      {"connections zero", {{kConnectionsVariable, "0"}}, kConnectionsVariable},
      {"connections over Telegram's bound",
       {{kConnectionsVariable, "101"}},
       kConnectionsVariable},
      {"connections not a number",
       {{kConnectionsVariable, "40x"}},
       kConnectionsVariable},
      {"no secret", {{sec, ""}}, kSecretFileVariable},
      {"both secrets",
       {{kSecretFileVariable, "/nonexistent"}},
       kSecretFileVariable},
      {"secret too long", {{sec, std::string(257, 'a')}}, sec},
      {"secret with a space", {{sec, "has space-SECRETVALUE"}}, sec},
      {"secret with a non-ASCII letter",
       {{sec, "caf\xc3\xa9-SECRETVALUE"}},
       sec},
      {"secret file missing",
       {{sec, ""}, {kSecretFileVariable, "/nonexistent/secret"}},
       kSecretFileVariable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vars vars = {{u, "https://bot.example.org/hook"},
                 {sec, "good-SECRETVALUE"}};
    // Assignment through [] replaces a base value, which insert would keep; that is how {sec, ""}
    // empties the secret set above.
    for (const auto& [k, v] : c.extra) vars[k] = v;
    auto s = ReadSettings(EnvOf(vars));
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.status().message().find(c.variable), std::string::npos)
        << s.status().message();
    // The base secret and the two with a forbidden character carry this marker, so a message
    // quoting one of them fails here.
    EXPECT_EQ(s.status().message().find("SECRETVALUE"), std::string::npos)
        << s.status().message();
  }
}

TEST(WebhookSettingsTest, SecretFileLosesOneFinalLineBreakOnly) {
  struct Case {
    const char* name;
    std::string content;
    bool ok;
    std::string secret;
  };
  // Length and characters are judged after the strip: 256 characters plus a line break pass
  // although the file has 257 bytes. "abc\n\n" keeps one break, which is no valid character, and
  // "\n" becomes empty.
  const Case cases[] = {
      {"bare", "abc_DEF-1", true, "abc_DEF-1"},
      {"line break", "abc\n", true, "abc"},
      {"CR LF", "abc\r\n", true, "abc"},
      {"two line breaks", "abc\n\n", false, ""},
      {"empty", "", false, ""},
      {"only a line break", "\n", false, ""},
      {"256 characters", std::string(256, 'z') + "\n", true,
       std::string(256, 'z')},
      {"257 characters", std::string(257, 'z'), false, ""},
  };
  std::string path = testing::TempDir() + "webhook_secret_test";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Binary mode writes the bytes as they are, so "\n" and "\r\n" stay distinct on each platform.
    // Opening with "w" also truncates, so one path serves all cases.
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(c.content.data(), 1, c.content.size(), f);
    std::fclose(f);
    // QUOTEBOT_WEBHOOK_SECRET stays unset, since setting both sources is an error.
    Vars vars = {{kURLVariable, "https://bot.example.org/"},
                 {kSecretFileVariable, path}};
    auto s = ReadSettings(EnvOf(vars));
    ASSERT_EQ(s.ok(), c.ok) << (s.ok() ? "" : s.status().message());
    if (c.ok) {
      EXPECT_EQ((*s)->Secret, c.secret);
    }
  }
  std::remove(path.c_str());
}

}  // namespace
}  // namespace quotebot::webhook
