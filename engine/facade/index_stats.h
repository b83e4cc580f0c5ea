// Search statistics of the facade's indexes.
//
// Every index handle owns one IndexStat with its search counters; the
// process-wide registry indexStats() maps index names to them and is what
// the published variable "indexes" shows.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine/sync/mutex.h"

namespace trovix {

// The counters of one index. Thread-safe: the counters only grow, by atomic
// additions, and are read without a lock.
class IndexStat {
 public:
  // Reads the statistics map of the index the counters belong to; called at
  // each encoding, so what it reads must outlive this record. Empty: {}.
  using InnerStats = std::function<nlohmann::json()>;

  explicit IndexStat(InnerStats inner) : inner_(std::move(inner)) {}
  IndexStat(const IndexStat&) = delete;
  IndexStat& operator=(const IndexStat&) = delete;

  // Counts one completed search that took `took_ns` nanoseconds.
  void AddSearch(uint64_t took_ns) {
    searches_.fetch_add(1, std::memory_order_relaxed);
    searchTime_.fetch_add(took_ns, std::memory_order_relaxed);
  }

  uint64_t searches() const {
    return searches_.load(std::memory_order_relaxed);
  }
  uint64_t search_time() const {
    return searchTime_.load(std::memory_order_relaxed);
  }

  // {"index": <the inner index's statistics map>, "searches": N,
  //  "search_time": NS}.
  nlohmann::json ToJSON() const;

 private:
  std::atomic<uint64_t> searches_{0};
  std::atomic<uint64_t> searchTime_{0};
  const InnerStats inner_;  // set at construction
};

// Index name to its statistics. Thread-safe: registering and unregistering
// take the lock exclusively, encoding shares it. Holds borrowed pointers: an
// index unregisters itself before its statistics go away.
class IndexStats {
 public:
  // Registers `stat` under `name`, replacing any earlier entry of that name.
  void Register(const std::string& name, const IndexStat* stat);

  // Removes the entry of `name` when it is `stat` (a later index of the same
  // name that replaced it stays registered).
  void UnRegister(const std::string& name, const IndexStat* stat);

  // The registered statistics of `name`, or null.
  const IndexStat* Find(const std::string& name) const;

  // The JSON object mapping each name to its IndexStat::ToJSON(); "error
  // marshaling stats" when encoding fails.
  std::string String() const;

 private:
  mutable sync::SharedMutex mu_;
  std::map<std::string, const IndexStat*> indexStats_ GUARDED_BY(mu_);
};

// The process-wide registry.
IndexStats& indexStats();

}  // namespace trovix
