#include "engine/index/analysis.h"

#include <chrono>

#include "engine/index/index.h"
#include "engine/sync/progress.h"

namespace trovix::index {
namespace {

using sync::CpuRelax;

// How long a waiting side spins before it parks. Analysing a short quote
// takes a few microseconds, and a submitter's write phase about as long, so
// a budget of some tens of microseconds catches most hand-overs without a
// wake-up while bounding the CPU burnt when nothing comes. The spin checks
// the clock only every kSpinsPerClockCheck pauses.
constexpr auto kSpinBudget = std::chrono::microseconds(50);
// An idle worker waits for the submitter's next document, which comes after
// the submitter has written the previous one; that write takes longer than
// an analysis, hence the longer budget. Only one idle worker spins: a single
// submitter then finds the same worker, with its caches warm, for every
// document, no core is burnt by further spinners, and concurrent submitters
// wake parked workers as they need them.
constexpr auto kWorkerSpinBudget = std::chrono::microseconds(200);
constexpr int kMaxSpinners = 1;
constexpr int kSpinsPerClockCheck = 64;

// Spins until `ready()` or the budget is spent; true when ready.
template <class Ready>
bool SpinUntil(Ready ready, std::chrono::microseconds budget = kSpinBudget) {
  auto deadline = std::chrono::steady_clock::now() + budget;
  while (true) {
    for (int i = 0; i < kSpinsPerClockCheck; ++i) {
      if (ready()) return true;
      CpuRelax();
    }
    if (std::chrono::steady_clock::now() >= deadline) return ready();
    // Let another thread of this core run, which matters on machines with
    // fewer cores than workers.
    std::this_thread::yield();
  }
}

}  // namespace

size_t AnalysisResult::Size() const {
  return sizeof(AnalysisResult) + sizeof(int) * Length.size();
}

void HandOff::Set() {
  if (state_.exchange(kSet, std::memory_order_acq_rel) == kParked) {
    state_.notify_one();
  }
}

void HandOff::Wait() {
  if (SpinUntil([this] { return IsSet(); })) return;
  Park();
}

void HandOff::SpinThenPark(std::chrono::microseconds budget) {
  if (IsSet()) return;
  auto deadline = std::chrono::steady_clock::now() + budget;
  while (true) {
    for (int i = 0; i < kSpinsPerClockCheck; ++i) {
      if (IsSet()) return;
      CpuRelax();
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  Park();
}

void HandOff::Park() {
  uint32_t expected = kEmpty;
  if (!state_.compare_exchange_strong(expected, kParked,
                                      std::memory_order_acq_rel)) {
    return;  // set meanwhile
  }
  while (state_.load(std::memory_order_acquire) != kSet) {
    state_.wait(kParked, std::memory_order_acquire);
  }
}

bool HandOff::SpinFor(std::chrono::microseconds budget) {
  return SpinUntil([this] { return IsSet(); }, budget);
}

std::unique_ptr<AnalysisResult> AnalysisWork::WaitResult() {
  done.Wait();
  return std::move(result);
}

std::unique_ptr<AnalysisResult> AnalysisWork::WaitResultSpinning(
    std::chrono::microseconds spin) {
  done.SpinThenPark(spin);
  return std::move(result);
}

AnalysisWork NewAnalysisWork(Index* i, document::Document* d) {
  return AnalysisWork(i, d);
}

AnalysisQueue::AnalysisQueue(int workers) {
  threads_.reserve(workers > 0 ? workers : 0);
  for (int n = 0; n < workers; ++n) {
    threads_.emplace_back([this] { AnalysisWorker(); });
  }
}

AnalysisQueue::~AnalysisQueue() { Close(); }

std::unique_ptr<AnalysisQueue> NewAnalysisQueue(int workers) {
  return std::make_unique<AnalysisQueue>(workers);
}

void AnalysisQueue::Queue(AnalysisWork* work) {
  {
    std::unique_lock lock(mu_);
    if (!closed_ && !threads_.empty()) {
      pending_.push_back(work);
      pending_count_.fetch_add(1, std::memory_order_release);
      // Spinning and busy workers will see the work; wake a parked one only
      // when there is more work pending than they can take. A single
      // submitter thus keeps finding the same worker, caches warm, instead
      // of paying a wake-up for every other document.
      bool woken = sleepers_ > 0 && NeedsWakeUp();
      if (woken) cv_.notify_one();
      lock.unlock();
      if (!woken && !work->taken.SpinFor(kSpinBudget)) {
        // The busy workers are slow to come back (a long document): a
        // parked worker takes the work instead.
        std::lock_guard relock(mu_);
        if (sleepers_ > 0 && !work->taken.IsSet()) cv_.notify_one();
      }
      work->taken.Wait();
      return;
    }
  }
  // No worker will ever take it: analyse here rather than hang.
  work->taken.Set();
  work->spent.reset();
  work->result = work->i->Analyze(*work->d);
  work->done.Set();
}

void AnalysisQueue::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    done_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  // Work queued before Close but not taken is analysed here.
  std::deque<AnalysisWork*> left;
  {
    std::lock_guard lock(mu_);
    left.swap(pending_);
  }
  for (AnalysisWork* work : left) {
    work->taken.Set();
    work->spent.reset();
    work->result = work->i->Analyze(*work->d);
    work->done.Set();
  }
}

AnalysisWork* AnalysisQueue::TakeWork() {
  while (true) {
    // Spin for new work, unless enough workers spin already: more spinners
    // would only burn cores while one of them takes the next work anyway.
    bool spin =
        spinning_.fetch_add(1, std::memory_order_acq_rel) < kMaxSpinners;
    bool seen = spin && SpinUntil(
                            [this] {
                              return pending_count_.load(
                                         std::memory_order_acquire) > 0 ||
                                     done_.load(std::memory_order_acquire);
                            },
                            kWorkerSpinBudget);
    std::unique_lock lock(mu_);
    spinning_.fetch_sub(1, std::memory_order_acq_rel);
    if (pending_.empty() && !closed_) {
      // Another worker was faster: spin again rather than park, since more
      // work is likely to follow.
      if (seen) continue;
      ++sleepers_;
      cv_.wait(lock, [this] { return !pending_.empty() || closed_; });
      --sleepers_;
    }
    if (closed_) return nullptr;
    AnalysisWork* work = pending_.front();
    pending_.pop_front();
    pending_count_.fetch_sub(1, std::memory_order_relaxed);
    busy_.fetch_add(1, std::memory_order_acq_rel);
    // Queue woke nobody while workers were spinning or busy; if more work
    // waits than they can take, pass the wake-up on.
    if (sleepers_ > 0 && NeedsWakeUp()) cv_.notify_one();
    return work;
  }
}

void AnalysisQueue::AnalysisWorker() {
  while (AnalysisWork* work = TakeWork()) {
    work->taken.Set();
    work->spent.reset();
    // The submitter is waiting on `done` and takes the result at once, so
    // the worker need not wait for it to be taken.
    work->result = work->i->Analyze(*work->d);
    busy_.fetch_sub(1, std::memory_order_acq_rel);
    work->done.Set();
  }
}

bool AnalysisQueue::NeedsWakeUp() const {
  return static_cast<int>(pending_.size()) >
         spinning_.load(std::memory_order_acquire) +
             busy_.load(std::memory_order_acquire);
}

}  // namespace trovix::index
