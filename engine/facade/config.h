// The engine's process-wide state: the configuration record `Config` with
// its defaults and the shared analysis queue, the published variables
// "trovix", the facade's logger and the internal key of stored mappings.
//
// All of it is built by static initialisation before main runs (building
// Config first calls every component's register function, so the
// registries are complete before anything looks a name up). The analysis
// queue runs on the process's executor, whose workers start on first need.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "engine/sync/mutex.h"

namespace trovix::registry {
class Cache;
}
namespace trovix::index {
class AnalysisQueue;
}

namespace trovix {

// The engine's defaults. Built once; its fields are meant to be set, if at
// all, before the first index is created or searched, and only read after.
struct configuration {
  // Named components of the facade itself (the highlighter is looked up
  // here).
  std::shared_ptr<registry::Cache> Cache;
  std::string DefaultHighlighter;
  // Store of indexes kept on disk.
  std::string DefaultKVStore;
  // Store of in-memory indexes.
  std::string DefaultMemKVStore;
  std::string DefaultIndexType;
  // Searches slower than this are logged; 0 turns the log off.
  std::chrono::nanoseconds SlowSearchLogThreshold{0};
  // Served by 4 worker threads; shared by every index of the process.
  std::shared_ptr<index::AnalysisQueue> analysisQueue;
};

// The one process-wide configuration.
configuration& Config();

// The internal key under which every index stores its mapping's JSON form.
inline constexpr std::string_view mappingInternalKey = "_mapping";

// A line logger with a prefix and local date-and-time line headers. A logger
// without a sink discards everything (and formats nothing). Thread-safe.
class Logger {
 public:
  // `sink` may be null; otherwise it must outlive the logger.
  Logger(std::string prefix, std::ostream* sink)
      : prefix_(std::move(prefix)), sink_(sink) {}

  bool discards() const { return sink_ == nullptr; }

  template <class... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) {
    if (sink_ == nullptr) return;
    Write(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  void Write(std::string_view text);

  const std::string prefix_;
  std::ostream* const sink_;
  sync::Mutex mu_;  // serialises writes to sink_
};

// The facade's logger: prefix "trovix", output discarded.
Logger& logger();

// A process-wide map of published variables, each shown as JSON text.
// Thread-safe.
class PublishedMap {
 public:
  // A variable whose text is produced on demand.
  void SetFunc(const std::string& name, std::function<std::string()> text);
  // An integer variable; AddInt creates it at 0 when absent.
  void AddInt(const std::string& name, int64_t delta);

  // The variable's text, or empty when there is none of that name.
  std::string Get(const std::string& name) const;
  // The whole map as a JSON object.
  std::string String() const;

 private:
  mutable sync::Mutex mu_;
  std::map<std::string, int64_t> ints_ GUARDED_BY(mu_);
  std::map<std::string, std::function<std::string()>> funcs_ GUARDED_BY(mu_);
};

// The published variables "trovix": "bootDuration" (nanoseconds taken to
// build Config) and "indexes" (the index statistics registry). Nothing in
// this system serves them.
PublishedMap& Published();

}  // namespace trovix
