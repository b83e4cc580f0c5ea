/*
 * Pins the prefix coding to exact bytes and checks its properties: length per shift, round trips
 * that lose just the low shift bits, bytewise order, error messages, and where the preallocating
 * and appending variants put their bytes. Expected codes are written as spaced hex, so a mismatch
 * shows which byte differs. ASSERT checks stop a test before it reads a failed result, while
 * EXPECT checks let it go on to further cases.
 */
#include "engine/numeric/prefix_coded.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "engine/errors/format.h"

namespace trovix::numeric {
namespace {

std::string Hex(std::string_view bytes) { return errors::HexSpaced(bytes); }

// Returns a value, so it cannot use ASSERT, which needs a void function. On failure it records the
// message and gives an empty string instead of reading a missing code.
std::string CodeHex(int64_t v, uint32_t shift) {
  auto code = NewPrefixCodedInt64(v, shift);
  EXPECT_TRUE(code.ok()) << code.status().message();
  return code.ok() ? Hex(code->bytes()) : "";
}

// The low 16 bits of this value are zero, so shifts up to 16 lose nothing from it; larger shifts
// do.
constexpr int64_t kDay20200102 = 1577923200000000000;

TEST(PrefixCodedTest, KnownCodes) {
  struct Case {
    const char* name;
    int64_t value;
    uint32_t shift;
    const char* hex;
  };
  // Date at shift 60: the first byte is 0x20 + 60 = 0x5c; the top four bits 0001 become 1001 once
  // the sign bit is flipped, giving 09. At shift 0 the 64 bits split into one leading bit and nine
  // groups of 7, which is why the second byte is just 00 or 01.
  const Case cases[] = {
      {"zero", 0, 0, "20 01 00 00 00 00 00 00 00 00 00"},
      {"minus one", -1, 0, "20 00 7f 7f 7f 7f 7f 7f 7f 7f 7f"},
      {"date shift 0", kDay20200102, 0, "20 01 15 72 7a 19 24 56 64 00 00"},
      {"date shift 4", kDay20200102, 4, "24 09 2f 17 51 4a 25 36 20 00"},
      {"date shift 60", kDay20200102, 60, "5c 09"},
      {"min shift 0", std::numeric_limits<int64_t>::min(), 0,
       "20 00 00 00 00 00 00 00 00 00 00"},
      {"max shift 0", std::numeric_limits<int64_t>::max(), 0,
       "20 01 7f 7f 7f 7f 7f 7f 7f 7f 7f"},
      {"max shift 63", std::numeric_limits<int64_t>::max(), 63, "5f 01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CodeHex(c.value, c.shift), c.hex);
  }
}

TEST(PrefixCodedTest, LengthsByShift) {
  // Lengths fall by one for every 7 bits shifted away, not at each step of 4: shifts 8 and 12 both
  // give 9, since 55 / 7 and 51 / 7 both round down to 7.
  const std::vector<std::pair<uint32_t, size_t>> lengths = {
      {0, 11}, {4, 10}, {8, 9},  {12, 9}, {16, 8}, {20, 8}, {24, 7}, {28, 7},
      {32, 6}, {36, 5}, {40, 5}, {44, 4}, {48, 4}, {52, 3}, {56, 3}, {60, 2}};
  for (auto [shift, len] : lengths) {
    SCOPED_TRACE(shift);
    auto code = NewPrefixCodedInt64(kDay20200102, shift);
    ASSERT_TRUE(code.ok());
    EXPECT_EQ(code->size(), len);
    EXPECT_EQ(PrefixCodedLength(shift), len);
    for (char b : code->bytes().substr(1)) {
      EXPECT_LT(static_cast<uint8_t>(b), 0x80);
    }
  }
}

TEST(PrefixCodedTest, RoundTripClearsLowShiftBits) {
  const int64_t values[] = {0,
                            1,
                            -1,
                            42,
                            -123456789,
                            kDay20200102,
                            std::numeric_limits<int64_t>::min(),
                            std::numeric_limits<int64_t>::max()};
  for (int64_t v : values) {
    // Stops at 62, the largest shift that decodes; a code made with shift 63 would fail in
    // Shift().
    for (uint32_t shift = 0; shift < 63; ++shift) {
      SCOPED_TRACE(testing::Message() << v << " shift " << shift);
      auto code = NewPrefixCodedInt64(v, shift);
      ASSERT_TRUE(code.ok());
      auto got_shift = code->Shift();
      ASSERT_TRUE(got_shift.ok());
      EXPECT_EQ(*got_shift, shift);
      auto got = code->Int64();
      ASSERT_TRUE(got.ok());
      // Clears the low `shift` bits: under shift 4, 42 comes back as 32 and -1 as -16. Shift 0
      // gives a mask of all ones, so the value is unchanged.
      uint64_t mask = ~((uint64_t{1} << shift) - 1);
      EXPECT_EQ(*got, static_cast<int64_t>(static_cast<uint64_t>(v) & mask));
    }
  }
}

TEST(PrefixCodedTest, BytewiseOrderFollowsValues) {
  // Must stay in ascending order, because the loop below compares neighbours only.
  std::vector<int64_t> values = {std::numeric_limits<int64_t>::min(),
                                 -kDay20200102,
                                 -1000,
                                 -1,
                                 0,
                                 1,
                                 127,
                                 128,
                                 1000,
                                 kDay20200102,
                                 std::numeric_limits<int64_t>::max()};
  // The larger shifts make some neighbours collide: 127 and 128 differ under shift 4 (7 against 8)
  // but share a code under shift 8 (both 0).
  for (uint32_t shift : {0u, 4u, 8u}) {
    SCOPED_TRACE(shift);
    for (size_t i = 1; i < values.size(); ++i) {
      auto a = NewPrefixCodedInt64(values[i - 1], shift);
      auto b = NewPrefixCodedInt64(values[i], shift);
      ASSERT_TRUE(a.ok() && b.ok());
      // Equal only when the values agree above the low shift bits.
      if ((values[i - 1] >> shift) == (values[i] >> shift)) {
        EXPECT_EQ(a->bytes(), b->bytes());
      } else {
        EXPECT_LT(a->bytes(), b->bytes()) << values[i - 1] << " " << values[i];
      }
    }
  }
}

TEST(PrefixCodedTest, Errors) {
  auto too_far = NewPrefixCodedInt64(1, 64);
  ASSERT_FALSE(too_far.ok());
  EXPECT_EQ(too_far.status().message(),
            "cannot shift 64, must be between 0 and 63");

  // The shift check has to come before the string grows, or a failed append would leave extra
  // bytes behind.
  std::string dst = "keep";
  EXPECT_EQ(AppendPrefixCodedInt64(&dst, 1, 70).message(),
            "cannot shift 70, must be between 0 and 63");
  EXPECT_EQ(dst, "keep");

  struct Case {
    const char* name;
    std::string code;
  };
  // Explicit lengths keep the byte count independent of how the literal is terminated. Less 0x20,
  // the first bytes 0x1f, 0x5f and 0xff give 255, 63 and 223 in 8 bits, none of them below the
  // limit of 63.
  const Case bad[] = {
      {"empty", ""},
      {"below 0x20", std::string("\x1f\x01", 2)},
      {"shift 63 is not decodable", std::string("\x5f\x01", 2)},
      {"high byte", std::string("\xff\x01", 2)},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    auto shift = Shift(c.code);
    ASSERT_FALSE(shift.ok());
    EXPECT_EQ(shift.status().message(), "invalid prefix coded value");
    auto value = Int64(c.code);
    ASSERT_FALSE(value.ok());
    EXPECT_EQ(value.status().message(), "invalid prefix coded value");
  }
  // The highest decodable first byte.
  auto top = Shift(std::string("\x5e\x01", 2));
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(*top, 62u);
}

TEST(PrefixCodedTest, PreallocSharesOneScratchBuffer) {
  std::array<char, 21> scratch{};  // room for shift 0 (11) and shift 4 (10)
  auto first = NewPrefixCodedInt64Prealloc(kDay20200102, 0, scratch);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->code.data(), scratch.data());
  EXPECT_EQ(first->rest.size(), 10u);
  EXPECT_EQ(first->spill, nullptr);

  // Takes the 10 bytes left by the first code, exactly what shift 4 needs, so the fit check must
  // accept equality.
  auto second = NewPrefixCodedInt64Prealloc(kDay20200102, 4, first->rest);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->code.data(), scratch.data() + 11);
  EXPECT_TRUE(second->rest.empty());

