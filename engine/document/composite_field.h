// A composite field: collects the terms of other fields of the same document
// (the "_all" field is one).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/document/field.h"

namespace trovix::document {

// One thread at a time. Accumulates through Compose, which the index's
// analysis calls once per regular field after analysing it; Analyze then
// hands over what was composed.
class CompositeField final : public Field {
 public:
  CompositeField(std::string name, bool defaultInclude,
                 std::span<const std::string> include,
                 std::span<const std::string> exclude, IndexingOptions options);

  // Whether the field named `field` is collected: never when it is in the
  // excluded set; otherwise when defaultInclude is set or it is in the
  // included set.
  bool Includes(std::string_view field) const;

  // When `field` is included: adds `length` to the total length and merges
  // `frequencies` in with MergeAll, tagging every merged location (shared
  // with `frequencies`) with `field`. Otherwise does nothing.
  void Compose(std::string_view field, int64_t length,
               analysis::TokenFrequencies& frequencies);

  // Hands over (total length, composed frequencies) and starts over empty;
  // computes nothing itself.
  AnalyzedField Analyze() override;

  // Empty.
  std::span<const uint64_t> ArrayPositions() const override { return {}; }
  std::string_view Name() const override { return name_; }
  // 0.
  uint64_t NumPlainTextBytes() const override { return 0; }
  IndexingOptions Options() const override { return options_; }
  int64_t Size() const override;
  // Empty.
  std::string_view Value() const override { return {}; }

  bool defaultInclude() const { return defaultInclude_; }
  int64_t totalLength() const { return totalLength_; }
  // What was composed so far; valid until the next Compose or Analyze.
  const analysis::TokenFrequencies& compositeFrequencies() const {
    return compositeFrequencies_;
  }

 private:
  std::string name_;
  std::unordered_set<std::string> includedFields_;
  std::unordered_set<std::string> excludedFields_;
  bool defaultInclude_;
  IndexingOptions options_;
  int64_t totalLength_ = 0;
  analysis::TokenFrequencies compositeFrequencies_;
};

// A composite field over the given name lists.
std::unique_ptr<CompositeField> NewCompositeFieldWithIndexingOptions(
    std::string name, bool defaultInclude, std::span<const std::string> include,
    std::span<const std::string> exclude, IndexingOptions options);

}  // namespace trovix::document
