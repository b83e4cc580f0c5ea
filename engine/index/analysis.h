// Analysis of documents into index rows, on a shared pool of workers.
//
// An index hands each document to the process-wide AnalysisQueue, whose
// workers call the index's Analyze and hand the AnalysisResult (the complete
// list of rows the document should have) back to the submitter, who then
// writes it. The queue has no buffer: Queue returns once a worker has taken
// the work, and the submitter then waits for its own result on the work's
// result slot, so results never mix.
//
// Hand-overs spin briefly before parking the thread, so that a submitter
// whose result is ready within a few microseconds, and a worker that gets its
// next work soon after the last, pay no kernel wake-up. For the same reason a
// parked worker is woken only when the spinning and busy workers cannot take
// every pending work, or when a work has waited longer than the spin budget.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/errors/result.h"

namespace trovix::document {
class Document;
}  // namespace trovix::document

namespace trovix::index {

class Index;

// A row of an index: a key and a value, both encoded on demand.
// Requires of callers of KeyTo / ValueTo: the buffer has at least KeySize /
// ValueSize bytes. Both return the number of bytes written, at most the size
// reported.
class IndexRow {
 public:
  virtual ~IndexRow() = default;

  // Fresh key bytes.
  virtual std::string Key() const = 0;
  // Exact size of the key, or an upper bound of it.
  virtual size_t KeySize() const = 0;
  virtual errors::Result<size_t> KeyTo(uint8_t* buf) const = 0;
  virtual std::string Value() const = 0;
  virtual size_t ValueSize() const = 0;
  virtual errors::Result<size_t> ValueTo(uint8_t* buf) const = 0;
};

// Storage that keeps rows alive for as long as the result that borrows them.
class RowStorage {
 public:
  virtual ~RowStorage() = default;
};

// The rows one document should have in the index.
struct AnalysisResult {
  std::string DocID;
  // In the order they were produced; the rows are owned by `storage`.
  std::vector<IndexRow*> Rows;
  // Field lengths, left empty by the "upside_down" index.
  std::vector<int> Length;
  // Owns the rows of `Rows` (blocks of rows or single rows).
  std::vector<std::unique_ptr<RowStorage>> storage;
  // What the index that produced the rows has already encoded of them for
  // its own writer, or null. It describes `Rows` as Analyze returned them:
  // whoever changes the rows afterwards resets it.
  std::unique_ptr<RowStorage> prepared;

  // Estimated memory: own size plus one machine integer per entry of Length.
  size_t Size() const;
};

// A one-shot hand-over slot: one side Sets, the other Waits. The waiter spins
// for a short while before parking, and the setter only enters the kernel
// when the waiter is parked. Thread-safe for one setter and one waiter.
class HandOff {
 public:
  void Set();
  // Returns once Set was called.
  void Wait();
  // Returns once Set was called, like Wait, but spins without ever yielding
  // the CPU for at most `budget` and then parks: for a waiter whose result
  // is usually ready at once or within microseconds, and that should not
  // pay a system call (a yield) per wait.
  void SpinThenPark(std::chrono::microseconds budget);
  // Spins for at most `budget`; true when Set was called meanwhile.
  bool SpinFor(std::chrono::microseconds budget);
  bool IsSet() const { return state_.load(std::memory_order_acquire) == kSet; }

 private:
  // Parks until Set; the setter wakes the parked waiter.
  void Park();

  static constexpr uint32_t kEmpty = 0;
  static constexpr uint32_t kParked = 1;
  static constexpr uint32_t kSet = 2;
  std::atomic<uint32_t> state_{kEmpty};
};

// One document to analyse, with the slot its result comes back in.
// Created and owned by the submitter, which must keep it alive until
// WaitResult returns.
struct AnalysisWork {
  AnalysisWork() = default;
  AnalysisWork(Index* index, document::Document* doc) : i(index), d(doc) {}
  AnalysisWork(const AnalysisWork&) = delete;
  AnalysisWork& operator=(const AnalysisWork&) = delete;

  Index* i = nullptr;
  document::Document* d = nullptr;

  // Blocks until the worker has handed the result back and returns it.
  std::unique_ptr<AnalysisResult> WaitResult();
  // The same, waiting with HandOff::SpinThenPark(spin).
  std::unique_ptr<AnalysisResult> WaitResultSpinning(
      std::chrono::microseconds spin);

  // A result the submitter is done with, freed by the worker that takes
  // this work before it analyses. The rows of a result are hundreds of small
  // blocks from the heap of the worker that made them; freeing them on a
  // worker (usually that same one) rather than on the submitter's side keeps
  // the submitter from contending for the workers' heaps.
  std::unique_ptr<AnalysisResult> spent;

  // Set by the queue.
  HandOff taken;
  HandOff done;
  std::unique_ptr<AnalysisResult> result;
};

// Requires: `i` and `d` outlive the work.
AnalysisWork NewAnalysisWork(Index* i, document::Document* d);

// A pool of analysis workers shared by every index of the process.
// Thread-safe. The workers run until Close (or destruction), which stops and
// joins them; work queued after Close is analysed on the submitter's thread,
// so an Update never hangs.
class AnalysisQueue {
 public:
  explicit AnalysisQueue(int workers);
  ~AnalysisQueue();
  AnalysisQueue(const AnalysisQueue&) = delete;
  AnalysisQueue& operator=(const AnalysisQueue&) = delete;

  // Hands `work` to a free worker, returning once one has taken it.
  // Requires: `work` stays alive until its result is taken.
  void Queue(AnalysisWork* work);
  // Stops the workers and waits for them. Idempotent.
  void Close();

  int workers() const { return static_cast<int>(threads_.size()); }

 private:
  void AnalysisWorker();
  AnalysisWork* TakeWork();
  // Whether more work is pending than spinning and busy workers will take.
  // Requires: mu_ held.
  bool NeedsWakeUp() const;

  std::vector<std::thread> threads_;  // set at construction

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<AnalysisWork*> pending_;  // guarded by mu_
  int sleepers_ = 0;                   // guarded by mu_
  bool closed_ = false;                // guarded by mu_
  // Number of items in pending_, read without the lock by spinning workers;
  // a hint only, the pop itself happens under mu_.
  std::atomic<int> pending_count_{0};
  std::atomic<bool> done_{false};
  // Workers currently spinning for work (they need no wake-up).
  std::atomic<int> spinning_{0};
  // Workers between taking a work and handing its result back; each looks
  // for pending work before it parks, so it needs no wake-up either.
  std::atomic<int> busy_{0};
};

// NewAnalysisQueue: a queue with `workers` threads, started at once.
std::unique_ptr<AnalysisQueue> NewAnalysisQueue(int workers);

}  // namespace trovix::index
