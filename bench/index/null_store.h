// What the index benchmarks share: the "standard" analyzer with the
// components it needs registered, and a store that discards every write and
// reads as empty, so that a benchmark can measure the index's own work on an
// update without the store's cost.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/analysis/analyzer.h"
#include "engine/analysis/analyzer/standard/standard.h"
#include "engine/document/composite_field.h"
#include "engine/document/document.h"
#include "engine/document/text_field.h"
#include "engine/index/store/kvstore.h"
#include "engine/index/store/layered/layered_store.h"
#include "engine/registry/cache.h"

namespace trovix::index::bench {

// The shared "standard" analyzer, built once.
inline std::shared_ptr<const analysis::Analyzer> Standard() {
  static std::shared_ptr<const analysis::Analyzer> analyzer = [] {
    // Registers the tokenizer, filters and token maps it is built from.
    analysis::analyzer::standard::RegisterAnalysisComponents();
    store::layered::RegisterLayeredStore();
    static registry::Cache* cache = registry::NewCache().release();
    return *cache->AnalyzerNamed("standard");
  }();
  return analyzer;
}

// The document the default mapping makes of a quote: the text as field ""
// (indexed, stored, with term vectors) and the composite field _all.
inline std::unique_ptr<document::Document> QuoteDoc(std::string id,
                                                    std::string text) {
  auto doc = document::NewDocument(std::move(id));
  doc->AddField(std::make_unique<document::TextField>(
      "", std::vector<uint64_t>{},
      document::IndexField | document::StoreField |
          document::IncludeTermVectors,
      Standard(), std::move(text)));
  std::vector<std::string> exclude = {"_id"};
  doc->AddField(document::NewCompositeFieldWithIndexingOptions(
      "_all", true, {}, exclude,
      document::IndexField | document::IncludeTermVectors));
  return doc;
}

class NullBatch final : public store::KVBatch {
 public:
  void Set(std::string_view k, std::string_view v) override {
    benchmark::DoNotOptimize(k.data());
    benchmark::DoNotOptimize(v.data());
  }
  void Delete(std::string_view k) override {
    benchmark::DoNotOptimize(k.data());
  }
  void Merge(std::string_view k, std::string_view o) override {
    benchmark::DoNotOptimize(k.data());
    benchmark::DoNotOptimize(o.data());
  }
  void Reset() override {}
  errors::Status Close() override { return {}; }
};
class NullWriter final : public store::KVWriter {
 public:
  errors::Status Close() override { return {}; }
  std::unique_ptr<store::KVBatch> NewBatch() override {
    return std::make_unique<NullBatch>();
  }
  errors::Result<store::KVBatchEx> NewBatchEx(
      const store::KVBatchOptions& o) override {
    return store::KVBatchEx{std::vector<char>(o.TotalBytes),
                            std::make_unique<NullBatch>()};
  }
  errors::Status ExecuteBatch(store::KVBatch*) override { return {}; }
};
class NullReader final : public store::KVReader {
 public:
  errors::Status Close() override { return {}; }
  errors::Result<store::Value> Get(std::string_view) const override {
    return store::Value();
  }
  errors::Result<std::vector<store::Value>> MultiGet(
      std::span<const std::string_view> keys) const override {
    return std::vector<store::Value>(keys.size());
  }
  // Nothing is kept, so every iterator is at its end.
  std::unique_ptr<store::KVIterator> PrefixIterator(
      std::string_view) const override {
    return std::make_unique<EmptyIterator>();
  }
  std::unique_ptr<store::KVIterator> RangeIterator(
      std::optional<std::string_view>,
      std::optional<std::string_view>) const override {
    return std::make_unique<EmptyIterator>();
  }

 private:
  class EmptyIterator final : public store::KVIterator {
   public:
    errors::Status Close() override { return errors::Status(); }
    store::KVEntry Current() const override { return {}; }
    std::string_view Key() const override { return {}; }
    std::string_view Value() const override { return {}; }
    bool Valid() const override { return false; }
    void Next() override {}
    void Seek(std::string_view) override {}
  };
};
class NullStore final : public store::KVStore {
 public:
  errors::Status Close() override { return {}; }
  errors::Result<std::unique_ptr<store::KVReader>> Reader() override {
    return std::unique_ptr<store::KVReader>(std::make_unique<NullReader>());
  }
  errors::Result<std::unique_ptr<store::KVWriter>> Writer() override {
    return std::unique_ptr<store::KVWriter>(std::make_unique<NullWriter>());
  }
};

}  // namespace trovix::index::bench
