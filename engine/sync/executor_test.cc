#include "engine/sync/executor.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/sync/progress.h"

namespace trovix::sync {
namespace {

TEST(ExecutorTest, OneCpuRunsEverythingOnTheCallingThread) {
  Executor executor(1);
  EXPECT_EQ(executor.parallelism(), 1);
  std::vector<size_t> order;
  std::set<std::thread::id> threads;
  executor.ParallelFor(5, [&](size_t i) {
    order.push_back(i);
    threads.insert(std::this_thread::get_id());
  });
  EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});

  bool ran = false;
  FunctionJob job([&] { ran = true; });
  EXPECT_FALSE(executor.Submit(&job));
  job.Wait();  // never submitted: returns at once
  EXPECT_FALSE(ran);
  EXPECT_EQ(executor.worker_jobs(), 0u);
  EXPECT_EQ(executor.workers_started(), 0);
}

TEST(ExecutorTest, ParallelForRunsEveryIndexOnce) {
  for (int parallelism : {2, 4, 16}) {
    SCOPED_TRACE(parallelism);
    Executor executor(parallelism);
    constexpr size_t kParts = 2000;
    std::unique_ptr<std::atomic<int>[]> calls(new std::atomic<int>[kParts]);
    for (size_t i = 0; i < kParts; ++i) calls[i] = 0;
    for (int round = 0; round < 5; ++round) {
      executor.ParallelFor(kParts, [&](size_t i) { calls[i].fetch_add(1); });
    }
    for (size_t i = 0; i < kParts; ++i) ASSERT_EQ(calls[i].load(), 5) << i;
    EXPECT_LE(executor.workers_started(), parallelism - 1);
  }
}

// Each index once, on at most as many threads as the executor and the call
// allow; with one thread allowed, in order on the calling thread.
TEST(ExecutorTest, ParallelForStaysWithinTheThreadsAllowed) {
  struct Case {
    int parallelism;
    size_t max_threads;
  };
  const Case cases[] = {{1, 8}, {4, 1}, {4, 2}, {4, 100}, {8, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.parallelism << " / " << c.max_threads);
    Executor executor(c.parallelism);
    std::mutex mu;
    std::vector<size_t> order;
    std::set<std::thread::id> threads;
    executor.ParallelFor(
        300,
        [&](size_t i) {
          std::lock_guard lock(mu);
          order.push_back(i);
          threads.insert(std::this_thread::get_id());
        },
        c.max_threads);
    const size_t allowed =
        std::min(static_cast<size_t>(c.parallelism), c.max_threads);
    EXPECT_LE(threads.size(), allowed);
    EXPECT_LE(executor.workers_started(), static_cast<int>(allowed) - 1);
    if (allowed == 1) {
      EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
      for (size_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], i);
    }
    std::sort(order.begin(), order.end());
    for (size_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], i);
    EXPECT_EQ(order.size(), 300u);
  }
}

// A call that throws ends the loop: the exception comes back to the caller,
// no index runs twice, none after it on one thread, at most those already
// taken on several (the calls past it last long enough that the rest would
// run before the loop ends otherwise), and the executor serves the next
// loop in full.
TEST(ExecutorTest, ParallelForRethrowsWhatACallThrew) {
  for (int parallelism : {1, 3, 8}) {
    SCOPED_TRACE(parallelism);
    Executor executor(parallelism);
    constexpr size_t kCalls = 500;
    std::unique_ptr<std::atomic<int>[]> calls(new std::atomic<int>[kCalls]);
    for (size_t i = 0; i < kCalls; ++i) calls[i] = 0;
    EXPECT_THROW(executor.ParallelFor(kCalls,
                                      [&](size_t i) {
                                        calls[i].fetch_add(1);
                                        if (i == 17) throw std::bad_alloc();
                                        if (i > 17) {
                                          std::this_thread::sleep_for(
                                              std::chrono::milliseconds(1));
                                        }
                                      }),
                 std::bad_alloc);
    EXPECT_EQ(calls[17].load(), 1);
    size_t ran = 0;
    for (size_t i = 0; i < kCalls; ++i) {
      ASSERT_LE(calls[i].load(), 1) << i;
      ran += calls[i].load();
    }
    if (parallelism == 1) {
      EXPECT_EQ(ran, 18u);
    } else {
      EXPECT_LT(ran, kCalls / 2);
    }

    std::atomic<size_t> after{0};
    executor.ParallelFor(kCalls, [&](size_t) { after.fetch_add(1); });
    EXPECT_EQ(after.load(), kCalls);
  }
}

