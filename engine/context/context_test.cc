/*
 * Exercises context trees: values looked up through nested contexts, cancellation spreading
 * downwards, deadlines, and the reason a context reports through Err. The tests build small chains
 * from Background() and read the state back by polling Done and Err. The last test repeats this
 * with several threads racing on one context.
 */
#include "engine/context/context.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace trovix::context {
namespace {

using namespace std::chrono_literals;

// The two keys share a name and differ in kind, so a lookup that compared names alone would mix
// them up.
constexpr Key kName{"test.Kind", "name"};
constexpr Key kSameNameOtherKind{"test.OtherKind", "name"};

TEST(ContextTest, BackgroundIsNeverDoneAndHoldsNothing) {
  EXPECT_FALSE(Background()->Done());
  EXPECT_TRUE(Background()->Err().ok());
  EXPECT_FALSE(Background()->Value(kName).has_value());
  EXPECT_EQ(Background(), Background());
}

TEST(ContextTest, ValuesAreFoundByKindAndNameNearestFirst) {
  ContextPtr outer = WithValue(Background(), kName, std::string("outer"));
  // The cancellable context sits between the two values, so finding "outer" from it shows that
  // lookup walks on to the parent.
  auto [cancellable, cancel] = WithCancel(outer);
  ContextPtr inner = WithValue(cancellable, kName, std::string("inner"));

  ASSERT_NE(inner->ValueAs<std::string>(kName), nullptr);
  EXPECT_EQ(*inner->ValueAs<std::string>(kName), "inner");
  EXPECT_EQ(*cancellable->ValueAs<std::string>(kName), "outer");
  // Same name, other kind: a different key.
  EXPECT_FALSE(inner->Value(kSameNameOtherKind).has_value());
  // Present, but of another type.
  EXPECT_EQ(inner->ValueAs<int>(kName), nullptr);
}

TEST(ContextTest, CancelReachesDescendantsNotAncestors) {
  auto [parent, cancel_parent] = WithCancel(Background());
  // A value context between the two cancellable ones checks that cancellation also passes through
  // a link that has no cancel function of its own.
  ContextPtr valued = WithValue(parent, kName, 1);
  auto [child, cancel_child] = WithCancel(valued);

  // An OK status carries no reason, so the context reports its default text, "context canceled".
  cancel_child(errors::Status());
  EXPECT_TRUE(child->Done());
  EXPECT_EQ(child->Err().message(), "context canceled");
  EXPECT_FALSE(parent->Done());
  EXPECT_FALSE(valued->Done());

  cancel_parent(errors::New("shutting down"));
  EXPECT_EQ(valued->Err().message(), "shutting down");
  // The child keeps the reason it reported first.
  EXPECT_EQ(child->Err().message(), "context canceled");
}

TEST(ContextTest, ReasonIsFixedByTheFirstCancellation) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);

  cancel_parent(errors::New("first"));
  cancel_child(errors::New("second"));  // Too late: the parent was first.
  EXPECT_EQ(child->Err().message(), "first");
  cancel_parent(errors::New("third"));
  EXPECT_EQ(parent->Err().message(), "first");
}

TEST(ContextTest, DeadlinePassesWithoutAnyCall) {
  // The deadline lies 1 ms in the past, so the test needs no sleep and the context is done from
  // the first poll.
  auto [past, cancel_past] =
      WithDeadline(Background(), std::chrono::steady_clock::now() - 1ms);
  EXPECT_TRUE(past->Done());
  EXPECT_EQ(past->Err().message(), "context deadline exceeded");
  cancel_past(errors::New("ignored"));
  EXPECT_EQ(past->Err().message(), "context deadline exceeded");

  // An hour is far longer than the test runs, so the reason seen below comes from the cancel call
  // and not from the timeout.
  auto [future, cancel_future] = WithTimeout(Background(), 1h);
  EXPECT_FALSE(future->Done());
  cancel_future(errors::Status());
  EXPECT_EQ(future->Err().message(), "context canceled");
}

TEST(ContextTest, CancelFuncOutlivingItsContextIsHarmless) {
  CancelFunc cancel;
  {
    auto made = WithCancel(Background());
    cancel = made.second;
  }
  // The pair holding the context went out of scope above; what remains is the copied function.
  cancel(errors::Status());  // Must not touch freed memory.
}

// Many threads poll while others race to cancel: exactly one reason wins and
// every poll after the race sees that same reason.
TEST(ContextTest, ConcurrentPollsAndCancelsAgreeOnOneReason) {
  for (int round = 0; round < 20; ++round) {
    // Lambdas below capture these, so no structured binding.
    std::pair<ContextPtr, CancelFunc> made = WithCancel(Background());
    const ContextPtr& ctx = made.first;
    const CancelFunc& cancel = made.second;
    ContextPtr child = WithValue(ctx, kName, round);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    // Sized before the threads start, so each poller writes its own element and the vector never
    // reallocates under them.
    std::vector<std::string> seen(4);
    for (int i = 0; i < 4; ++i) {
      // The index is captured by value because the loop variable changes while the thread runs.
      threads.emplace_back([&, i] {
        while (!go.load()) {
        }
        cancel(errors::New("reason " + std::to_string(i)));
      });
    }
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) {
        }
        while (!child->Done()) {
        }
        seen[i] = child->Err().message();
      });
    }
    // Releases the spinning threads together, which makes the cancellations overlap instead of
    // running in start order.
    go = true;
    for (auto& t : threads) t.join();
    for (const std::string& s : seen) EXPECT_EQ(s, ctx->Err().message());
  }
}

}  // namespace
}  // namespace trovix::context
