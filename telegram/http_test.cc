#include "telegram/http.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quotebot::telegram {
namespace {

// With every descriptor taken, a request fails saying so, not only that it
// could not connect. In a child process, whose descriptors can all be used.
TEST(HttpLoopDeathTest, ARequestWithoutADescriptorSaysSo) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // With every descriptor taken, the sanitizers' own checks (which read
  // memory through a pipe) fail and report faults that are not there.
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  EXPECT_EXIT(
      {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = 64;
        setrlimit(RLIMIT_NOFILE, &limit);
        HttpLoop loop(std::chrono::seconds(5));
        auto post = [&loop] {
          std::promise<std::string> failed;
          loop.Post("http://127.0.0.1:9/bot1:x/getMe",
                    "http://127.0.0.1:9/bot<token>/getMe", "null\n",
                    std::chrono::seconds(5),
                    [&](trovix::errors::Status s, std::string) {
                      failed.set_value(s.message());
                    });
          return failed.get_future().get();
        };
        // First a request that fails the usual way (nothing listens there),
        // so that whatever the failure path needs the first time (a
        // sanitizer's runtime opens a pipe for some checks) is done while
        // descriptors are left.
        post();
        std::vector<int> held;
        for (int fd; (fd = ::dup(2)) >= 0;) held.push_back(fd);
        std::string message = post();
        for (int fd : held) ::close(fd);
        std::fprintf(stderr, "%s\n", message.c_str());
        std::_Exit(0);
      },
      testing::ExitedWithCode(0),
      "Post \"http://127.0.0.1:9/bot<token>/getMe\": .*\\(no file descriptor "
      "for a socket: Too "
      "many open files\\)");
}

}  // namespace
}  // namespace quotebot::telegram