// Runs `calls` calls on `executor`, each waiting until `together` calls run
// at once, which happens only when `together` threads have each taken one;
// after one wait has given up the others do not wait. Returns how many
// calls saw `together` of them running; `threads` gets the threads that
// ran calls.
int RunTogether(Executor& executor, size_t calls, int together,
                std::set<std::thread::id>* threads) {
  std::mutex mu;
  std::condition_variable all_in;
  int running = 0;
  int met = 0;
  bool gave_up = false;
  executor.ParallelFor(calls, [&](size_t) {
    std::unique_lock lock(mu);
    threads->insert(std::this_thread::get_id());
    if (++running == together) all_in.notify_all();
    const bool all = gave_up
                         ? running >= together
                         : all_in.wait_for(lock, std::chrono::seconds(10),
                                           [&] { return running >= together; });
    gave_up = gave_up || !all;
    met += all;
  });
  return met;
}

// The calling thread takes calls like the workers, and a worker that cannot
// be started costs no call: the loop runs in full on the workers that did
// start and the caller, or on the caller alone. In the first loop every call
// waits until as many calls run at once as there are such threads, which
// happens only when each of them has taken one; and as no worker can idle
// meanwhile, each of the four helpers asks for a worker of its own.
TEST(ExecutorTest, ParallelForOnTheWorkersThatStartAndTheCaller) {
  struct Case {
    const char* name;
    int failing_start;  // the start that fails, and every one after it
    int workers;        // that are started
    int starts;         // that are tried in the first loop
  };
  const Case cases[] = {{"every start succeeds", 100, 4, 4},
                        {"first start fails", 1, 0, 1},
                        {"second start fails", 2, 1, 4},
                        {"fourth start fails", 4, 3, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> starts{0};
    Executor executor(5, [&](std::function<void()> body) {
      if (++starts >= c.failing_start) {
        throw std::system_error(
            std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      return std::thread(std::move(body));
    });
    const int threads_expected = c.workers + 1;
    std::set<std::thread::id> threads;
    EXPECT_EQ(RunTogether(executor, 5, threads_expected, &threads), 5);
    EXPECT_EQ(threads.size(), static_cast<size_t>(threads_expected));
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 1u);
    EXPECT_EQ(starts.load(), c.starts);
    EXPECT_EQ(executor.workers_started(), c.workers);

    constexpr size_t kCalls = 2000;
    std::unique_ptr<std::atomic<int>[]> calls(new std::atomic<int>[kCalls]);
    for (size_t i = 0; i < kCalls; ++i) calls[i] = 0;
    for (int round = 0; round < 3; ++round) {
      executor.ParallelFor(kCalls, [&](size_t i) { calls[i].fetch_add(1); });
    }
    for (size_t i = 0; i < kCalls; ++i) ASSERT_EQ(calls[i].load(), 3) << i;
    EXPECT_EQ(executor.workers_started(), c.workers);
    if (c.workers == 0) {
      EXPECT_EQ(executor.worker_jobs(), 0u);
    }
    // A job submitted alone runs once, on a worker or its waiter, when
    // there is a worker; without one it is refused.
    int runs = 0;
    FunctionJob job([&] { ++runs; });
    EXPECT_EQ(executor.Submit(&job), c.workers > 0);
    job.Wait();
    EXPECT_EQ(runs, c.workers > 0 ? 1 : 0);
  }
}

// A loop after another finds parked workers, which it wakes, and starts the
// rest: a parked worker that has been woken for one job but has not taken
// it yet is not free for the next, so every thread allowed takes part.
TEST(ExecutorTest, ParallelForWakesParkedWorkersAndStartsTheRest) {
  Executor executor(5);
  std::atomic<int> calls{0};
  executor.ParallelFor(
      100, [&](size_t) { calls.fetch_add(1); }, 2);
  EXPECT_EQ(calls.load(), 100);
  EXPECT_EQ(executor.workers_started(), 1);
  // Time for the one worker to park, so that the next loop finds it parked.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::set<std::thread::id> threads;
  EXPECT_EQ(RunTogether(executor, 5, 5, &threads), 5);
  EXPECT_EQ(threads.size(), 5u);
  EXPECT_EQ(executor.workers_started(), 4);
}

// A job no worker has taken is run by its waiter: here the only worker is
// held by a job that ends only after the second job has run.
TEST(ExecutorTest, WaiterRunsAJobNoWorkerTook) {
  Executor executor(2);
  Progress release;
  std::atomic<bool> blocker_started{false};
  FunctionJob blocker([&] {
    blocker_started = true;
    release.WaitFor(1, nullptr);
  });
  ASSERT_TRUE(executor.Submit(&blocker));
  while (!blocker_started) std::this_thread::yield();

  std::thread::id ran_on;
  FunctionJob second([&] { ran_on = std::this_thread::get_id(); });
  ASSERT_TRUE(executor.Submit(&second));
  second.Wait();
  EXPECT_TRUE(second.done());
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  release.Publish(1);
  blocker.Wait();
  EXPECT_EQ(executor.worker_jobs(), 1u);
}

// While the only worker is held, ParallelFor does every call itself rather
// than wait for the worker; and a job can be submitted again once waited for.
TEST(ExecutorTest, ParallelForNeverWaitsForWorkNobodyBegan) {
  Executor executor(2);
  Progress release;
  std::atomic<bool> blocker_started{false};
  FunctionJob blocker([&] {
    blocker_started = true;
    release.WaitFor(1, nullptr);
  });
  ASSERT_TRUE(executor.Submit(&blocker));
  while (!blocker_started) std::this_thread::yield();

  std::set<std::thread::id> threads;
  executor.ParallelFor(
      50, [&](size_t) { threads.insert(std::this_thread::get_id()); });
  EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});

  release.Publish(1);
  blocker.Wait();
  int runs = 0;
  FunctionJob again([&] { ++runs; });
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(executor.Submit(&again));
    again.Wait();
  }
  EXPECT_EQ(runs, 3);
}

