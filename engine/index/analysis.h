// Analysis of documents into index rows, on the engine's executor.
//
// An index hands each document to an AnalysisQueue, which runs the index's
// Analyze on a worker of its executor (engine/sync/executor.h) and hands the
// AnalysisResult (the complete list of rows the document should have) back
// to the submitter, who then writes it. Queue returns at once; WaitResult
// waits for the result, or, when no worker has begun the analysis, does it
// on the submitter's thread. So a submitter never waits for a worker to wake
// up or to finish other work, and with one CPU (an executor without
// workers) every analysis runs on its submitter: nothing the submitter waits
// for competes with it for the CPU.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/errors/result.h"
#include "engine/sync/executor.h"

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

// One document to analyse, with the slot its result comes back in.
// Created and owned by the submitter, which must keep it alive until
// WaitResult returns.
struct AnalysisWork final : sync::Job {
  AnalysisWork() = default;
  AnalysisWork(Index* index, document::Document* doc) : i(index), d(doc) {}

  Index* i = nullptr;
  document::Document* d = nullptr;

  // Returns the result once the document is analysed: at once when a
  // worker has done it, after it when one is doing it, and after
  // analysing it here when none has begun.
  std::unique_ptr<AnalysisResult> WaitResult();
  // The same; the spin is the executor's to choose (a wait spins only
  // while the worker runs on another CPU).
  std::unique_ptr<AnalysisResult> WaitResultSpinning(
      std::chrono::microseconds) {
    return WaitResult();
  }

  // A result the submitter is done with, freed by whoever analyses this
  // work, before it analyses. The rows of a result are hundreds of small
  // blocks from the heap of the thread that made them; freeing them there
  // (usually on the same worker) rather than on the submitter's side keeps
  // the submitter from contending for the workers' heaps.
  std::unique_ptr<AnalysisResult> spent;

  // Set by whoever analyses.
  std::unique_ptr<AnalysisResult> result;

 private:
  friend class AnalysisQueue;
  // Frees `spent`, then analyses.
  void Run() noexcept override;
};

// Requires: `i` and `d` outlive the work.
AnalysisWork NewAnalysisWork(Index* i, document::Document* d);

// Hands documents to an executor's workers for analysis. Thread-safe. Work
// queued after Close is analysed on the submitter's thread.
class AnalysisQueue {
 public:
  // Analyses on `executor`'s workers. Requires: `executor` outlives the
  // queue.
  explicit AnalysisQueue(sync::Executor* executor);
  // Analyses on `workers` workers of an executor of the queue's own, for
  // tests and benchmarks that want a given number.
  explicit AnalysisQueue(int workers);
  // Requires: no work queued here is still waited for.
  ~AnalysisQueue();
  AnalysisQueue(const AnalysisQueue&) = delete;
  AnalysisQueue& operator=(const AnalysisQueue&) = delete;

  // Starts analysing `work` on a worker, or analyses it here when there is
  // no worker (one CPU) or the queue is closed; returns without waiting for
  // a worker. Requires: `work` stays alive until its result is taken, and
  // is not queued again before that.
  void Queue(AnalysisWork* work);
  // From now on work is analysed on its submitter's thread. Idempotent.
  void Close();

  int workers() const { return executor_->parallelism() - 1; }
  // The executor the queue hands work to.
  sync::Executor& executor() const { return *executor_; }

 private:
  // Set at construction.
  const std::unique_ptr<sync::Executor> own_;  // null over a shared executor
  sync::Executor* const executor_;
  std::atomic<bool> closed_{false};
};

// A queue over the process's executor (sync::Executor::Shared).
std::unique_ptr<AnalysisQueue> NewAnalysisQueue();
// A queue over an executor of its own with `workers` workers.
std::unique_ptr<AnalysisQueue> NewAnalysisQueue(int workers);

}  // namespace trovix::index
