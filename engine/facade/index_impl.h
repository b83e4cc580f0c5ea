// indexImpl: the facade's index handle, and newIndexUsing, the general
// creation routine behind NewMemOnly.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/facade/index.h"
#include "engine/facade/index_meta.h"
#include "engine/facade/index_stats.h"
#include "engine/sync/mutex.h"

namespace trovix {

// Thread-safe; see Index. `mutex` is taken shared by IndexDocument and
// Search for their whole run, exclusively by creation and Close.
class indexImpl final : public Index {
 public:
  ~indexImpl() override;

  errors::Status IndexDocument(std::string_view id,
                               const nlohmann::json& data) override;
  errors::Status IndexTexts(size_t count, const TextSource& source,
                            const TextOutcome& outcome) override;
  errors::Result<SearchResult> Search(const SearchRequest& req) override;
  errors::Result<SearchResult> SearchInContext(
      const context::ContextPtr& ctx, const SearchRequest& req) override;
  errors::Result<uint64_t> DocCount() const override;
  errors::Result<index::Index*> Advanced() const override;
  std::shared_ptr<const mapping::IndexMappingImpl> Mapping() const override {
    return m;
  }
  const std::string& Name() const override { return name; }
  const IndexStat& Stats() const override { return stats; }
  nlohmann::json StatsMap() const override;
  errors::Status Close() override;

  const indexMeta& Meta() const { return meta; }

 private:
  friend errors::Result<std::unique_ptr<Index>> newIndexUsing(
      std::string path,
      std::shared_ptr<const mapping::IndexMappingImpl> mapping,
      std::string indexType, std::string kvstore, nlohmann::json kvconfig);

  indexImpl(std::string path,
            std::shared_ptr<const mapping::IndexMappingImpl> m, indexMeta meta);

  // Set at construction.
  const std::string path;
  const std::string name;
  const indexMeta meta;
  const std::shared_ptr<const mapping::IndexMappingImpl> m;
  IndexStat stats;  // its counters are atomic

  // Set once during creation, before the handle is shared.
  std::unique_ptr<index::Index> i;

  mutable sync::SharedMutex mutex;
  bool open GUARDED_BY(mutex) = false;
};

// Creates an index at `path` (empty for an in-memory index) over `mapping`,
// with the index type and store registered under `indexType` and `kvstore`
// and the store settings `kvconfig` (null means none). Fails with the
// mapping's validation error, "trovix not configured for file based
// indexing" for an empty store name, ErrorUnknownIndexType or
// ErrorUnknownStorageType for unregistered names, or the first error of the
// inner index; a failed creation registers nothing. Indexes kept on disk are
// not supported: a non-empty path fails.
errors::Result<std::unique_ptr<Index>> newIndexUsing(
    std::string path, std::shared_ptr<const mapping::IndexMappingImpl> mapping,
    std::string indexType, std::string kvstore, nlohmann::json kvconfig);

}  // namespace trovix
