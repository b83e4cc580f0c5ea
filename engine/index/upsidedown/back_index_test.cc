/*
 * Checks the wire form of back-index row values with fixed byte strings, so that a change of
 * encoding shows up even if encoder and decoder change together. The first tests go both ways:
 * values are encoded and compared as hex, or hand-written bytes are decoded, inspected and encoded
 * again. The rest cover failing input with its exact messages, the empty message, and an entry
 * that cannot be encoded. Each test builds its own values, so none depends on another's order.
 */
#include "engine/index/upsidedown/back_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/index/upsidedown/test_bytes.h"

namespace trovix::index::upsidedown {
namespace {

using testing::Hex;
using testing::ToHex;

// Each terms entry is tag 0A, length 07, then 08 and the field index (2 bytes) and 12 03 61 62 63
// for "abc" (5 bytes). Index 0 is still written as 08 00, because presence is tracked by the
// optional and not by the value.
TEST(BackIndexValueTest, EncodesTheDocumentedExample) {
  BackIndexRowValue v;
  v.termsEntries = {{0, {"abc"}, ""}, {1, {"abc"}, ""}};
  v.storedEntries = {{0, {}, ""}};
  auto bytes = v.Marshal();
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(ToHex(*bytes), ToHex(Hex("0A 07 08 00 12 03 61 62 63 0A 07 08 01 "
                                     "12 03 61 62 63 12 02 08 00")));
  EXPECT_EQ(v.Size(), bytes->size());

  BackIndexRowValue back;
  ASSERT_TRUE(back.Unmarshal(*bytes).ok());
  EXPECT_EQ(back.GetTermsEntries(), v.termsEntries);
  EXPECT_EQ(back.GetStoredEntries(), v.storedEntries);
}

// AC 02 is a two-byte varint: 0x2C + (2 << 7) = 44 + 256 = 300. Elements keep their input order
// within each list, whatever lies between them.
TEST(BackIndexValueTest, FieldsInAnyOrderAndSpreadOut) {
  // A store entry before the terms entries; an entry's terms before its
  // field, split around it; array positions one tag per element.
  std::string data =
      Hex("12 07 10 05 08 02 10 AC 02 "
          "0A 08 12 01 61 08 03 12 01 62");
  BackIndexRowValue v;
  auto st = v.Unmarshal(data);
  ASSERT_TRUE(st.ok()) << st.message();
  // Asserted, not just expected, since the lines below index element 0.
  ASSERT_EQ(v.storedEntries.size(), 1u);
  EXPECT_EQ(v.storedEntries[0].GetField(), 2u);
  EXPECT_EQ(v.storedEntries[0].GetArrayPositions(),
            (std::vector<uint64_t>{5, 300}));
  ASSERT_EQ(v.termsEntries.size(), 1u);
  EXPECT_EQ(v.termsEntries[0].GetField(), 3u);
  EXPECT_EQ(v.termsEntries[0].GetTerms(), (std::vector<std::string>{"a", "b"}));
  // Re-encoded in canonical order: terms entries first, field first.
  auto bytes = v.Marshal();
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(ToHex(*bytes), ToHex(Hex("0A 08 08 03 12 01 61 12 01 62 "
                                     "12 07 08 02 10 05 10 AC 02")));
}

TEST(BackIndexValueTest, UnknownFieldsAreKeptAndWrittenBack) {
  // In a terms entry: field 3 varint, field 4 fixed64, field 5 fixed32, field
  // 6 bytes and a group 7 holding a varint field; at the top level: field 9
  // bytes.
  std::string entry =
      Hex("08 01 18 2A 21 01 02 03 04 05 06 07 08 2D 01 02 03 04 32 02 78 79 "
          "3B 08 01 3C 12 01 61");
  // One char is enough for the length only while the entry stays below 128 bytes; here it is 29. A
  // longer entry would need a multi-byte varint.
  std::string data = Hex("0A") +
                     std::string(1, static_cast<char>(entry.size())) + entry +
                     Hex("4A 01 7A");
  BackIndexRowValue v;
  auto st = v.Unmarshal(data);
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_EQ(v.termsEntries.size(), 1u);
  EXPECT_EQ(v.termsEntries[0].GetField(), 1u);
  EXPECT_EQ(v.termsEntries[0].GetTerms(), (std::vector<std::string>{"a"}));
  // The kept bytes include tags and both group markers (3B opens, 3C closes), so they can be
  // written back without being understood.
  EXPECT_EQ(ToHex(v.termsEntries[0].unrecognized),
            ToHex(Hex("18 2A 21 01 02 03 04 05 06 07 08 2D 01 02 03 04 "
                      "32 02 78 79 3B 08 01 3C")));
  EXPECT_EQ(ToHex(v.unrecognized), ToHex(Hex("4A 01 7A")));

  auto bytes = v.Marshal();
  ASSERT_TRUE(bytes.ok());
  // Known fields first, then the kept bytes, at each level.
  std::string want_entry =
      Hex("08 01 12 01 61 18 2A 21 01 02 03 04 05 06 07 08 2D 01 02 03 04 "
          "32 02 78 79 3B 08 01 3C");
  EXPECT_EQ(
      ToHex(*bytes),
      ToHex(Hex("0A") + std::string(1, static_cast<char>(want_entry.size())) +
            want_entry + Hex("4A 01 7A")));
  EXPECT_EQ(v.Size(), bytes->size());
}

TEST(BackIndexValueTest, DecodeErrors) {
  struct Case {
    const char* name;
    std::string data;
    std::string message;
  };
  // A tag is field << 3 | wire type: 1E is field 3 with type 6, while 0E is known field 1 with
  // type 6, which reports the field's own error instead of the illegal type. The negative length
  // is a ten-byte varint with all 64 bits set, -1 when read as signed; the overlong one runs to
  // eleven bytes.
  const std::vector<Case> cases = {
      {"illegal wire type 6", Hex("1E"), "proto: illegal wireType 6"},
      {"known field, wire type 6", Hex("0E"),
       "proto: wrong wireType = 6 for field TermsEntries"},
      {"illegal wire type 7 in entry", Hex("0A 03 08 01 1F"),
       "proto: illegal wireType 7"},
      {"terms entries as varint", Hex("08 01"),
       "proto: wrong wireType = 0 for field TermsEntries"},
      {"stored entries as fixed32", Hex("15 00 00 00 00"),
       "proto: wrong wireType = 5 for field StoredEntries"},
      {"field as bytes", Hex("0A 03 0A 01 00"),
       "proto: wrong wireType = 2 for field Field"},
      {"terms as varint", Hex("0A 04 08 01 10 01"),
       "proto: wrong wireType = 0 for field Terms"},
      {"packed array positions", Hex("12 05 08 01 12 01 05"),
       "proto: wrong wireType = 2 for field ArrayPositions"},
      {"negative length", Hex("0A FF FF FF FF FF FF FF FF FF 01"),
       "proto: negative length found during unmarshaling"},
      {"length past the end", Hex("0A 05 08 01"), "unexpected EOF"},
      {"cut tag varint", Hex("80"), "unexpected EOF"},
      {"cut field varint", Hex("0A 02 08 80"), "unexpected EOF"},
      {"cut fixed64", Hex("19 01 02"), "unexpected EOF"},
      {"unclosed group", Hex("1B 08 01"), "unexpected EOF"},
      {"overlong varint", Hex("80 80 80 80 80 80 80 80 80 80 01"),
       "proto: integer overflow"},
      {"terms entry without field", Hex("0A 03 12 01 61"),
       "proto: required field not set"},
      {"store entry without field", Hex("12 02 10 01"),
       "proto: required field not set"},
      {"empty store entry", Hex("12 00"), "proto: required field not set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BackIndexRowValue v;
    errors::Status st = v.Unmarshal(c.data);
    // A failure here leaves the whole test, so the remaining cases do not run; a wrong message
    // below lets them continue.
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message(), c.message);
  }
}

TEST(BackIndexValueTest, EmptyInputIsAnEmptyMessage) {
  BackIndexRowValue v;
  // Put there to show that decoding replaces earlier content and does not merge into it.
  v.termsEntries.push_back({1, {"x"}, ""});
  ASSERT_TRUE(v.Unmarshal("").ok());
  EXPECT_TRUE(v.GetTermsEntries().empty());
  EXPECT_TRUE(v.GetStoredEntries().empty());
}

// The missing field sits in a nested entry, and its error must come out through the outer Marshal.
TEST(BackIndexValueTest, EncodingAnEntryWithoutFieldFails) {
  BackIndexRowValue v;
  v.termsEntries = {{std::nullopt, {"abc"}, ""}};
  auto bytes = v.Marshal();
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.status().message(), "proto: required field not set");
  // The getter gives 0 for an absent field as well as for index 0; only the optional tells them
  // apart.
  EXPECT_EQ(BackIndexTermsEntry{}.GetField(), 0u);
  EXPECT_TRUE(BackIndexStoreEntry{}.GetArrayPositions().empty());
}

}  // namespace
}  // namespace trovix::index::upsidedown
