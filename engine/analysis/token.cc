/*
 * Implements the token stream: an ordered list of pointers to token records, together with the
 * blocks that own those records and any term bytes made for them. Blocks are never resized, so
 * records and bytes keep their addresses while the list grows or the stream is moved. Listing and
 * owning are separate: Add does both, while NewTokens, NewBytes and AdoptStorage deal only with
 * storage.
 */
#include "engine/analysis/token.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

namespace trovix::analysis {

namespace {
// Add() carves records from blocks that double from kFirstAddBlock up to
// kMaxAddBlock: few allocations for short streams, bounded waste for long.
constexpr size_t kFirstAddBlock = 8;
constexpr size_t kMaxAddBlock = 1024;
}  // namespace

std::string Token::String() const {
  return fmt::format("Start: {}  End: {}  Position: {}  Token: {}  Type: {}",
                     Start, End, Position, text(), static_cast<int>(Type));
}

void to_json(nlohmann::json& j, const Token& token) {
  j = nlohmann::json{{"start", token.Start},
                     {"end", token.End},
                     {"term", std::string(token.text())},
                     {"position", token.Position},
                     {"type", static_cast<int>(token.Type)},
                     {"keyword", token.KeyWord}};
}

TokenStream::TokenStream() = default;
TokenStream::~TokenStream() = default;
// The moves leave the source empty and unable to carve records from the
// block that now belongs to the destination.
TokenStream::TokenStream(TokenStream&& other) noexcept
    : tokens_(std::move(other.tokens_)),
      first_token_block_(std::move(other.first_token_block_)),
      token_blocks_(std::move(other.token_blocks_)),
      byte_blocks_(std::move(other.byte_blocks_)),
      add_next_(std::exchange(other.add_next_, nullptr)),
      add_end_(std::exchange(other.add_end_, nullptr)),
      add_block_size_(std::exchange(other.add_block_size_, 0)) {
  other.tokens_.clear();
  other.token_blocks_.clear();
  other.byte_blocks_.clear();
}

TokenStream& TokenStream::operator=(TokenStream&& other) noexcept {
  // Without this check, a self-move would null the carving pointers and clear the stream's own
  // lists.
  if (this != &other) {
    tokens_ = std::move(other.tokens_);
    first_token_block_ = std::move(other.first_token_block_);
    token_blocks_ = std::move(other.token_blocks_);
    byte_blocks_ = std::move(other.byte_blocks_);
    add_next_ = std::exchange(other.add_next_, nullptr);
    add_end_ = std::exchange(other.add_end_, nullptr);
    add_block_size_ = std::exchange(other.add_block_size_, 0);
    other.tokens_.clear();
    other.token_blocks_.clear();
    other.byte_blocks_.clear();
  }
  return *this;
}

std::span<Token> TokenStream::NewTokens(size_t n) {
  if (n == 0) return {};
  auto block = std::make_unique<Token[]>(n);
  Token* first = block.get();
  // The first block has its own member, so a stream with a single block needs no allocation for
  // the vector.
  if (first_token_block_ == nullptr) {
    first_token_block_ = std::move(block);
  } else {
    token_blocks_.push_back(std::move(block));
  }
  return {first, n};
}

Token* TokenStream::Add(const Token& token) {
  // Also true when both pointers are null, as after a move. Blocks hold 8, 16, 32 records and so
  // on up to 1024, so the 9th Add opens the second block.
  if (add_next_ == add_end_) {
    add_block_size_ = add_block_size_ == 0
                          ? kFirstAddBlock
                          : std::min(add_block_size_ * 2, kMaxAddBlock);
    std::span<Token> block = NewTokens(add_block_size_);
    add_next_ = block.data();
    add_end_ = block.data() + block.size();
  }
  Token* t = add_next_++;
  *t = token;
  tokens_.push_back(t);
  return t;
}

std::span<char> TokenStream::NewBytes(size_t n) {
  if (n == 0) return {};
  // The bytes are left uninitialized; the caller must write them before reading.
  byte_blocks_.push_back(std::make_unique_for_overwrite<char[]>(n));
  return {byte_blocks_.back().get(), n};
}

std::span<char> TokenStream::CopyBytes(std::string_view bytes) {
  std::span<char> out = NewBytes(bytes.size());
  // NewBytes returns a null span for zero bytes, so memcpy is skipped then.
  if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

// Takes over the blocks but not the token list: the pointers in `other` stay listed there and
// remain valid only as long as this stream keeps the storage.
void TokenStream::AdoptStorage(TokenStream&& other) {
  if (other.first_token_block_ != nullptr) {
    token_blocks_.push_back(std::move(other.first_token_block_));
  }
  for (auto& block : other.token_blocks_) {
    token_blocks_.push_back(std::move(block));
  }
  for (auto& block : other.byte_blocks_) {
    byte_blocks_.push_back(std::move(block));
  }
  other.token_blocks_.clear();
  other.byte_blocks_.clear();
  // The records of `other` now belong to this stream; `other` must not carve
  // further ones from a block it no longer owns.
  other.add_next_ = other.add_end_ = nullptr;
}

std::string TokenStream::DumpJson() const {
  nlohmann::json array = nlohmann::json::array();
  for (const Token* t : tokens_) array.push_back(*t);
  // A term may hold invalid UTF-8, on which dump throws by default; this handler writes U+FFFD
  // instead.
  return array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace trovix::analysis
