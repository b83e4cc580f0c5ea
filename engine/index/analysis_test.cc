#include "engine/index/analysis.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <vector>

#include "engine/index/index.h"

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
  // The work ran on the workers, none on a submitter.
  EXPECT_LE(index.threads.size(), 4u);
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
// result comes back: by a worker while the queue runs, on the submitter's
// thread once it is closed.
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
    EXPECT_EQ(freed_on.load() == std::this_thread::get_id(), closed);
  }
}

TEST(AnalysisQueueTest, ParkedWaitersAreWoken) {
  // A hand-over whose other side comes long after the spin budget must
  // still complete (the waiter parks and is woken).
  HandOff h;
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    h.Set();
  });
  h.Wait();
  EXPECT_TRUE(h.IsSet());
  setter.join();

  FakeIndex index;
  AnalysisQueue queue(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // worker parks
  AnalysisWork work = NewAnalysisWork(&index, FakeDoc(1));
  queue.Queue(&work);
  EXPECT_EQ(work.WaitResult()->DocID, ExpectedID(1));
}

}  // namespace
}  // namespace trovix::index
