/*
 * Drives the logger through its public functions with a sink that collects each finished line,
 * then compares the text after the time prefix. The fatal path ends the process, so it is checked
 * in a death test on standard error instead.
 */
#include "bot/logger.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quotebot::log {
namespace {

// "YYYY/MM/DD HH:MM:SS " with digits where the letters are.
bool HasTimePrefix(std::string_view line) {
  constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  // Must come first: the loop below reads line[i] for every index of shape.
  if (line.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    bool ok = shape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9')
                              : line[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

TEST(LoggerTest, PrefixIsLocalDateAndTime) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(Prefix(0), "1970/01/01 00:00:00 ");
  EXPECT_EQ(Prefix(1798700709), "2026/12/31 07:05:09 ");
  // The same moment as above must read one hour later, which shows that the prefix follows the
  // zone in force and not UTC.
  setenv("TZ", "Europe/Paris", 1);  // UTC+1 in winter
  tzset();
  EXPECT_EQ(Prefix(1798700709), "2026/12/31 08:05:09 ");
  unsetenv("TZ");
  tzset();
}

TEST(LoggerTest, ExactlyOneLineBreak) {
  std::vector<std::string> lines;
  SetSinkForTesting([&](std::string_view line) { lines.emplace_back(line); });
  Print("Bot started");
  Printf("{{{}, {}}}\n", "a", "b");
  Print("");
  // An empty sink restores the default; the lambda refers to the local `lines` and must not stay
  // installed after this test.
  SetSinkForTesting(nullptr);
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) EXPECT_TRUE(HasTimePrefix(line)) << line;
  // The prefix takes 20 characters: 10 for the date, 8 for the time and two spaces.
  EXPECT_EQ(lines[0].substr(20), "Bot started\n");
  EXPECT_EQ(lines[1].substr(20), "{a, b}\n");
  EXPECT_EQ(lines[2].substr(20), "\n");
}

// No value can split a line or forge the start of another: control
// characters are written as escapes, the one final line break excepted.
TEST(LoggerTest, ControlCharactersAreEscaped) {
  // The explicit length 15 keeps the text after the NUL byte, and the "c1" literal is split
  // because "\x9B31" would otherwise be read as one hex escape.
  struct Case {
    std::string message;
    std::string want;
  } cases[] = {
      {"Error indexing a\n2026/12/31 00:00:00 Bot started\n",
       "Error indexing a\\n2026/12/31 00:00:00 Bot started\n"},
      {"a\r\nb\tc", "a\\r\\nb\\tc\n"},
      {std::string("nul\0esc\x1b[2Jdel\x7f", 15),
       "nul\\x00esc\\x1b[2Jdel\\x7f\n"},
      {"c1 \xC2\x9B"
       "31m \xC2\x85 kept \xC2\xA0 \xC3\xA9",
       "c1 \\u009b31m \\u0085 kept \xC2\xA0 \xC3\xA9\n"},
      {"two breaks\n\n", "two breaks\\n\n"},
      {"{https://www.youtube.com/watch?v=k, https://i.ytimg.com/vi/k/0.jpg}\n",
       "{https://www.youtube.com/watch?v=k, https://i.ytimg.com/vi/k/0.jpg}\n"},
  };
  std::vector<std::string> lines;
  SetSinkForTesting(
      [&](std::string_view line) { lines.emplace_back(line.substr(20)); });
  for (const Case& c : cases) Print(c.message);
  PrintWithTrace("failed:\nforged", "ns::Fn (telegram/client.cc:12)");
  SetSinkForTesting(nullptr);
  // The extra one is the PrintWithTrace call: its two lines reach the sink together, as one write.
  ASSERT_EQ(lines.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].message);
    EXPECT_EQ(lines[i], cases[i].want);
  }
  EXPECT_EQ(lines.back(),
            "failed:\\nforged\n\tat ns::Fn (telegram/client.cc:12)\n");
}

TEST(LoggerDeathTest, FatalWritesTheLineAndExitsWithOne) {
  EXPECT_EXIT(Fatalf("Could not open quote file: {}\n", "boom"),
              testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
              "Could not open quote file: boom\n$");
}

}  // namespace
}  // namespace quotebot::log
