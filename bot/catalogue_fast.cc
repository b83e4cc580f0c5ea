// The one-pass catalogue decoder. It accepts exactly the JSON grammar of the
// tree decoder's parser (white space is blank, tab, line feed and carriage
// return; strings hold strict UTF-8 and no control characters; \u escapes
// pair surrogates), and for anything outside the plain shape of a catalogue
// it gives up rather than guess, so that the tree decoder answers.
//
// Speed comes from never building a value that is thrown away: field texts
// are decoded straight into the record, other values are only validated, and
// runs of plain ASCII inside strings are skipped 16 bytes at a time.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "bot/catalogue_internal.h"
#include "engine/unicode/utf8.h"

namespace quotebot::catalogue_internal {
namespace {

// A number in an ignored value is accepted only while its magnitude is
// provably below 10^kMaxDecimalExponent, so that it is finite as a double
// (the parser rejects numbers that overflow). Larger ones make the decoder
// give up and leave the verdict to the tree decoder.
constexpr int64_t kMaxDecimalExponent = 300;

bool IsJsonSpace(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes that may appear in a string as they are, with no further look.
struct PlainTable {
  bool plain[256];
  constexpr PlainTable() : plain() {
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  }
};
constexpr PlainTable kPlain;

// Returns the first byte in [p, end) that is not plain: a quote, a
// backslash, a control character or the lead of a multi-byte sequence.
const char* SkipPlain(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  // Signed comparison: below 0x20 catches control characters and, as
  // negative numbers, every byte from 0x80 up.
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i special = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
        _mm_cmplt_epi8(v, space));
    int mask = _mm_movemask_epi8(special);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && kPlain.plain[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// One field of the record being decoded, as the keys seen so far decide it.
// An exact key's value goes straight into the record; values of keys equal
// regardless of case are kept aside, one slot per distinct key in order of
// first appearance (a repeated key replaces its value in place, as the tree
// keeps it), and the last slot is used when no exact key came.
struct FieldState {
  bool exact_seen = false;
  struct Folded {
    std::string key;
    bool is_null = false;
    std::string text;
  };
  std::vector<Folded> folded;
  size_t folded_used = 0;  // slots in use; the rest keep their buffers

  void Reset() {
    exact_seen = false;
    folded_used = 0;
  }
  Folded& SlotFor(std::string_view key) {
    for (size_t i = 0; i < folded_used; ++i) {
      if (folded[i].key == key) return folded[i];
    }
    if (folded_used == folded.size()) folded.emplace_back();
    Folded& slot = folded[folded_used++];
    slot.key.assign(key);
    return slot;
  }
};

class Decoder {
 public:
  Decoder(std::string_view bytes)
      : begin_(bytes.data()),
        p_(bytes.data()),
        end_(bytes.data() + bytes.size()) {}

  bool Decode(std::vector<Quote>& out) {
    out.clear();
    // The parser skips a byte-order mark at the very start.
    if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;
    SkipSpace();
    if (p_ == end_) return false;
    if (*p_ == 'n') {
      if (!Literal("null")) return false;
    } else if (*p_ == '[') {
      if (!Array(out)) return false;
    } else {
      return false;
    }
    SkipSpace();
    // The parser takes a NUL byte where a token could start for the end of
    // the input.
    return p_ == end_ || *p_ == '\0';
  }

 private:
  void SkipSpace() {
    while (p_ < end_ && IsJsonSpace(*p_)) ++p_;
  }

  bool Literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // After white space, expects `c` and steps over it.
  bool Expect(char c) {
    SkipSpace();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  bool Array(std::vector<Quote>& out) {
    ++p_;  // '['
    SkipSpace();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      SkipSpace();
      if (p_ == end_) return false;
      if (out.size() == out.capacity()) Reserve(out);
      Quote& q = out.emplace_back();
      if (*p_ == '{') {
        if (!Object(q)) return false;
      } else if (!Literal("null")) {
        return false;
      }
      SkipSpace();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
    }
  }

  // Grows `out` to the record count the rest of the input suggests, from
  // the bytes per record so far, with a margin. Plain doubling would copy
  // the records and fault in fresh pages about twice over; capacity reserved
  // but never used is only address space.
  void Reserve(std::vector<Quote>& out) {
    const size_t done = out.size();
    size_t want = 2 * done;
    const auto consumed = static_cast<size_t>(p_ - begin_);
    if (done >= 64 && consumed > 0) {
      const auto total = static_cast<size_t>(end_ - begin_);
      // At least half as much again, so that a poor estimate still grows
      // geometrically.
      want = std::max(done + done / 2 + 64,
                      static_cast<size_t>(static_cast<double>(done) * total /
                                          consumed * 1.1));
    }
    out.reserve(std::max<size_t>(want, 64));
  }

  // One array element: an object whose matching keys hold text or null.
  bool Object(Quote& q) {
    ++p_;  // '{'
    quote_field_.Reset();
    key_field_.Reset();
    SkipSpace();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      SkipSpace();
      if (p_ == end_ || *p_ != '"') return false;
      if (!Key()) return false;
      if (!Expect(':')) return false;
      SkipSpace();
      if (p_ == end_) return false;
      bool ok;
      switch (MatchCatalogueKey(key_)) {
        case KeyMatch::kQuoteExact:
          ok = ExactValue(quote_field_, q.Quote);
          break;
        case KeyMatch::kQuoteFolded:
          ok = FoldedValue(quote_field_);
          break;
        case KeyMatch::kYoutubeKeyExact:
          ok = ExactValue(key_field_, q.YoutubeKey);
          break;
        case KeyMatch::kYoutubeKeyFolded:
          ok = FoldedValue(key_field_);
          break;
        default:
          ok = SkipValue();
          break;
      }
      if (!ok) return false;
      SkipSpace();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        break;
      }
      if (*p_ != ',') return false;
      ++p_;
    }
    Resolve(quote_field_, q.Quote);
    Resolve(key_field_, q.YoutubeKey);
    return true;
  }

  // A value under an exact key replaces whatever an earlier one left.
  bool ExactValue(FieldState& state, std::string& field) {
    state.exact_seen = true;
    field.clear();
    if (*p_ == '"') return String(&field);
    return Literal("null");
  }

  bool FoldedValue(FieldState& state) {
    FieldState::Folded& slot = state.SlotFor(key_);
    slot.text.clear();
    slot.is_null = *p_ != '"';
    if (!slot.is_null) return String(&slot.text);
    return Literal("null");
  }

  static void Resolve(FieldState& state, std::string& field) {
    if (state.exact_seen || state.folded_used == 0) return;
    FieldState::Folded& last = state.folded[state.folded_used - 1];
    if (!last.is_null) field.swap(last.text);
  }

  // Reads the object key at p_ (its opening quote) into key_.
  bool Key() {
    const char* start = p_ + 1;
    const char* stop = StringEnd(start);
    if (stop != nullptr && *stop == '"') {
      key_ = std::string_view(start, static_cast<size_t>(stop - start));
      p_ = stop + 1;
      return true;
    }
    key_buf_.clear();
    if (!String(&key_buf_)) return false;
    key_ = key_buf_;
    return true;
  }

  // From `p`, inside a string, steps over plain bytes and well-formed
  // UTF-8 sequences; returns the first quote, backslash or control byte, or
  // nullptr at malformed UTF-8 or the end of the input.
  const char* StringEnd(const char* p) const {
    for (;;) {
      p = SkipPlain(p, end_);
      if (p == end_) return nullptr;
      const unsigned char c = static_cast<unsigned char>(*p);
      if (c < 0x80) return p;
      // Two-byte sequences (accented Latin letters) are by far the most
      // common; test them inline.
      if (c >= 0xC2 && c <= 0xDF && end_ - p >= 2 &&
          (static_cast<unsigned char>(p[1]) & 0xC0) == 0x80) {
        p += 2;
        continue;
      }
      const ::trovix::unicode::Rune r = ::trovix::unicode::DecodeRune(
          reinterpret_cast<const unsigned char*>(p),
          static_cast<size_t>(end_ - p));
      if (!::trovix::unicode::IsValid(r)) return nullptr;
      p += r.width;
    }
  }

  // Reads the string at p_ (its opening quote), appending its decoded text
  // to `out` unless that is null.
  bool String(std::string* out) {
    ++p_;
    for (;;) {
      const char* stop = StringEnd(p_);
      if (stop == nullptr) return false;
      if (out != nullptr) out->append(p_, stop);
      p_ = stop;
      if (*stop == '"') {
        ++p_;
        return true;
      }
      if (*stop != '\\') return false;  // a control character
      if (!Escape(out)) return false;
    }
  }

  int Hex4() {
    if (end_ - p_ < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      int d = HexValue(p_[i]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    p_ += 4;
    return v;
  }

  // Decodes the escape at p_ (its backslash).
  bool Escape(std::string* out) {
    if (end_ - p_ < 2) return false;
    const char e = p_[1];
    p_ += 2;
    char simple;
    switch (e) {
      case '"':
        simple = '"';
        break;
      case '\\':
        simple = '\\';
        break;
      case '/':
        simple = '/';
        break;
      case 'b':
        simple = '\b';
        break;
      case 'f':
        simple = '\f';
        break;
      case 'n':
        simple = '\n';
        break;
      case 'r':
        simple = '\r';
        break;
      case 't':
        simple = '\t';
        break;
      case 'u': {
        int cp = Hex4();
        if (cp < 0) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a lone low surrogate
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
          p_ += 2;
          int low = Hex4();
          if (low < 0xDC00 || low > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out != nullptr) {
          unsigned char utf8[4];
          const uint32_t n =
              ::trovix::unicode::EncodeRune(static_cast<char32_t>(cp), utf8);
          out->append(reinterpret_cast<const char*>(utf8), n);
        }
        return true;
      }
      default:
        return false;
    }
    if (out != nullptr) out->push_back(simple);
    return true;
  }

  bool Number() {
    if (*p_ == '-') ++p_;
    if (p_ == end_) return false;
    int64_t int_digits;
    if (*p_ == '0') {
      ++p_;
      int_digits = 1;
    } else if (IsDigit(*p_)) {
      const char* first = p_;
      while (p_ < end_ && IsDigit(*p_)) ++p_;
      int_digits = p_ - first;
    } else {
      return false;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !IsDigit(*p_)) return false;
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    }
    int64_t exponent = 0;
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      bool negative = false;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) negative = *p_++ == '-';
      if (p_ == end_ || !IsDigit(*p_)) return false;
      for (; p_ < end_ && IsDigit(*p_); ++p_) {
        // Saturates well above any bound that matters.
        if (exponent < (int64_t{1} << 40))
          exponent = exponent * 10 + (*p_ - '0');
      }
      if (negative) exponent = -exponent;
    }
    return int_digits + exponent <= kMaxDecimalExponent;
  }

