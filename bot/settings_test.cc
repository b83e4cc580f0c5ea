/*
 * Checks how the settings and the token are read, using environments built from maps so that the
 * process's own variables play no part. The settings tests cover defaults, accepted values and the
 * exact text of each refusal. The token tests use a temporary directory to check that the file
 * takes precedence over the variable, what is trimmed from it, and how failures to read it are
 * reported.
 */
#include "bot/settings.h"

#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace quotebot {
namespace {

// An environment made of a map; variables not in it are unset.
Environment Env(std::map<std::string, std::string> vars) {
  // The function owns the map, and the pointers it returns point into it, so they last only as
  // long as this function object; ReadSettings and ReadToken copy what they keep.
  return [vars = std::move(vars)](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

TEST(SettingsTest, UnsetOrEmptyLeavesTheDefaults) {
  // The first map makes every lookup return null, the second returns empty strings; both must end
  // in the same defaults.
  for (const auto& vars : {std::map<std::string, std::string>{},
                           {{"QUOTEBOT_CATALOGUE", ""},
                            {"QUOTEBOT_METRICS_ADDR", ""},
                            {"QUOTEBOT_HEALTH_FAILURE_SECONDS", ""},
                            {"QUOTEBOT_MAX_RESULTS", ""},
                            {"QUOTEBOT_CACHE_TIME", ""}}}) {
    auto s = ReadSettings(Env(vars));
    ASSERT_TRUE(s.ok()) << s.status().message();
    EXPECT_EQ(s->Catalogue, "quotes.json");
    EXPECT_EQ(s->MetricsAddr, "");
    EXPECT_EQ(s->HealthFailure, std::chrono::seconds(60));
    EXPECT_EQ(s->MaxResults, 10);
    EXPECT_EQ(s->CacheTime, 0);
  }
}

// 50 and 86400 are the highest values accepted, and the path keeps its space. The address is split
// at its last colon, so "[::1]:9464" gives port 9464 despite the colons inside the brackets.
TEST(SettingsTest, Values) {
  auto s = ReadSettings(Env({{"QUOTEBOT_CATALOGUE", "/srv/q/a b.json"},
                             {"QUOTEBOT_METRICS_ADDR", "[::1]:9464"},
                             {"QUOTEBOT_HEALTH_FAILURE_SECONDS", "5"},
                             {"QUOTEBOT_MAX_RESULTS", "50"},
                             {"QUOTEBOT_CACHE_TIME", "86400"}}));
  ASSERT_TRUE(s.ok()) << s.status().message();
  EXPECT_EQ(s->Catalogue, "/srv/q/a b.json");
  EXPECT_EQ(s->MetricsAddr, "[::1]:9464");
  EXPECT_EQ(s->HealthFailure, std::chrono::seconds(5));
  EXPECT_EQ(s->MaxResults, 50);
  EXPECT_EQ(s->CacheTime, 86400);
}

TEST(SettingsTest, IllFormedValuesAreRefused) {
  struct Case {
    const char* name;
    const char* value;
    const char* message;
  } cases[] = {
      {"QUOTEBOT_MAX_RESULTS", "9",
       "QUOTEBOT_MAX_RESULTS must be a whole number from 10 to 50, not \"9\""},
      {"QUOTEBOT_MAX_RESULTS", "51",
       "QUOTEBOT_MAX_RESULTS must be a whole number from 10 to 50, not \"51\""},
      {"QUOTEBOT_MAX_RESULTS", "+20",
       "QUOTEBOT_MAX_RESULTS must be a whole number from 10 to 50, not "
       "\"+20\""},
      {"QUOTEBOT_MAX_RESULTS", "20x",
       "QUOTEBOT_MAX_RESULTS must be a whole number from 10 to 50, not "
       "\"20x\""},
      {"QUOTEBOT_MAX_RESULTS", "99999999999999999999",
       "QUOTEBOT_MAX_RESULTS must be a whole number from 10 to 50, not "
       "\"99999999999999999999\""},
      {"QUOTEBOT_CACHE_TIME", "-1",
       "QUOTEBOT_CACHE_TIME must be a whole number from 0 to 86400, not "
       "\"-1\""},
      {"QUOTEBOT_CACHE_TIME", "86401",
       "QUOTEBOT_CACHE_TIME must be a whole number from 0 to 86400, not "
       "\"86401\""},
      {"QUOTEBOT_HEALTH_FAILURE_SECONDS", "0",
       "QUOTEBOT_HEALTH_FAILURE_SECONDS must be a whole number from 1 to "
       "86400, not \"0\""},
      {"QUOTEBOT_METRICS_ADDR", "9464",
       "QUOTEBOT_METRICS_ADDR must be host:port (port 1 to 65535), not "
       "\"9464\""},
      {"QUOTEBOT_METRICS_ADDR", ":9464",
       "QUOTEBOT_METRICS_ADDR must be host:port (port 1 to 65535), not "
       "\":9464\""},
      {"QUOTEBOT_METRICS_ADDR", "127.0.0.1:",
       "QUOTEBOT_METRICS_ADDR must be host:port (port 1 to 65535), not "
       "\"127.0.0.1:\""},
      {"QUOTEBOT_METRICS_ADDR", "127.0.0.1:9464s",
       "QUOTEBOT_METRICS_ADDR must be host:port (port 1 to 65535), not "
       "\"127.0.0.1:9464s\""},
      {"QUOTEBOT_METRICS_ADDR", "127.0.0.1:0",
       "QUOTEBOT_METRICS_ADDR must be host:port (port 1 to 65535), not "
       "\"127.0.0.1:0\""},
      {"QUOTEBOT_METRICS_ADDR", "127.0.0.1:1,[::1]:2",
       "QUOTEBOT_METRICS_ADDR must be host:port (port 1 to 65535), not "
       "\"127.0.0.1:1,[::1]:2\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    // Only the variable under test is set, so the error cannot come from another one.
    auto s = ReadSettings(Env({{c.name, c.value}}));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.status().message(), c.message);
  }
}

class TokenTest : public testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/quotebot_token_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    // A test that never calls Write leaves path_ empty, and this call then fails without effect.
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
  }
  // Writes `content` to the token file and returns its path.
  const std::string& Write(const std::string& content) {
    path_ = dir_ + "/token";
    // Mode "wb" truncates, so each case of a table replaces the content of the one before.
    std::FILE* f = std::fopen(path_.c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    return path_;
  }
  std::string dir_, path_;
};

// At most one "\n" is removed, then at most one "\r". So "1:abc\r\n" loses both, while "1:abc\n\n"
// loses one "\n" and keeps the other, as what remains does not end in "\r". Spaces stay, and an
// empty file gives an empty token rather than falling back to the variable.
TEST_F(TokenTest, FromTheFileLessOneLineBreak) {
  struct Case {
    const char* content;
    const char* token;
  } cases[] = {
      {"1:abc", "1:abc"},       {"1:abc\n", "1:abc"},   {"1:abc\r\n", "1:abc"},
      {"1:abc\n\n", "1:abc\n"}, {" 1:abc ", " 1:abc "}, {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    // Both variables are set, to show that the file wins.
    auto token = ReadToken(Env({{"TELEGRAM_TOKEN_FILE", Write(c.content)},
                                {"TELEGRAM_TOKEN", "from the variable"}}));
    ASSERT_TRUE(token.ok()) << token.status().message();
    EXPECT_EQ(*token, c.token);
  }
}

// The variable's text is not trimmed at all, unlike the file's. An empty file variable counts as
// unset, and with neither variable set the result is an empty token, not an error.
TEST_F(TokenTest, FromTheVariableWithoutAFile) {
  EXPECT_EQ(*ReadToken(Env({{"TELEGRAM_TOKEN", " 2:x \n"}})), " 2:x \n");
  EXPECT_EQ(
      *ReadToken(Env({{"TELEGRAM_TOKEN_FILE", ""}, {"TELEGRAM_TOKEN", "2:x"}})),
      "2:x");
  EXPECT_EQ(*ReadToken(Env({})), "");
}

TEST_F(TokenTest, AFileThatCannotBeReadFails) {
  std::string missing = dir_ + "/missing";
  // A usable TELEGRAM_TOKEN is present, yet the missing file still fails: there is no fallback
  // once a file is named.
  auto token = ReadToken(
      Env({{"TELEGRAM_TOKEN_FILE", missing}, {"TELEGRAM_TOKEN", "2:x"}}));
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.status().message(),
            "open " + missing + ": No such file or directory");
  // A directory can be opened but not read, so this failure comes from the second step and its
  // message starts with "read".
  token = ReadToken(Env({{"TELEGRAM_TOKEN_FILE", dir_}}));
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.status().message(), "read " + dir_ + ": Is a directory");
}

}  // namespace
}  // namespace quotebot
