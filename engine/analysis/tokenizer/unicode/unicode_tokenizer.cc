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
// The token list grows in chunks of doubling capacity (1, 2, 4, ..., 128,
// then 256 each) that are joined once at the end, so a long text never
// re-copies one growing list. The first chunks, 255 entries in all, lie back
// to back in one block on the stack: a short text (a quote, a query) then
// costs no allocation for its list but the final one.
constexpr size_t kMaxChunkCapacity = 256;
constexpr size_t kHeadCapacity = 255;  // 1 + 2 + 4 + ... + 128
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

  Token* head[kHeadCapacity];
  std::vector<TokenStream::List> tail;  // chunks of 256 after the head
  size_t count = 0;                     // tokens so far
  size_t chunk_capacity = 1;            // of the current chunk
  size_t chunk_fill = 0;                // tokens in the current chunk

  std::span<Token> pool;
  size_t pool_next = 0;
  int64_t position = 1;

  // Segments of class none (spaces, punctuation) take no token and no
  // position; NextWord skips them.
  Segment segment;
  while (segmenter.NextWord(&segment)) {
    const size_t start =
        static_cast<size_t>(segment.text.data() - input.data());
    const size_t end = start + segment.text.size();
    if (pool_next == pool.size()) {
      // The running average segment length over the tokens so far. (Over
      // the current chunk alone it would grow with the offset and shrink
      // the pools towards one record per token at the end of long texts.)
      const size_t average = std::max<size_t>(1, end / (count + 1));
      const size_t estimate =
          std::clamp<size_t>((input.size() - end) / average, 1, kMaxPoolSize);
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

    if (chunk_fill == chunk_capacity) {
      chunk_capacity = std::min(chunk_capacity * 2, kMaxChunkCapacity);
      chunk_fill = 0;
      if (count >= kHeadCapacity) {
        if (tail.empty()) tail.reserve(kFinishedChunksCapacity);
        tail.emplace_back().reserve(chunk_capacity);
      }
    }
    if (count < kHeadCapacity) {
      head[count] = &token;
    } else {
      tail.back().push_back(&token);
    }
    ++chunk_fill;
    ++count;
    ++position;
  }

  TokenStream::List all;
  all.reserve(count);
  all.insert(all.end(), head, head + std::min(count, kHeadCapacity));
  for (const TokenStream::List& chunk : tail) {
    all.insert(all.end(), chunk.begin(), chunk.end());
  }
  stream.SetTokens(std::move(all));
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
