#include "bot/logger.h"

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quotebot::log {
namespace {

TEST(LoggerTest, PrefixIsLocalDateAndTime) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(Prefix(0), "1970/01/01 00:00:00 ");
  EXPECT_EQ(Prefix(1798700709), "2026/12/31 07:05:09 ");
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
  SetSinkForTesting(nullptr);
  ASSERT_EQ(lines.size(), 3u);
  std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (const auto& line : lines) EXPECT_TRUE(std::regex_search(line, prefix)) << line;
  EXPECT_EQ(lines[0].substr(20), "Bot started\n");
  EXPECT_EQ(lines[1].substr(20), "{a, b}\n");
  EXPECT_EQ(lines[2].substr(20), "\n");
}

TEST(LoggerDeathTest, FatalWritesTheLineAndExitsWithOne) {
  EXPECT_EXIT(Fatalf("Could not open quote file: {}\n", "boom"), testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
              "Could not open quote file: boom\n$");
}

}  // namespace
}  // namespace quotebot::log