// Several threads wait for one job that no worker has begun: one of them
// runs it, once, and every wait returns after it has run.
TEST(ExecutorTest, ManyWaitersRunAQueuedJobOnce) {
  for (int round = 0; round < 50; ++round) {
    Executor executor(2);
    Progress release;
    std::atomic<bool> held{false};
    FunctionJob blocker([&] {
      held = true;
      release.WaitFor(1, nullptr);
    });
    ASSERT_TRUE(executor.Submit(&blocker));
    while (!held) std::this_thread::yield();

    std::atomic<int> runs{0};
    std::atomic<int> finished{0};
    FunctionJob shared([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      runs.fetch_add(1);
    });
    ASSERT_TRUE(executor.Submit(&shared));
    std::vector<std::thread> waiters;
    std::atomic<int> saw_unfinished{0};
    for (int w = 0; w < 4; ++w) {
      waiters.emplace_back([&] {
        shared.Wait();
        if (runs.load() != 1) saw_unfinished.fetch_add(1);
        finished.fetch_add(1);
      });
    }
    for (std::thread& t : waiters) t.join();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(saw_unfinished.load(), 0);
    EXPECT_EQ(finished.load(), 4);
    release.Publish(1);
    blocker.Wait();
  }
}

// A detached job runs on a worker with nobody waiting; with no worker it is
// refused and never runs. The executor's destructor runs what is queued.
TEST(ExecutorTest, DetachedWorkRunsOnAWorkerOrNotAtAll) {
  std::atomic<int> runs{0};
  {
    Executor single(1);
    EXPECT_FALSE(single.Detach([&] { runs.fetch_add(1); }));
  }
  EXPECT_EQ(runs.load(), 0);
  {
    Executor executor(3);
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(executor.Detach([&] { runs.fetch_add(1); }));
    }
  }
  EXPECT_EQ(runs.load(), 100);
}

// Runs `check` in a fresh process whose threads may use CPU 0 only, so that
// the process's executor and Parallel() are sized from that affinity.
void OnOneCpu(void (*check)()) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(0, &one);
        if (sched_setaffinity(0, sizeof(one), &one) != 0) _exit(3);
        check();
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// On one CPU the process's executor has no workers: parallel work runs on
// the calling thread, in order, and a wait never spins, even when told that
// the thread it waits for is running.
TEST(ExecutorTest, OneUsableCpuMeansNoWorkersAndNoSpinning) {
  OnOneCpu([] {
    if (UsableCpus() != 1) _exit(4);
    Executor& shared = Executor::Shared();
    if (shared.parallelism() != 1 || Parallel()) _exit(5);
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<size_t> order;
    shared.ParallelFor(8, [&](size_t i) {
      order.push_back(i);
      if (std::this_thread::get_id() != caller) _exit(6);
    });
    if (order != std::vector<size_t>{0, 1, 2, 3, 4, 5, 6, 7}) _exit(7);
    if (shared.workers_started() != 0 || shared.Detach([] {})) _exit(8);
    int looks = 0;
    if (SpinWhile([&] { return ++looks > 1000; }, [] { return true; },
                  std::chrono::seconds(1))) {
      _exit(9);
    }
    if (looks != 1) _exit(10);
  });
}

