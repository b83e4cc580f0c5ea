// Start-up of the bot with the real quote index when the index cannot be
// built: the process ends with the fatal "Could not index quotes: " line
// rather than serving a half-built index.

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bot/app.h"
#include "bot/index/quote_index.h"

namespace quotebot {
namespace {

// The address space the process has mapped now, in bytes.
size_t MappedBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0)
      return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// A catalogue of `count` quotes of about 160 characters in `dir`.
void WriteCatalogue(const std::filesystem::path& dir, size_t count) {
  std::ofstream out(dir / "quotes.json");
  out << "[\n";
  for (size_t n = 0; n < count; ++n) {
    std::string text;
    for (size_t w = 0; w < 18; ++w) {
      if (w > 0) text += ' ';
      text += fmt::format("mot{}", (n * 31 + w * 7919) % 50021);
    }
    out << fmt::format(
        "{{\"quote\": \"{}\", \"youtube_key\": \"k{:010}\"}}{}\n", text, n,
        n + 1 < count ? "," : "");
  }
  out << "]\n";
}

// Reads and decodes the catalogue in `dir`, then builds the index with the
// address space capped at what is mapped plus `headroom` bytes: enough to
// hold the catalogue, far too little for its index.
// With `one_cpu`, the process may run on one CPU only, and the build starts
// no thread.
[[noreturn]] void StartWithHeadroom(const std::filesystem::path& dir,
                                    size_t headroom, bool one_cpu) {
  if (chdir(dir.c_str()) != 0) std::_Exit(3);
  if (one_cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    if (sched_setaffinity(0, sizeof(one), &one) != 0) std::_Exit(5);
  }
  const rlimit limit{MappedBytes() + headroom, RLIM_INFINITY};
  if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(4);
  RunBot([](std::vector<Quote>&& quotes,
            int) -> trovix::errors::Result<QuoteSearch> {
    auto index = indexQuotes(std::move(quotes));
    if (!index.ok()) return index.status();
    return trovix::errors::New("the index was built within the limit");
  });
}

TEST(StartupDeathTest, IndexTooLargeForMemoryIsFatal) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve more address space than the limit";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    fmt::format("startup_test_{}", getpid());
  std::filesystem::create_directories(dir);
  // 200000 quotes: about 35 MB of catalogue text, some hundreds of
  // megabytes of index.
  WriteCatalogue(dir, 200000);
  // On many CPUs a worker may fail to start first, which only leaves its
  // share to the threads there are; in the end memory fails, as on one CPU.
  EXPECT_EXIT(StartWithHeadroom(dir, size_t{160} << 20, false),
              testing::ExitedWithCode(1),
              "Could not index quotes: cannot build the index: ");
  EXPECT_EXIT(StartWithHeadroom(dir, size_t{160} << 20, true),
              testing::ExitedWithCode(1),
              "Could not index quotes: cannot build the index: out of memory");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quotebot
