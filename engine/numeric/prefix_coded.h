// Prefix coding of signed 64-bit integers.
//
// A value and a shift become a short byte string (a "prefix code") whose
// bytewise order follows the numeric order of the value with its low `shift`
// bits removed. Indexing one value under several shifts lets a range be
// answered with few terms; the date-time field indexes an instant this way.
//
// Layout of a code with shift s: byte 0 is ShiftStartInt64 + s; then
// n = (63 - s) / 7 + 1 bytes, each holding 7 bits of the value (sign bit
// flipped, shifted right by s), most significant group first. Every byte
// after the first is below 0x80, so a code is valid UTF-8.
//
// All functions here are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "engine/errors/result.h"
#include "engine/errors/status.h"

namespace trovix::numeric {

// First byte of a code with shift 0.
inline constexpr uint8_t ShiftStartInt64 = 0x20;

// Largest shift that coding accepts.
inline constexpr uint32_t kMaxShift = 63;

// Byte length of a code with `shift`. Requires: shift <= kMaxShift.
constexpr size_t PrefixCodedLength(uint32_t shift) {
  return (63 - shift) / 7 + 2;
}

// Length of the longest code (shift 0).
inline constexpr size_t kMaxPrefixCodedLength = PrefixCodedLength(0);

// Decodes the shift of a raw code. Fails with "invalid prefix coded value"
// when `code` is empty or its first byte is outside 0x20 to 0x5E.
errors::Result<uint32_t> Shift(std::string_view code);

// Decodes the value of a raw code: the coded integer with its low shift bits
// zero. Fails like Shift.
errors::Result<int64_t> Int64(std::string_view code);

// A byte string holding one coded integer. A value type; immutable.
class PrefixCoded {
 public:
  PrefixCoded() = default;
  explicit PrefixCoded(std::string bytes) : bytes_(std::move(bytes)) {}

  // The code; valid while this object lives and is not assigned to.
  std::string_view bytes() const { return bytes_; }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

  errors::Result<uint32_t> Shift() const { return numeric::Shift(bytes_); }
  errors::Result<int64_t> Int64() const { return numeric::Int64(bytes_); }

  friend bool operator==(const PrefixCoded&, const PrefixCoded&) = default;
  friend auto operator<=>(const PrefixCoded&, const PrefixCoded&) = default;

 private:
  std::string bytes_;
};

// Result of coding into a caller's scratch buffer.
struct PrefixCodedPrealloc {
  // The code: a view into the front of the scratch buffer, or into `spill`
  // when the scratch buffer was too small. Valid while both live.
  std::string_view code;
  // What is left of the scratch buffer after the code; empty when the code
  // did not fit.
  std::span<char> rest;
  // Owns the code's bytes when the scratch buffer was too small.
  std::unique_ptr<char[]> spill;
};

// Codes `in` with `shift`. When `scratch` holds at least
// PrefixCodedLength(shift) bytes the code is written into its front and the
// remainder is returned as `rest`, so several codes can share one buffer.
// Fails with "cannot shift %d, must be between 0 and 63" when shift > 63.
errors::Result<PrefixCodedPrealloc> NewPrefixCodedInt64Prealloc(
    int64_t in, uint32_t shift, std::span<char> scratch);

// Codes `in` with `shift` into a new string. Fails like the above.
errors::Result<PrefixCoded> NewPrefixCodedInt64(int64_t in, uint32_t shift);

// Appends the code of `in` with `shift` to `*dst`. Fails like the above and
// leaves `*dst` unchanged then.
errors::Status AppendPrefixCodedInt64(std::string* dst, int64_t in,
                                      uint32_t shift);

// Like NewPrefixCodedInt64, but stops the process on failure. Requires:
// shift <= 63 (callers use shift 0).
PrefixCoded MustNewPrefixCodedInt64(int64_t in, uint32_t shift);

}  // namespace trovix::numeric