// The executor's size follows the affinity it is made under.
TEST(ExecutorTest, UsableCpusFollowsTheAffinity) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
  EXPECT_EQ(UsableCpus(), CPU_COUNT(&saved));
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  EXPECT_EQ(UsableCpus(), 1);
  ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
}

// A waiter whose job a worker runs long past any spin parks and is woken.
TEST(ExecutorTest, ParkedWaiterIsWoken) {
  Executor executor(2);
  std::atomic<bool> started{false};
  FunctionJob slow([&] {
    started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  });
  ASSERT_TRUE(executor.Submit(&slow));
  while (!started) std::this_thread::yield();
  slow.Wait();
  EXPECT_TRUE(slow.done());
}

// Many threads submit and wait at once; every job runs exactly once, on a
// worker or on its own waiter.
TEST(ExecutorTest, ConcurrentSubmittersEachGetTheirJobRun) {
  Executor executor(4);
  constexpr int kThreads = 6;
  constexpr int kJobs = 3000;
  std::atomic<int> runs{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int j = 0; j < kJobs; ++j) {
        int value = 0;
        FunctionJob job([&] {
          value = j + 1;
          runs.fetch_add(1);
        });
        if (!executor.Submit(&job)) {
          wrong.fetch_add(1);
          continue;
        }
        job.Wait();
        if (value != j + 1) wrong.fetch_add(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(runs.load(), kThreads * kJobs);
}

// Two threads hand a count back and forth, each parking at every wait
// (no advancer is known to run): a lost wake-up would hang the test.
TEST(ProgressTest, PingPongLosesNoWakeUp) {
  Progress ping, pong;
  constexpr size_t kRounds = 20000;
  std::thread other([&] {
    for (size_t n = 1; n <= kRounds; ++n) {
      ping.WaitFor(n, nullptr);
      pong.Publish(n);
    }
  });
  for (size_t n = 1; n <= kRounds; ++n) {
    ping.Publish(n);
    pong.WaitFor(n, nullptr);
  }
  other.join();
  EXPECT_EQ(pong.load(), kRounds);
}

// The same hand-over where each side says it is running while it works, so
// that the waits may spin on several CPUs.
TEST(ProgressTest, PingPongWithActivities) {
  Progress ping, pong;
  Activity main_side, other_side;
  constexpr size_t kRounds = 20000;
  std::thread other([&] {
    other_side.set_running(true);
    for (size_t n = 1; n <= kRounds; ++n) {
      ping.WaitFor(n, &main_side);
      pong.Publish(n);
    }
    other_side.set_running(false);
  });
  main_side.set_running(true);
  for (size_t n = 1; n <= kRounds; ++n) {
    ping.Publish(n);
    pong.WaitFor(n, &other_side);
  }
  main_side.set_running(false);
  other.join();
  EXPECT_EQ(pong.load(), kRounds);
}

// A spin looks at its condition again only while the thread it waits for
// runs: with that thread known to be parked it does not spin at all.
TEST(ProgressTest, NoSpinWhileTheAdvancerIsNotRunning) {
  int looks = 0;
  EXPECT_FALSE(SpinWhile(
      [&] {
        ++looks;
        return false;
      },
      [] { return false; }, std::chrono::milliseconds(10)));
  EXPECT_LE(looks, 2);

  looks = 0;
  EXPECT_FALSE(SpinWhile(
      [&] {
        ++looks;
        return false;
      },
      [] { return true; }, std::chrono::microseconds(0)));
  EXPECT_EQ(looks, 1);  // no budget: one look

  looks = 0;
  const bool ready =
      SpinWhile([&] { return ++looks >= 100; }, [] { return true; },
                std::chrono::milliseconds(100));
  // On several CPUs the spin goes on until the condition holds; on one it
  // does not spin.
  EXPECT_EQ(ready, Parallel());
}

}  // namespace
}  // namespace trovix::sync
