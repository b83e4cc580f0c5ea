#include "bot/logger.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quotebot::log {
namespace {

// "YYYY/MM/DD HH:MM:SS " with digits where the letters are.
bool HasTimePrefix(std::string_view line) {
  constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    bool ok = shape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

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
  for (const auto& line : lines) EXPECT_TRUE(HasTimePrefix(line)) << line;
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
