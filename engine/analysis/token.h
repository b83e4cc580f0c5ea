// Tokens and token streams: the unit of analysed text.
//
// A tokenizer cuts input bytes into `Token` records; filters rewrite, drop or
// add tokens; the inverted index turns the final stream into term statistics
// (freq.h). A `Token`'s `Term` is a mutable view: it usually points into the
// buffer being analysed (tokenizers do not copy), and filters may rewrite those
// bytes in place. A caller that still needs the original bytes analyses a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace trovix::analysis {

// Class of a token. Carried through analysis, never stored in the index.
enum class TokenType : int {
  AlphaNumeric = 0,
  Ideographic = 1,
  Numeric = 2,
  DateTime = 3,
  Shingle = 4,
  Single = 5,
  Double = 6,
  Boolean = 7,
};

// One analysed token. A plain record; whoever holds the stream may change it.
struct Token {
  // Byte offset, in the analysed input, of the token's first byte.
  int64_t Start = 0;
  // Byte offset just past the token's last byte (not necessarily
  // Start + Term.size() once filters have rewritten the term).
  int64_t End = 0;
  // The token's bytes. Borrowed: it views either the analysed input buffer or
  // storage owned by the TokenStream the token belongs to, and lives as long
  // as the shorter of the two.
  std::span<char> Term;
  // Ordinal among the tokens the tokenizer emitted, counting from 1.
  int64_t Position = 0;
  TokenType Type = TokenType::AlphaNumeric;
  // Marks a token that stemming filters leave unchanged.
  bool KeyWord = false;

  // The term as text (same bytes as `Term`).
  std::string_view text() const { return {Term.data(), Term.size()}; }

  // "Start: %d  End: %d  Position: %d  Token: %s  Type: %d", for diagnostics.
  std::string String() const;
};

// The JSON form of a token: keys "start", "end", "term", "position", "type"
// (its number) and "keyword". The term is written as a JSON string; bytes that
// are not valid UTF-8 are replaced by U+FFFD when the JSON is dumped with
// DumpJson below.
void to_json(nlohmann::json& j, const Token& token);

// An ordered list of references to tokens, together with the storage those
// tokens (and any term bytes filters had to allocate) live in.
//
// Tokens are shared by reference: a filter changes them in place and hands
// the same records on; it may shorten the list in place. Storage handed out by
// NewTokens, Add and NewBytes keeps its address until the stream is destroyed,
// also across moves of the stream. Move-only.
//
// Thread-compatible: one thread at a time (the thread analysing a document).
class TokenStream {
 public:
  using List = std::vector<Token*>;

  TokenStream();
  ~TokenStream();
  TokenStream(TokenStream&&) noexcept;
  TokenStream& operator=(TokenStream&&) noexcept;
  TokenStream(const TokenStream&) = delete;
  TokenStream& operator=(const TokenStream&) = delete;

  // The list of tokens, in stream order. Filters may edit it freely as long
  // as every pointer in it refers to a token that outlives the stream (one
  // from this stream's storage, or adopted with AdoptStorage).
  List& tokens() { return tokens_; }
  const List& tokens() const { return tokens_; }
  void SetTokens(List tokens) { tokens_ = std::move(tokens); }

  size_t size() const { return tokens_.size(); }
  bool empty() const { return tokens_.empty(); }
  Token& operator[](size_t i) const { return *tokens_[i]; }
  List::const_iterator begin() const { return tokens_.begin(); }
  List::const_iterator end() const { return tokens_.end(); }

  // A block of `n` default tokens owned by the stream (not added to the
  // list): the pool a tokenizer fills. One allocation per call.
  std::span<Token> NewTokens(size_t n);

  // Copies `token` into storage owned by the stream, appends a reference to
  // it to the list and returns it. Records are carved from growing blocks,
  // so appending many tokens allocates only now and then.
  Token* Add(const Token& token);

  // `n` bytes (uninitialised) owned by the stream, for terms a filter cannot
  // rewrite in place. One allocation per call.
  std::span<char> NewBytes(size_t n);
  // NewBytes(bytes.size()) filled with `bytes`.
  std::span<char> CopyBytes(std::string_view bytes);

  // Moves all storage of `other` (not its list) into this stream, so tokens
  // and bytes of `other` stay valid as long as this stream lives.
  void AdoptStorage(TokenStream&& other);

  // The stream as a JSON array of tokens (see to_json above).
  std::string DumpJson() const;

 private:
  List tokens_;
  // The first token block is held apart so that a short stream, which needs
  // one block only, does not also allocate the list of blocks.
  std::unique_ptr<Token[]> first_token_block_;
  std::vector<std::unique_ptr<Token[]>> token_blocks_;
  std::vector<std::unique_ptr<char[]>> byte_blocks_;
  // The block Add carves records from: [add_next_, add_end_).
  Token* add_next_ = nullptr;
  Token* add_end_ = nullptr;
  size_t add_block_size_ = 0;
};

}  // namespace trovix::analysis
