// Cache: the per-mapping cache of named analysis (and highlighting)
// components.
//
// Each kind has a ConcurrentCache from name to the one built instance. A
// lookup by name (`...Named`) returns the stored instance or builds it from
// the constructor registered under that name (registry.h) with no
// configuration, stores it and returns it; every later caller gets the same
// instance. A definition (`Define...`) builds an instance from a
// configuration whose "type" entry names the registered constructor and
// stores it under a new name. Items are never removed or rebuilt; a failed
// build stores nothing, so a later lookup tries again.
//
// Thread-safe. Each kind has its own reader/writer lock; lookups of present
// names take it shared; builds run with no lock held, so a constructor may
// look up other names in the same cache. When two threads build one name at
// once, the first to store wins and both receive the stored instance.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/analysis/analyzer.h"
#include "engine/analysis/datetime.h"
#include "engine/analysis/token_map.h"
#include "engine/errors/result.h"
#include "engine/errors/status.h"
#include "engine/registry/highlight.h"
#include "engine/registry/registry.h"
#include "engine/sync/mutex.h"

namespace trovix::registry {

// Error codes of the registry.
enum class RegistryError : int {
  kAlreadyDefined = 1,
};
extern const errors::ErrorDomain kRegistryErrorDomain;
inline errors::Coded ToCoded(RegistryError e) {
  return {&kRegistryErrorDomain, static_cast<int>(e)};
}

// "item already defined" (RegistryError::kAlreadyDefined). The typed Define
// operations of Cache report it in their kind's words.
errors::Status ErrAlreadyDefined();

// Builds an item of one kind: looks `type` up in the kind's registry and runs
// the constructor with `config` and `cache`.
template <class T>
using CacheBuild = std::function<errors::Result<std::shared_ptr<const T>>(
    std::string_view type, const Config& config, Cache& cache)>;

// Name to built item, for one kind. Thread-safe.
template <class T>
class ConcurrentCache {
 public:
  using Item = std::shared_ptr<const T>;

  // The item stored under `name`, building it with build(name, null config,
  // cache) when absent. A failed build is returned and nothing is stored.
  errors::Result<Item> ItemNamed(std::string_view name, Cache& cache,
                                 const CacheBuild<T>& build) {
    if (Item found = Find(name)) return found;
    errors::Result<Item> built = build(name, Config(), cache);
    if (!built.ok()) return built.status();
    sync::WriterLock lock(mutex_);
    auto [it, inserted] = data_.try_emplace(std::string(name), *built);
    return it->second;
  }

  // Builds an item with build(type, config, cache) and stores it under
  // `name`. Fails with ErrAlreadyDefined() when `name` is present before or
  // after the build (the new item is then dropped), or with the build error.
  errors::Result<Item> DefineItem(std::string_view name, std::string_view type,
                                  const Config& config, Cache& cache,
                                  const CacheBuild<T>& build) {
    if (Find(name)) return ErrAlreadyDefined();
    errors::Result<Item> built = build(type, config, cache);
    if (!built.ok()) return built.status();
    sync::WriterLock lock(mutex_);
    auto [it, inserted] = data_.try_emplace(std::string(name), *built);
    if (!inserted) return ErrAlreadyDefined();
    return it->second;
  }

  // Number of stored items.
  size_t size() const {
    sync::SharedLock lock(mutex_);
    return data_.size();
  }

 private:
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const {
      return std::hash<std::string_view>()(s);
    }
  };

  Item Find(std::string_view name) const {
    sync::SharedLock lock(mutex_);
    auto it = data_.find(name);
    return it == data_.end() ? nullptr : it->second;
  }

  mutable sync::SharedMutex mutex_;
  std::unordered_map<std::string, Item, NameHash, std::equal_to<>> data_
      GUARDED_BY(mutex_);
};

using CharFilterCache = ConcurrentCache<analysis::CharFilter>;
using TokenizerCache = ConcurrentCache<analysis::Tokenizer>;
using TokenMapCache = ConcurrentCache<analysis::TokenMap>;
using TokenFilterCache = ConcurrentCache<analysis::TokenFilter>;
using AnalyzerCache = ConcurrentCache<analysis::Analyzer>;
using DateTimeParserCache = ConcurrentCache<analysis::DateTimeParser>;
using FragmentFormatterCache = ConcurrentCache<FragmentFormatter>;
using FragmenterCache = ConcurrentCache<Fragmenter>;
using HighlighterCache = ConcurrentCache<Highlighter>;

// Build functions, one per kind. They fail with "no <kind> with name or type
// '<type>' registered" when the registry lacks `type`, and with "error
// building <kind>: <constructor's message>" when the constructor fails.
errors::Result<std::shared_ptr<const analysis::Analyzer>> AnalyzerBuild(
    std::string_view type, const Config& config, Cache& cache);
