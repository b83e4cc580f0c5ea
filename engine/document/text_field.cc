/*
 * Turns a field's text into a token stream, through the analyzer or as one token, and that stream
 * into term statistics. The stream may point into the field's own bytes, so it is used up before
 * Analyze returns.
 */
#include "engine/document/text_field.h"

#include <utility>

namespace trovix::document {

// The byte count is taken from value_ after the move, which works because value_ is declared
// before numPlainTextBytes_ in the class.
TextField::TextField(std::string name, std::vector<uint64_t> arrayPositions,
                     IndexingOptions options,
                     std::shared_ptr<const analysis::Analyzer> analyzer,
                     std::string value)
    : name_(std::move(name)),
      arrayPositions_(std::move(arrayPositions)),
      options_(options),
      analyzer_(std::move(analyzer)),
      value_(std::move(value)),
      numPlainTextBytes_(value_.size()) {}

AnalyzedField TextField::Analyze() {
  analysis::TokenStream tokens;
  if (analyzer_ != nullptr) {
    if (options_.IsStored()) {
      tokens = analyzer_->AnalyzeCopy(value_);
    } else {
      tokens =
          analyzer_->Analyze(std::span<char>(value_.data(), value_.size()));
    }
  } else {
    analysis::Token whole;
    whole.Start = 0;
    whole.End = static_cast<int64_t>(value_.size());
    whole.Term = std::span<char>(value_.data(), value_.size());
    whole.Position = 1;
    whole.Type = analysis::TokenType::AlphaNumeric;
    tokens.Add(whole);
  }
  // Counts tokens, not distinct terms. Without an analyzer even an empty value gives length 1, as
  // its one token spans bytes 0 to 0.
  AnalyzedField out;
  out.length = static_cast<int64_t>(tokens.size());
  // The frequencies copy their terms, so they outlive `tokens`.
  out.frequencies = analysis::TokenFrequency(tokens, arrayPositions_,
                                             options_.IncludeTermVectors());
  return out;
}

int64_t TextField::Size() const {
  return static_cast<int64_t>(sizeof(TextField) + name_.size() +
                              arrayPositions_.size() * sizeof(uint64_t) +
                              value_.size());
}

}  // namespace trovix::document
