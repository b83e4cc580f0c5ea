// The tables are built on first use; this process's first uses come from
// several threads at once, and every thread must see the finished tables.
// (A binary of its own, so nothing has built them before.)
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/unicode/properties.h"
#include "engine/unicode/word_segmenter.h"

namespace trovix::unicode {
namespace {

TEST(CharTablesInitTest, ConcurrentFirstUse) {
  constexpr int kThreads = 8;
  std::vector<int> words(kThreads, 0);
  std::vector<char32_t> lower(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Half the threads reach the tables through the lower-case mapping
      // first, half through the segmenter.
      const std::string text = "un deux 3 quatre";
      if (t % 2 == 0) lower[t] = SimpleLowerCase(U'Σ');
      WordSegmenter seg(text);
      Segment s;
      while (seg.NextWord(&s)) ++words[t];
      if (t % 2 == 1) lower[t] = SimpleLowerCase(U'Σ');
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(words[t], 4) << t;
    EXPECT_EQ(lower[t], U'σ') << t;
  }
}

}  // namespace
}  // namespace trovix::unicode