errors::Result<std::shared_ptr<const analysis::CharFilter>> CharFilterBuild(
    std::string_view type, const Config& config, Cache& cache);
errors::Result<std::shared_ptr<const analysis::Tokenizer>> TokenizerBuild(
    std::string_view type, const Config& config, Cache& cache);
errors::Result<std::shared_ptr<const analysis::TokenMap>> TokenMapBuild(
    std::string_view type, const Config& config, Cache& cache);
errors::Result<std::shared_ptr<const analysis::TokenFilter>> TokenFilterBuild(
    std::string_view type, const Config& config, Cache& cache);
errors::Result<std::shared_ptr<const analysis::DateTimeParser>>
DateTimeParserBuild(std::string_view type, const Config& config, Cache& cache);
errors::Result<std::shared_ptr<const Highlighter>> HighlighterBuild(
    std::string_view type, const Config& config, Cache& cache);
errors::Result<std::shared_ptr<const Fragmenter>> FragmenterBuild(
    std::string_view type, const Config& config, Cache& cache);
errors::Result<std::shared_ptr<const FragmentFormatter>> FragmentFormatterBuild(
    std::string_view type, const Config& config, Cache& cache);

// The per-mapping cache. Lives as long as its mapping; starts empty and only
// grows. Thread-safe; not copyable or movable (hand out pointers or
// references).
//
// `...Named(name)`: the instance for `name`, built on first use.
// `Define...(name, config)`: builds from config["type"] and stores under
// `name`. Before building it fails with "'type' property is not defined"
// when config has no "type" entry, or "'type' property must be a string, not
// <JSON type name>" (for tokenizers both are reported as "cannot resolve
// '<name>' tokenizer type: <cause>"); with "<kind> named '<name>' already
// defined" when the name is taken; build errors pass unchanged.
class Cache {
 public:
  Cache() = default;
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  errors::Result<std::shared_ptr<const analysis::CharFilter>> CharFilterNamed(
      std::string_view name);
  errors::Result<std::shared_ptr<const analysis::Tokenizer>> TokenizerNamed(
      std::string_view name);
  errors::Result<std::shared_ptr<const analysis::TokenMap>> TokenMapNamed(
      std::string_view name);
  errors::Result<std::shared_ptr<const analysis::TokenFilter>> TokenFilterNamed(
      std::string_view name);
  errors::Result<std::shared_ptr<const analysis::Analyzer>> AnalyzerNamed(
      std::string_view name);
  errors::Result<std::shared_ptr<const analysis::DateTimeParser>>
  DateTimeParserNamed(std::string_view name);
  errors::Result<std::shared_ptr<const FragmentFormatter>>
  FragmentFormatterNamed(std::string_view name);
  errors::Result<std::shared_ptr<const Fragmenter>> FragmenterNamed(
      std::string_view name);
  errors::Result<std::shared_ptr<const Highlighter>> HighlighterNamed(
      std::string_view name);

  errors::Result<std::shared_ptr<const analysis::CharFilter>> DefineCharFilter(
      std::string_view name, const Config& config);
  errors::Result<std::shared_ptr<const analysis::Tokenizer>> DefineTokenizer(
      std::string_view name, const Config& config);
  errors::Result<std::shared_ptr<const analysis::TokenMap>> DefineTokenMap(
      std::string_view name, const Config& config);
  errors::Result<std::shared_ptr<const analysis::TokenFilter>>
  DefineTokenFilter(std::string_view name, const Config& config);
  errors::Result<std::shared_ptr<const analysis::Analyzer>> DefineAnalyzer(
      std::string_view name, const Config& config);
  errors::Result<std::shared_ptr<const analysis::DateTimeParser>>
  DefineDateTimeParser(std::string_view name, const Config& config);
  errors::Result<std::shared_ptr<const FragmentFormatter>>
  DefineFragmentFormatter(std::string_view name, const Config& config);
  errors::Result<std::shared_ptr<const Fragmenter>> DefineFragmenter(
      std::string_view name, const Config& config);
  errors::Result<std::shared_ptr<const Highlighter>> DefineHighlighter(
      std::string_view name, const Config& config);

 private:
  CharFilterCache char_filters_;
  TokenizerCache tokenizers_;
  TokenMapCache token_maps_;
  TokenFilterCache token_filters_;
  AnalyzerCache analyzers_;
  DateTimeParserCache date_time_parsers_;
  FragmentFormatterCache fragment_formatters_;
  FragmenterCache fragmenters_;
  HighlighterCache highlighters_;
};

// A new, empty cache.
std::unique_ptr<Cache> NewCache();

}  // namespace trovix::registry
