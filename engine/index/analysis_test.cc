#include "engine/index/analysis.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <vector>

#include "engine/index/index.h"
#include "engine/sync/progress.h"

namespace trovix::index {
namespace {

// An index whose analysis reports the document's address as its id and
// which thread analysed it.
class FakeIndex final : public Index {
 public:
  std::unique_ptr<AnalysisResult> Analyze(document::Document& d) override {
    auto rv = std::make_unique<AnalysisResult>();
    rv->DocID = std::to_string(reinterpret_cast<uintptr_t>(&d));
    {
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
      last_thread = std::this_thread::get_id();
    }
    calls.fetch_add(1);
    return rv;
  }
  errors::Result<store::KVStore*> Advanced() override { return nullptr; }
  errors::Status Close() override { return {}; }
  errors::Status Delete(std::string_view) override { return {}; }
  errors::Status DeleteInternal(std::string_view) override { return {}; }
  errors::Status Open() override { return {}; }
  errors::Result<std::unique_ptr<IndexReader>> Reader() override {
    return errors::New("no reader");
  }
  errors::Status SetInternal(std::string_view, std::string_view) override {
    return {};
  }
  nlohmann::json Stats() const override;
  StatsMapValues StatsMap() const override { return {}; }
  errors::Status Update(document::Document&) override { return {}; }

  std::mutex mu;
  std::set<std::thread::id> threads;
  std::thread::id last_thread;
  std::atomic<int> calls{0};
};

nlohmann::json FakeIndex::Stats() const { return nlohmann::json::object(); }

// Stands in for a document: the queue only passes its address along.
document::Document* FakeDoc(int n) {
  return reinterpret_cast<document::Document*>(static_cast<uintptr_t>(n + 1) *
                                               16);
}

std::string ExpectedID(int n) {
  return std::to_string(reinterpret_cast<uintptr_t>(FakeDoc(n)));
}

TEST(AnalysisQueueTest, EverySubmitterGetsItsOwnResult) {
  FakeIndex index;
  AnalysisQueue queue(4);
  EXPECT_EQ(queue.workers(), 4);
  constexpr int kSubmitters = 8;
  constexpr int kPerSubmitter = 500;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> submitters;
  for (int s = 0; s < kSubmitters; ++s) {
    submitters.emplace_back([&, s] {
      for (int i = 0; i < kPerSubmitter; ++i) {
        int n = s * kPerSubmitter + i;
        AnalysisWork work = NewAnalysisWork(&index, FakeDoc(n));
        queue.Queue(&work);
        std::unique_ptr<AnalysisResult> result = work.WaitResult();
        if (result == nullptr || result->DocID != ExpectedID(n)) {
          mismatches.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : submitters) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(index.calls.load(), kSubmitters * kPerSubmitter);
  // The work ran on the workers and on submitters whose work no worker had
  // begun.
  EXPECT_LE(index.threads.size(), size_t{4 + kSubmitters});
  EXPECT_GE(index.threads.size(), 1u);
  queue.Close();
  queue.Close();  // idempotent
}

TEST(AnalysisQueueTest, WorkAfterCloseStillGetsAnalysed) {
  FakeIndex index;
  AnalysisQueue queue(2);
  queue.Close();
  AnalysisWork work = NewAnalysisWork(&index, FakeDoc(7));
  queue.Queue(&work);
  auto result = work.WaitResult();
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->DocID, ExpectedID(7));
  EXPECT_TRUE(index.threads.count(std::this_thread::get_id()));
}

// A spent result handed over with a work is freed before the work's own
// result comes back, on the thread that analyses it: a worker or the
// submitter while the queue runs, the submitter once it is closed.
TEST(AnalysisQueueTest, SpentResultsAreFreedByWhoeverAnalyses) {
  struct Recorder final : RowStorage {
    explicit Recorder(std::atomic<std::thread::id>* where) : where(where) {}
    ~Recorder() override { where->store(std::this_thread::get_id()); }
    std::atomic<std::thread::id>* where;
  };
  for (bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "closed queue" : "open queue");
    FakeIndex index;
    AnalysisQueue queue(2);
    if (closed) queue.Close();
    for (int round = 0; round < 20; ++round) {
      std::atomic<std::thread::id> freed_on{};
      AnalysisWork work = NewAnalysisWork(&index, FakeDoc(3));
      work.spent = std::make_unique<AnalysisResult>();
      work.spent->storage.push_back(std::make_unique<Recorder>(&freed_on));
      queue.Queue(&work);
      auto result = work.WaitResult();
      ASSERT_NE(result, nullptr);
      EXPECT_EQ(result->DocID, ExpectedID(3));
      EXPECT_EQ(work.spent, nullptr);
      ASSERT_NE(freed_on.load(), std::thread::id());
      std::lock_guard lock(index.mu);
      EXPECT_EQ(freed_on.load(), index.last_thread);
      if (closed) {
        EXPECT_EQ(freed_on.load(), std::this_thread::get_id());
      }
    }
  }
}

// A submitter never waits for a worker that is busy with something else:
// with the only worker held, the analysis runs on the submitter. On an
// executor without workers (one CPU) every analysis does.
TEST(AnalysisQueueTest, WorkNoWorkerBeganRunsOnItsSubmitter) {
  FakeIndex index;
  sync::Executor one_worker(2);
  AnalysisQueue queue(&one_worker);
  sync::Progress release;
  std::atomic<bool> held{false};
  sync::FunctionJob blocker([&] {
    held = true;
    release.WaitFor(1, nullptr);
  });
  ASSERT_TRUE(one_worker.Submit(&blocker));
  while (!held) std::this_thread::yield();
  AnalysisWork work = NewAnalysisWork(&index, FakeDoc(5));
  queue.Queue(&work);
  EXPECT_EQ(work.WaitResult()->DocID, ExpectedID(5));
  EXPECT_EQ(index.threads,
            std::set<std::thread::id>{std::this_thread::get_id()});
  release.Publish(1);
  blocker.Wait();

  sync::Executor no_workers(1);
  AnalysisQueue inline_queue(&no_workers);
  EXPECT_EQ(inline_queue.workers(), 0);
  for (int n = 0; n < 10; ++n) {
    AnalysisWork w = NewAnalysisWork(&index, FakeDoc(n));
    inline_queue.Queue(&w);
    EXPECT_TRUE(w.result != nullptr);  // analysed before Queue returned
    EXPECT_EQ(w.WaitResult()->DocID, ExpectedID(n));
  }
  EXPECT_EQ(index.threads.size(), 1u);
}

TEST(AnalysisQueueTest, ParkedWaitersAreWoken) {
  // A worker parked long past any spin still takes new work: the submitter
  // only looks whether it is done, so a worker must have run it.
  FakeIndex index;
  AnalysisQueue queue(1);
  for (int n = 0; n < 2; ++n) {
    AnalysisWork work = NewAnalysisWork(&index, FakeDoc(n));
    queue.Queue(&work);
    while (!work.done())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(work.WaitResult()->DocID, ExpectedID(n));
    std::this_thread::sleep_for(
        std::chrono::milliseconds(20));  // the worker parks
  }
  EXPECT_EQ(index.threads.count(std::this_thread::get_id()), 0u);
}

}  // namespace
}  // namespace trovix::index
