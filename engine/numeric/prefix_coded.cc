/*
 * Turns signed 64-bit integers into sortable byte codes and back. The coding entry points check
 * the shift first, find room in a scratch buffer, a new string or the end of an existing one, and
 * then share one encoder, so their bytes agree. Decoding takes the shift from the first byte
 * before it rebuilds the value from the rest. Failures come back as a status, except in the Must
 * variant, which prints the message and aborts.
 */
#include "engine/numeric/prefix_coded.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace trovix::numeric {

namespace {

constexpr uint64_t kSignBit = uint64_t{1} << 63;

// Decoding accepts first bytes 0x20 to 0x5E (shifts 0 to 62), one short of
// what coding can produce; the shift-63 code is never decoded on the road.
constexpr uint32_t kDecodableShifts = 63;

errors::Status InvalidCode() {
  return errors::New("invalid prefix coded value");
}

errors::Status BadShift(uint32_t shift) {
  return errors::Errorf("cannot shift {}, must be between 0 and 63", shift);
}

// Writes the code of `in` into `out`, which holds PrefixCodedLength(shift)
// bytes. Requires: shift <= kMaxShift.
void Encode(int64_t in, uint32_t shift, char* out) {
  size_t n = PrefixCodedLength(shift) - 1;
  out[0] = static_cast<char>(ShiftStartInt64 + shift);
  // Flipping the sign bit makes unsigned order match signed order: at shift 0, -1 becomes
  // 0x7fffffffffffffff and 0 becomes 0x8000000000000000.
  uint64_t u = (static_cast<uint64_t>(in) ^ kSignBit) >> shift;
  // Fills from the back because the lowest 7 bits come off first; stopping at 1 keeps the shift
  // byte.
  for (size_t i = n; i >= 1; --i) {
    out[i] = static_cast<char>(u & 0x7f);
    u >>= 7;
  }
}

}  // namespace

errors::Result<uint32_t> Shift(std::string_view code) {
  if (code.empty()) return InvalidCode();
  // Bytes below 0x20 wrap round to large values (0x1f gives 255), so the single upper bound below
  // rejects both sides.
  uint8_t diff =
      static_cast<uint8_t>(static_cast<uint8_t>(code[0]) - ShiftStartInt64);
  if (diff >= kDecodableShifts) return InvalidCode();
  return static_cast<uint32_t>(diff);
}

errors::Result<int64_t> Int64(std::string_view code) {
  errors::Result<uint32_t> shift = Shift(code);
  if (!shift.ok()) return shift.status();
  uint64_t sorted = 0;
  for (size_t i = 1; i < code.size(); ++i) {
    sorted <<= 7;
    sorted += static_cast<uint8_t>(code[i]);
  }
  return static_cast<int64_t>((sorted << *shift) ^ kSignBit);
}

errors::Result<PrefixCodedPrealloc> NewPrefixCodedInt64Prealloc(
    int64_t in, uint32_t shift, std::span<char> scratch) {
  if (shift > kMaxShift) return BadShift(shift);
  size_t len = PrefixCodedLength(shift);
  PrefixCodedPrealloc out;
  char* dst;
  if (scratch.size() >= len) {
    dst = scratch.data();
    out.rest = scratch.subspan(len);
  } else {
    out.spill = std::make_unique<char[]>(len);
    // Moving `out.spill` leaves the heap bytes where they are, so the view in `code` survives the
    // return.
    dst = out.spill.get();
  }
  Encode(in, shift, dst);
  out.code = std::string_view(dst, len);
  return out;
}

errors::Result<PrefixCoded> NewPrefixCodedInt64(int64_t in, uint32_t shift) {
  if (shift > kMaxShift) return BadShift(shift);
  std::string bytes(PrefixCodedLength(shift), '\0');
  Encode(in, shift, bytes.data());
  return PrefixCoded(std::move(bytes));
}

errors::Status AppendPrefixCodedInt64(std::string* dst, int64_t in,
                                      uint32_t shift) {
  if (shift > kMaxShift) return BadShift(shift);
  size_t at = dst->size();
  dst->resize(at + PrefixCodedLength(shift));
  Encode(in, shift, dst->data() + at);
  return errors::Status();
}

PrefixCoded MustNewPrefixCodedInt64(int64_t in, uint32_t shift) {
  errors::Result<PrefixCoded> code = NewPrefixCodedInt64(in, shift);
  if (!code.ok()) {
    std::fprintf(stderr, "%s\n", code.status().message().c_str());
    std::abort();
  }
  return std::move(code).value();
}

}  // namespace trovix::numeric
