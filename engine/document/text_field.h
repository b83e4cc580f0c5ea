// A text field: UTF-8 text analysed by an analyzer into words.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/analysis/analyzer.h"
#include "engine/document/field.h"

namespace trovix::document {

// One thread at a time (the thread mapping and analysing its document). The
// analyzer is shared and immutable.
class TextField final : public Field {
 public:
  // `analyzer` may be null: the whole value is then one term.
  // numPlainTextBytes is the byte length of `value`.
  TextField(std::string name, std::vector<uint64_t> arrayPositions,
            IndexingOptions options,
            std::shared_ptr<const analysis::Analyzer> analyzer,
            std::string value);

  // With an analyzer: a stored field analyses a copy of its value, so that
  // filters rewriting terms in place cannot change what is stored; a field
  // that is not stored analyses its value itself, whose bytes may change.
  // Without one: a single AlphaNumeric token holding the whole value at
  // position 1. Term locations are kept when the options include
  // IncludeTermVectors.
  AnalyzedField Analyze() override;

  std::span<const uint64_t> ArrayPositions() const override {
    return arrayPositions_;
  }
  std::string_view Name() const override { return name_; }
  uint64_t NumPlainTextBytes() const override { return numPlainTextBytes_; }
  IndexingOptions Options() const override { return options_; }
  int64_t Size() const override;
  std::string_view Value() const override { return value_; }

  // The analyzer, or null.
  const std::shared_ptr<const analysis::Analyzer>& Analyzer() const {
    return analyzer_;
  }

 private:
  std::string name_;
  std::vector<uint64_t> arrayPositions_;
  IndexingOptions options_;
  std::shared_ptr<const analysis::Analyzer> analyzer_;
  std::string value_;
  uint64_t numPlainTextBytes_;
};

}  // namespace trovix::document
