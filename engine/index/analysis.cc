/*
 * Runs the analysis of a document either on an executor worker or on the submitting thread. Queue
 * picks the route, Run fills the work's result, and WaitResult hands that over.
 */
#include "engine/index/analysis.h"

#include <algorithm>

#include "engine/index/index.h"

namespace trovix::index {

size_t AnalysisResult::Size() const {
  return sizeof(AnalysisResult) + sizeof(int) * Length.size();
}

void AnalysisWork::Run() noexcept {
  spent.reset();
  result = i->Analyze(*d);
}

std::unique_ptr<AnalysisResult> AnalysisWork::WaitResult() {
  Wait();
  // Moving empties the slot, so the result can be taken once per analysis.
  return std::move(result);
}

AnalysisWork NewAnalysisWork(Index* i, document::Document* d) {
  return AnalysisWork(i, d);
}

AnalysisQueue::AnalysisQueue(sync::Executor* executor) : executor_(executor) {}

// The executor's parallelism counts the submitter too: 4 workers need an Executor of 5. Negative
// counts become 0 workers.
AnalysisQueue::AnalysisQueue(int workers)
    : own_(std::make_unique<sync::Executor>(std::max(0, workers) + 1)),
      executor_(own_.get()) {}

AnalysisQueue::~AnalysisQueue() = default;

std::unique_ptr<AnalysisQueue> NewAnalysisQueue() {
  return std::make_unique<AnalysisQueue>(&sync::Executor::Shared());
}

std::unique_ptr<AnalysisQueue> NewAnalysisQueue(int workers) {
  return std::make_unique<AnalysisQueue>(workers);
}

void AnalysisQueue::Queue(AnalysisWork* work) {
  if (closed_.load(std::memory_order_acquire) || !executor_->Submit(work)) {
    work->Run();
  }
}

void AnalysisQueue::Close() { closed_.store(true, std::memory_order_release); }

}  // namespace trovix::index
