/*
 * Gathers the terms of other fields into one combined set of statistics. Compose filters each
 * source field through Includes, then adds to a running length and a running frequency map.
 * Analyze moves both out and resets them, so each call returns what was composed since the one
 * before.
 */
#include "engine/document/composite_field.h"

#include <utility>

namespace trovix::document {

CompositeField::CompositeField(std::string name, bool defaultInclude,
                               std::span<const std::string> include,
                               std::span<const std::string> exclude,
                               IndexingOptions options)
    : name_(std::move(name)),
      includedFields_(include.begin(), include.end()),
      excludedFields_(exclude.begin(), exclude.end()),
      defaultInclude_(defaultInclude),
      options_(options) {}

bool CompositeField::Includes(std::string_view field) const {
  // The sets hold std::string keys; a lookup needs one.
  std::string key(field);
  // Exclusion is tested first, so a name in both sets is left out even when defaultInclude_ is
  // true.
  if (excludedFields_.contains(key)) return false;
  return defaultInclude_ || includedFields_.contains(key);
}

void CompositeField::Compose(std::string_view field, int64_t length,
                             analysis::TokenFrequencies& frequencies) {
  if (!Includes(field)) return;
  totalLength_ += length;
  compositeFrequencies_.MergeAll(field, frequencies);
}

AnalyzedField CompositeField::Analyze() {
  AnalyzedField out;
  out.length = totalLength_;
  out.frequencies = std::move(compositeFrequencies_);
  totalLength_ = 0;
  // A moved-from object has no guaranteed content, so a fresh one is assigned; otherwise a later
  // Compose could merge into leftovers.
  compositeFrequencies_ = analysis::TokenFrequencies();
  return out;
}

int64_t CompositeField::Size() const {
  // An estimate: sizeof covers the set objects themselves, and the loops add each name's string
  // object and characters, but not the hash nodes or buckets.
  size_t n = sizeof(CompositeField) + name_.size();
  for (const std::string& f : includedFields_) n += f.size() + sizeof(f);
  for (const std::string& f : excludedFields_) n += f.size() + sizeof(f);
  n += compositeFrequencies_.Size();
  return static_cast<int64_t>(n);
}

std::unique_ptr<CompositeField> NewCompositeFieldWithIndexingOptions(
    std::string name, bool defaultInclude, std::span<const std::string> include,
    std::span<const std::string> exclude, IndexingOptions options) {
  return std::make_unique<CompositeField>(std::move(name), defaultInclude,
                                          include, exclude, options);
}

}  // namespace trovix::document
