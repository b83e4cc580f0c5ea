/*
 * Parses word lists and keeps the words in a set with a faster lookup index beside it. File and
 * byte loading both come down to LoadLine, which splits a line and hands each word to AddToken.
 * AddToken updates three structures that must agree: words_ owns the strings, slots_ holds views
 * of them, and filter_ lets Contains reject most absent words before hashing.
 */
#include "engine/analysis/token_map.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace trovix::analysis {

namespace {

// Length of the UTF-8 white-space character starting at s[i], or 0 when
// there is none there. White space is the Unicode White_Space property:
// U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
size_t WhiteSpaceAt(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // Requires i < s.size(). `left` stops a sequence cut off at the end, such as a lone 0xC2, from
  // being read past the view; it counts as no white space.
  const size_t left = s.size() - i;
  unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && left >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && left >= 3 && b(1) == 0x9A && b(2) == 0x80) return 3;
  if (c == 0xE2 && left >= 3) {
    if (b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 ||
                         b(2) == 0xA9 || b(2) == 0xAF)) {
      return 3;
    }
    if (b(1) == 0x81 && b(2) == 0x9F) return 3;
  }
  if (c == 0xE3 && left >= 3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  return 0;
}

// A fast hash for short words (stop words are a few bytes long): 8 bytes at
// a time, each folded in with a 64x64->128-bit multiply.
uint64_t Mix(uint64_t a, uint64_t b) {
  unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

uint64_t Load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

uint64_t HashWord(std::string_view s) {
  // The length goes into the seed because the tail below reads "a" and "aa" as the same value.
  uint64_t h = 0x9E3779B97F4A7C15ull ^ s.size();
  const char* p = s.data();
  size_t n = s.size();
  // Stopping at 8 rather than below it leaves a non-empty tail for every non-empty word, so an
  // 8-byte word takes only the two 4-byte loads.
  while (n > 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    h = Mix(h ^ v, 0xBF58476D1CE4E5B9ull);
    p += 8;
    n -= 8;
  }
  // The last 1 to 8 bytes, read with fixed-size (possibly overlapping) loads:
  // a copy of variable length would be a library call on every lookup.
  uint64_t v = 0;
  if (n >= 4) {
    // For 5 bytes the loads cover bytes 0-3 and 1-4; the overlap is harmless and nothing outside
    // the word is read.
    v = (Load32(p) << 32) | Load32(p + n - 4);
  } else if (n > 0) {
    const auto b = [&](size_t i) {
      return static_cast<uint64_t>(static_cast<unsigned char>(p[i]));
    };
    // Covers every byte of 1 to 3: n = 3 reads bytes 0, 1, 2, while n = 2 reads 0, 1, 1.
    v = (b(0) << 16) | (b(n / 2) << 8) | b(n - 1);
  }
  return Mix(h ^ v, 0x94D049BB133111EBull);
}

}  // namespace

TokenMap::TokenMap(const TokenMap& other)
    : words_(other.words_), filter_(other.filter_) {
  // slots_ is rebuilt, not copied, because the other map's views point into its own strings and
  // would dangle once it is gone.
  Rebuild();
}

TokenMap& TokenMap::operator=(const TokenMap& other) {
  if (this != &other) {
    words_ = other.words_;
    filter_ = other.filter_;
    Rebuild();
  }
  return *this;
}

bool TokenMap::Find(std::string_view word) const {
  if (slots_.empty()) return false;
  const size_t mask = slots_.size() - 1;
  // Linear probing with wrap-around. It ends because at least half the slots are empty, and the
  // first empty one proves the word absent.
  for (size_t i = HashWord(word) & mask;; i = (i + 1) & mask) {
    const std::string_view slot = slots_[i];
    if (slot.data() == nullptr) return false;
    if (slot == word) return true;
  }
}

void TokenMap::Index(std::string_view word) {
  // The new word is already counted: with 16 slots the eighth word still fits, while the ninth
  // gives 18 > 16 and a rebuild to 32. The first word finds no slots at all and gets 16.
  if (2 * (words_.size()) > slots_.size()) {
    Rebuild();  // words_ already holds `word`
    return;
  }
  const size_t mask = slots_.size() - 1;
  size_t i = HashWord(word) & mask;
  while (slots_[i].data() != nullptr) i = (i + 1) & mask;
  slots_[i] = word;
}

void TokenMap::Rebuild() {
  size_t size = 16;
  while (size < 2 * words_.size()) size *= 2;
  slots_.assign(size, std::string_view());
  const size_t mask = size - 1;
  for (const std::string& w : words_) {
    size_t i = HashWord(w) & mask;
    while (slots_[i].data() != nullptr) i = (i + 1) & mask;
    slots_[i] = w;
  }
}

std::shared_ptr<TokenMap> NewTokenMap() { return std::make_shared<TokenMap>(); }

errors::Status TokenMap::LoadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return errors::Errorf("open {}: {}", path, std::strerror(errno));
  }
  // The whole file is read before any parsing, so a read error leaves the map untouched.
  std::ostringstream data;
  data << in.rdbuf();
  if (in.bad()) {
    return errors::Errorf("read {}: {}", path, std::strerror(errno));
  }
  return LoadBytes(data.view());
}

errors::Status TokenMap::LoadBytes(std::string_view data) {
  size_t start = 0;
  while (start < data.size()) {
    size_t lf = data.find('\n', start);
    if (lf == std::string_view::npos) break;
    LoadLine(data.substr(start, lf + 1 - start));
    start = lf + 1;
  }
  // After a final line feed this is an empty line, which adds nothing.
  LoadLine(data.substr(start));
  return errors::Status();
}

void TokenMap::LoadLine(std::string_view line) {
  // A missing mark gives npos, the largest value, so min picks whichever mark comes first, or
  // keeps the whole line when there is none.
  line = line.substr(0, std::min(line.find('#'), line.find('|')));
  size_t i = 0;
  while (i < line.size()) {
    if (size_t ws = WhiteSpaceAt(line, i); ws > 0) {
      i += ws;
      continue;
    }
    size_t begin = i;
    while (i < line.size() && WhiteSpaceAt(line, i) == 0) ++i;
    AddToken(line.substr(begin, i - begin));
  }
}

void TokenMap::AddToken(std::string_view word) {
  auto [it, inserted] = words_.emplace(word);
  if (!inserted) return;
  // Index must get the stored string, since `word` views bytes of the caller that may not outlive
  // the map.
  Index(*it);
  size_t slot = FilterSlot(word);
  // Without this bit Contains would deny the word without probing. "the" has slot 3 * 256 + 116 =
  // 884, which is bit 52 of filter_[13].
  filter_[slot / 64] |= uint64_t{1} << (slot % 64);
}

}  // namespace trovix::analysis
