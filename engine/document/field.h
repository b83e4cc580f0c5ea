// The field contract: one named value of a document, able to analyse itself
// into term statistics.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "engine/analysis/freq.h"
#include "engine/document/indexing_options.h"

namespace trovix::document {

// What analysing a field yields: the number of tokens (the field length) and
// the per-term statistics.
struct AnalyzedField {
  int64_t length = 0;
  analysis::TokenFrequencies frequencies;
};

// A field of a document. Concrete kinds: TextField, DateTimeField,
// CompositeField. A field belongs to the one thread that maps and analyses
// its document. Views returned by the accessors live as long as the field.
class Field {
 public:
  virtual ~Field() = default;
  Field(const Field&) = delete;
  Field& operator=(const Field&) = delete;

  // Analyses the field. May rewrite the field's own value bytes when the
  // field is not stored (see TextField).
  virtual AnalyzedField Analyze() = 0;

  // Positions of the value inside enclosing lists, outermost first; empty
  // for a value not inside a list.
  virtual std::span<const uint64_t> ArrayPositions() const = 0;

  // The field's path name; "" for a value at the document's root.
  virtual std::string_view Name() const = 0;

  // Amount of plain text the field stands for, for statistics.
  virtual uint64_t NumPlainTextBytes() const = 0;

  virtual IndexingOptions Options() const = 0;

  // Estimated memory footprint: record size plus name, positions and value.
  virtual int64_t Size() const = 0;

  // The field's stored form.
  virtual std::string_view Value() const = 0;

 protected:
  Field() = default;
};

}  // namespace trovix::document
