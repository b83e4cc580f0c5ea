// Process-wide registries of named components.
//
// Every pluggable component is known by a name: analyzers, tokenizers, token
// filters, token maps, char filters and date-time parsers (built through the
// per-mapping Cache of cache.h), index types and key-value stores (looked up
// directly by index creation and opening), and the highlighting components.
// Each of the eleven kinds has one registry mapping a name to a constructor.
//
// Registration is explicit: each component library exposes one idempotent
// register function (guarded by std::call_once) that calls the Register...
// functions below, and the engine's process-wide configuration calls every
// such function before anything is looked up. There are no self-registering
// static objects, so nothing depends on static-initialisation order and the
// linker cannot drop a registration.
//
// Registering a name twice in one registry is a programming error: the
// process writes the kind's message to standard error and aborts.
//
// Thread-safe: registration and lookups may come from any thread (each
// registry has its own reader/writer lock; lookups take it shared).
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "engine/errors/result.h"

namespace trovix::analysis {
struct Analyzer;
class CharFilter;
class Tokenizer;
class TokenFilter;
class TokenMap;
class DateTimeParser;
}  // namespace trovix::analysis

namespace trovix::index {
class Index;
class AnalysisQueue;
}  // namespace trovix::index

namespace trovix::index::store {
class KVStore;
class MergeOperator;
}  // namespace trovix::index::store

namespace trovix::registry {

// A component configuration: a JSON object (string-keyed map of JSON-like
// values). A null value means "absent", as when a component is built by name
// through the cache.
using Config = nlohmann::json;

class Cache;
class Highlighter;
class Fragmenter;
class FragmentFormatter;

// Constructor shapes. Analysis and highlighting constructors receive the
// cache, so a component can ask it for the components it is made of (the
// cache holds no lock while it builds). Constructors may run on any thread.
using AnalyzerConstructor =
    std::function<errors::Result<std::shared_ptr<const analysis::Analyzer>>(
        const Config& config, Cache& cache)>;
using CharFilterConstructor =
    std::function<errors::Result<std::shared_ptr<const analysis::CharFilter>>(
        const Config& config, Cache& cache)>;
using TokenizerConstructor =
    std::function<errors::Result<std::shared_ptr<const analysis::Tokenizer>>(
        const Config& config, Cache& cache)>;
using TokenMapConstructor =
    std::function<errors::Result<std::shared_ptr<const analysis::TokenMap>>(
        const Config& config, Cache& cache)>;
using TokenFilterConstructor =
    std::function<errors::Result<std::shared_ptr<const analysis::TokenFilter>>(
        const Config& config, Cache& cache)>;
using DateTimeParserConstructor = std::function<
    errors::Result<std::shared_ptr<const analysis::DateTimeParser>>(
        const Config& config, Cache& cache)>;
using HighlighterConstructor =
    std::function<errors::Result<std::shared_ptr<const Highlighter>>(
        const Config& config, Cache& cache)>;
using FragmenterConstructor =
    std::function<errors::Result<std::shared_ptr<const Fragmenter>>(
        const Config& config, Cache& cache)>;
using FragmentFormatterConstructor =
    std::function<errors::Result<std::shared_ptr<const FragmentFormatter>>(
        const Config& config, Cache& cache)>;

// A key-value store constructor: the merge operator the store applies (kept
// by the store for its lifetime) and the store configuration.
using KVStoreConstructor =
    std::function<errors::Result<std::unique_ptr<index::store::KVStore>>(
        std::shared_ptr<const index::store::MergeOperator> mergeOperator,
        const Config& config)>;

// An index type constructor: the registered name of the store to build,
// the store configuration and the engine's analysis queue (shared; it lives
// as long as the process).
using IndexTypeConstructor =
    std::function<errors::Result<std::unique_ptr<index::Index>>(
        std::string_view storeName, const Config& storeConfig,
        std::shared_ptr<index::AnalysisQueue> analysisQueue)>;

// Registration, one function per kind. On a duplicate name the process stops
// with "attempted to register duplicate <kind> named '<name>'".
void RegisterAnalyzer(std::string_view name, AnalyzerConstructor constructor);
void RegisterCharFilter(std::string_view name,
                        CharFilterConstructor constructor);
void RegisterTokenizer(std::string_view name, TokenizerConstructor constructor);
void RegisterTokenFilter(std::string_view name,
                         TokenFilterConstructor constructor);
void RegisterTokenMap(std::string_view name, TokenMapConstructor constructor);
void RegisterDateTimeParser(std::string_view name,
                            DateTimeParserConstructor constructor);
void RegisterIndexType(std::string_view name, IndexTypeConstructor constructor);
void RegisterKVStore(std::string_view name, KVStoreConstructor constructor);
void RegisterHighlighter(std::string_view name,
                         HighlighterConstructor constructor);
void RegisterFragmenter(std::string_view name,
                        FragmenterConstructor constructor);
void RegisterFragmentFormatter(std::string_view name,
                               FragmentFormatterConstructor constructor);

// Direct lookups: the constructor registered under `name`, or an empty
// std::function when there is none (the caller reports that in its own
// words).
KVStoreConstructor KVStoreConstructorByName(std::string_view name);
IndexTypeConstructor IndexTypeConstructorByName(std::string_view name);

// Lookups for the cache's build functions (cache.h); empty when absent.
AnalyzerConstructor AnalyzerConstructorByName(std::string_view name);
CharFilterConstructor CharFilterConstructorByName(std::string_view name);
TokenizerConstructor TokenizerConstructorByName(std::string_view name);
TokenFilterConstructor TokenFilterConstructorByName(std::string_view name);
TokenMapConstructor TokenMapConstructorByName(std::string_view name);
DateTimeParserConstructor DateTimeParserConstructorByName(
    std::string_view name);
HighlighterConstructor HighlighterConstructorByName(std::string_view name);
FragmenterConstructor FragmenterConstructorByName(std::string_view name);
FragmentFormatterConstructor FragmentFormatterConstructorByName(
    std::string_view name);

}  // namespace trovix::registry
