#include "engine/analysis/tokenizer/unicode/unicode_tokenizer.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include "engine/unicode/properties.h"
#include "engine/unicode/word_segmenter.h"

namespace trovix::analysis::tokenizer::unicode {
namespace {

using ::trovix::unicode::Segment;
using ::trovix::unicode::SegmentClass;
using ::trovix::unicode::WordSegmenter;

// Token records are taken from pools sized by the running estimate of the
// tokens still to come, at most this many per allocation.
constexpr size_t kMaxPoolSize = 1000;
// The token list grows in chunks of doubling capacity, capped here, that are
// joined once at the end: a long text never re-copies one growing list.
constexpr size_t kMaxChunkCapacity = 256;
constexpr size_t kFinishedChunksCapacity = 10;

TokenType TypeOf(SegmentClass c) {
  switch (c) {
    case SegmentClass::kNumber:
      return TokenType::Numeric;
    case SegmentClass::kKana:
    case SegmentClass::kIdeographic:
      return TokenType::Ideographic;
    default:
      return TokenType::AlphaNumeric;
  }
}

}  // namespace

TokenStream UnicodeTokenizer::Tokenize(std::span<char> input) const {
  TokenStream stream;
  WordSegmenter segmenter(std::string_view(input.data(), input.size()));

  TokenStream::List current;
  size_t current_capacity = 1;
  current.reserve(current_capacity);
  std::vector<TokenStream::List> finished;
  std::span<Token> pool;
  size_t pool_next = 0;
  int64_t position = 1;
  size_t start = 0;

  Segment segment;
  while (segmenter.Next(&segment)) {
    const size_t end = start + segment.text.size();
    if (segment.segment_class != SegmentClass::kNone) {
      if (pool_next == pool.size()) {
        const size_t average = std::max<size_t>(1, end / (current.size() + 1));
        const size_t estimate = std::clamp<size_t>(
            (input.size() - end) / average, 1, kMaxPoolSize);
        pool = stream.NewTokens(estimate);
        pool_next = 0;
      }
      Token& token = pool[pool_next++];
      token.Term = input.subspan(start, end - start);
      token.Start = static_cast<int64_t>(start);
      token.End = static_cast<int64_t>(end);
      token.Position = position;
      token.Type = TypeOf(segment.segment_class);
      token.KeyWord = false;

      if (current.size() == current_capacity) {
        if (finished.empty()) finished.reserve(kFinishedChunksCapacity);
        finished.push_back(std::move(current));
        current_capacity = std::min(current_capacity * 2, kMaxChunkCapacity);
        current = TokenStream::List();
        current.reserve(current_capacity);
      }
      current.push_back(&token);
      ++position;
    }
    start = end;
  }

  if (finished.empty()) {
    stream.SetTokens(std::move(current));
  } else {
    size_t total = current.size();
    for (const TokenStream::List& chunk : finished) total += chunk.size();
    TokenStream::List all;
    all.reserve(total);
    for (const TokenStream::List& chunk : finished) {
      all.insert(all.end(), chunk.begin(), chunk.end());
    }
    all.insert(all.end(), current.begin(), current.end());
    stream.SetTokens(std::move(all));
  }
  return stream;
}

errors::Result<std::shared_ptr<const Tokenizer>> UnicodeTokenizerConstructor(
    const registry::Config& /*config*/, registry::Cache& /*cache*/) {
  static const std::shared_ptr<const Tokenizer> instance = [] {
    // Build the character tables now, not in the first Tokenize call.
    ::trovix::unicode::InitCharTables();
    return std::make_shared<const UnicodeTokenizer>();
  }();
  return instance;
}

void RegisterUnicodeTokenizer() {
  static std::once_flag once;
  std::call_once(once, [] {
    registry::RegisterTokenizer(kName, UnicodeTokenizerConstructor);
  });
}

}  // namespace trovix::analysis::tokenizer::unicode
