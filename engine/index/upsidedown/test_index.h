// Test fixtures of the "upside_down" index: quote documents analysed by the
// standard analyzer, an index over a fresh in-memory store, and a view of a
// store's rows.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/analysis/analyzer/standard/standard.h"
#include "engine/document/document.h"
#include "engine/index/store/layered/layered_store.h"
#include "engine/index/upsidedown/upside_down.h"
#include "engine/registry/cache.h"
#include "engine/registry/registry.h"

namespace trovix::index::upsidedown::testing {

inline void RegisterComponents() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The analyzer registers the tokenizer, filters and token maps it is
    // built from; the full list of built-ins belongs to the facade.
    analysis::analyzer::standard::RegisterAnalysisComponents();
    store::layered::RegisterLayeredStore();
    RegisterUpsideDown();
  });
}

inline std::shared_ptr<const analysis::Analyzer> StandardAnalyzer() {
  RegisterComponents();
  static registry::Cache* cache = registry::NewCache().release();
  auto analyzer = cache->AnalyzerNamed("standard");
  EXPECT_TRUE(analyzer.ok()) << analyzer.status().message();
  return analyzer.ok() ? *analyzer : nullptr;
}

inline constexpr document::IndexingOptions kTextOptions =
    document::IndexField | document::StoreField | document::IncludeTermVectors;
inline constexpr document::IndexingOptions kAllOptions =
    document::IndexField | document::IncludeTermVectors;

// A document as the quote mapping makes it: one text field named "" and the
// composite field "_all" over every field.
inline std::unique_ptr<document::Document> QuoteDocument(
    std::string id, std::vector<std::string> texts,
    document::IndexingOptions options = kTextOptions) {
  auto doc = document::NewDocument(std::move(id));
  for (size_t i = 0; i < texts.size(); ++i) {
    std::vector<uint64_t> positions;
    if (texts.size() > 1) positions.push_back(i);
    doc->AddField(std::make_unique<document::TextField>(
        "", positions, options, StandardAnalyzer(), texts[i]));
  }
  std::vector<std::string> exclude = {"_id"};
  doc->AddField(document::NewCompositeFieldWithIndexingOptions(
      "_all", true, {}, exclude, kAllOptions));
  return doc;
}

inline std::unique_ptr<document::Document> QuoteDocument(std::string id,
                                                         std::string text) {
  return QuoteDocument(std::move(id),
                       std::vector<std::string>{std::move(text)});
}

inline store::KVStoreConfig MemConfig() {
  return store::KVStoreConfig{{"path", ""}};
}

// An opened index over a fresh in-memory store, with its own analysis
// queue unless one is given.
inline std::unique_ptr<UpsideDownVosk> OpenIndex(
    std::shared_ptr<AnalysisQueue> queue = nullptr) {
  RegisterComponents();
  if (queue == nullptr) queue = NewAnalysisQueue(4);
  auto idx = std::make_unique<UpsideDownVosk>(
      std::string(store::layered::kName), MemConfig(), queue);
  errors::Status st = idx->Open();
  EXPECT_TRUE(st.ok()) << st.message();
  return idx;
}

// Every row of the store, key to value, as spaced hex.
inline std::map<std::string, std::string> DumpRows(store::KVStore* kv) {
  std::map<std::string, std::string> rows;
  auto reader = kv->Reader();
  EXPECT_TRUE(reader.ok());
  if (!reader.ok()) return rows;
  auto it = (*reader)->RangeIterator(std::string_view(""), std::nullopt);
  for (; it->Valid(); it->Next()) {
    rows[std::string(it->Key())] = std::string(it->Value());
  }
  EXPECT_TRUE(it->Close().ok());
  EXPECT_TRUE((*reader)->Close().ok());
  return rows;
}

// Only the rows whose key starts with `prefix`.
inline std::map<std::string, std::string> RowsWithPrefix(
    store::KVStore* kv, std::string_view prefix) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : DumpRows(kv)) {
    if (std::string_view(k).starts_with(prefix)) out[k] = v;
  }
  return out;
}

// The dictionary key of `term` in `field`.
inline std::string DictKey(uint16_t field, std::string_view term) {
  return NewDictionaryRow(term, field, 0).Key();
}

inline std::string PostingKey(uint16_t field, std::string_view term,
                              std::string_view doc) {
  return NewTermFrequencyRow(term, field, doc, 0, 0).Key();
}

// The dictionary count stored for `term` in `field`, or -1 when absent.
inline int64_t DictCount(store::KVStore* kv, uint16_t field,
                         std::string_view term) {
  auto rows = DumpRows(kv);
  auto it = rows.find(DictKey(field, term));
  if (it == rows.end()) return -1;
  auto count = dictionaryRowParseV(it->second);
  EXPECT_TRUE(count.ok());
  return count.ok() ? static_cast<int64_t>(*count) : -2;
}

// A store handed to the index through the registry, so that a test can
// prepare its rows before the index opens it.
class SharedStore final : public store::KVStore {
 public:
  explicit SharedStore(std::shared_ptr<store::KVStore> s) : s_(std::move(s)) {}
  errors::Status Close() override { return s_->Close(); }
  errors::Result<std::unique_ptr<store::KVReader>> Reader() override {
    return s_->Reader();
  }
  errors::Result<std::unique_ptr<store::KVWriter>> Writer() override {
    return s_->Writer();
  }

 private:
  std::shared_ptr<store::KVStore> s_;
};

// Registers `name` as a store constructor that returns `s`.
inline void RegisterSharedStore(std::string_view name,
                                std::shared_ptr<store::KVStore> s) {
  registry::RegisterKVStore(
      name,
      [s](auto /*merge_operator*/, const registry::Config&)
          -> errors::Result<std::unique_ptr<store::KVStore>> {
        return std::unique_ptr<store::KVStore>(
            std::make_unique<SharedStore>(s));
      });
}

// Sets the given rows (key, value) in `s` in one batch.
inline void WriteRows(
    store::KVStore* s,
    const std::vector<std::pair<std::string, std::string>>& rows) {
  auto writer = s->Writer();
  ASSERT_TRUE(writer.ok());
  auto batch = (*writer)->NewBatch();
  for (const auto& [k, v] : rows) batch->Set(k, v);
  ASSERT_TRUE((*writer)->ExecuteBatch(batch.get()).ok());
  ASSERT_TRUE(batch->Close().ok());
  ASSERT_TRUE((*writer)->Close().ok());
}

}  // namespace trovix::index::upsidedown::testing