  // Validates one value of any shape at p_ and steps over it. Containers are
  // tracked on an explicit stack, so depth costs heap, never call stack.
  bool SkipValue() {
    stack_.clear();
    for (;;) {
      // A value starts here.
      SkipSpace();
      if (p_ == end_) return false;
      switch (*p_) {
        case '{':
          ++p_;
          SkipSpace();
          if (p_ < end_ && *p_ == '}') {
            ++p_;
            break;
          }
          stack_.push_back('{');
          if (!MemberKey()) return false;
          continue;
        case '[':
          ++p_;
          SkipSpace();
          if (p_ < end_ && *p_ == ']') {
            ++p_;
            break;
          }
          stack_.push_back('[');
          continue;
        case '"':
          if (!String(nullptr)) return false;
          break;
        case 't':
          if (!Literal("true")) return false;
          break;
        case 'f':
          if (!Literal("false")) return false;
          break;
        case 'n':
          if (!Literal("null")) return false;
          break;
        default:
          if (!Number()) return false;
          break;
      }
      // A value ended: close containers until one wants another element.
      for (;;) {
        if (stack_.empty()) return true;
        SkipSpace();
        if (p_ == end_) return false;
        const char open = stack_.back();
        if (*p_ == ',') {
          ++p_;
          if (open == '{' && !MemberKey()) return false;
          break;
        }
        if (*p_ != (open == '{' ? '}' : ']')) return false;
        ++p_;
        stack_.pop_back();
      }
    }
  }

  // An object member's key and colon, inside an ignored value.
  bool MemberKey() {
    SkipSpace();
    if (p_ == end_ || *p_ != '"') return false;
    if (!String(nullptr)) return false;
    return Expect(':');
  }

  const char* const begin_;
  const char* p_;
  const char* const end_;
  // The current object key: a view of the input when it holds no escape,
  // else of key_buf_.
  std::string_view key_;
  std::string key_buf_;
  FieldState quote_field_;
  FieldState key_field_;
  std::vector<char> stack_;
};

}  // namespace

bool DecodeCatalogueFast(std::string_view json, std::vector<Quote>& out) {
  return Decoder(json).Decode(out);
}

}  // namespace quotebot::catalogue_internal