  // No room left: the code is allocated, and still correct.
  auto third = NewPrefixCodedInt64Prealloc(kDay20200102, 60, second->rest);
  ASSERT_TRUE(third.ok());
  EXPECT_NE(third->spill, nullptr);
  EXPECT_TRUE(third->rest.empty());

  // Read back only after all three codings, so a later code that overwrote an earlier one would
  // show here.
  EXPECT_EQ(Hex(first->code), "20 01 15 72 7a 19 24 56 64 00 00");
  EXPECT_EQ(Hex(second->code), "24 09 2f 17 51 4a 25 36 20 00");
  EXPECT_EQ(Hex(third->code), "5c 09");

  // The buffer is large enough, so this failure comes from the shift alone.
  auto bad = NewPrefixCodedInt64Prealloc(0, 64, scratch);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(),
            "cannot shift 64, must be between 0 and 63");
}

TEST(PrefixCodedTest, AppendMatchesNew) {
  std::string dst = "x";
  ASSERT_TRUE(AppendPrefixCodedInt64(&dst, -1, 0).ok());
  // The leading 78 is the original "x"; the code starts right after it.
  EXPECT_EQ(Hex(dst), "78 20 00 7f 7f 7f 7f 7f 7f 7f 7f 7f");
  EXPECT_EQ(Hex(MustNewPrefixCodedInt64(kDay20200102, 0).bytes()),
            "20 01 15 72 7a 19 24 56 64 00 00");
}

}  // namespace
}  // namespace trovix::numeric
