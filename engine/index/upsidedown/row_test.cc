/*
 * Pins the byte format of the rows and the behaviour of their parsers. Expected keys and values
 * are written as hex literals, so a change to the layout fails here even when encoder and decoder
 * still agree with each other. Most parsing goes through ParseFromKeyValue, which picks the row
 * type from the first key byte; a few tests call a row's own parser to look at its fields. The
 * rest covers derived keys and scan prefixes, varint limits and the shared row buffer pool. Two
 * sample builders supply the posting and back-index rows that several tests reuse or modify.
 */
#include "engine/index/upsidedown/row.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "engine/index/upsidedown/test_bytes.h"

namespace trovix::index::upsidedown {
namespace {

using testing::Hex;
using testing::ToHex;

// The vector is {field, array positions, pos, start, end}, so in the encoded value it adds 01 01
// 00 03 00: field 1, position 1, start 0, end 3 and a count of zero array positions.
TermFrequencyRow SamplePosting() {
  TermFrequencyRow row = NewTermFrequencyRow("abc", 1, "k1", 1, 1.0f);
  row.vectors.push_back(TermVector{1, {}, 1, 0, 3});
  return row;
}

// The same term sits under fields 0 and 1, so keys derived from this row differ only in their
// field bytes. Encoded, each terms entry takes 9 bytes and the store entry 4, which gives the 22
// bytes expected of ValueSize below.
BackIndexRow SampleBackIndex() {
  BackIndexTermsEntry f0{0, {"abc"}, ""};
  BackIndexTermsEntry f1{1, {"abc"}, ""};
  BackIndexStoreEntry s0{0, {}, ""};
  return NewBackIndexRow("k1", {f0, f1}, {s0});
}

// Every row kind: the exact bytes of its key and value, the sizes it reports,
// and that parsing the bytes back gives a row that encodes to the same bytes.
TEST(RowEncodingTest, KnownBytesAndRoundTrip) {
  struct Case {
    const char* name;
    // Shared rather than unique ownership, because the cases are copied out of a braced
    // initializer list and a unique_ptr could not be.
    std::shared_ptr<UpsideDownVoskRow> row;
    std::string key;
    std::string value;
  };
  // Integers in keys and values follow two schemes. A field index is two bytes, low byte first, so
  // 1 is 01 00. Counts are varints: 300 = 2 * 128 + 44 gives AC 02. The norm is the varint of the
  // float's bit pattern: 1.0f is 0x3F800000, hence 80 80 80 FC 03, and 0.5f is 0x3F000000, hence
  // 80 80 80 F8 03.
  std::vector<Case> cases = {
      {"version", std::make_shared<VersionRow>(NewVersionRow(Version)),
       Hex("76"), Hex("07")},
      {"field _all", std::make_shared<FieldRow>(NewFieldRow(1, "_all")),
       Hex("66 01 00"), Hex("5F 61 6C 6C FF")},
      {"field empty name", std::make_shared<FieldRow>(NewFieldRow(0, "")),
       Hex("66 00 00"), Hex("FF")},
      {"dictionary",
       std::make_shared<DictionaryRow>(NewDictionaryRow("abc", 1, 300)),
       Hex("64 01 00 61 62 63"), Hex("AC 02")},
      {"posting with vector",
       std::make_shared<TermFrequencyRow>(SamplePosting()),
       Hex("74 01 00 61 62 63 FF 6B 31"),
       Hex("01 80 80 80 FC 03 01 01 00 03 00")},
      {"posting norm 0.5",
       std::make_shared<TermFrequencyRow>(
           NewTermFrequencyRow("a", 0, "d", 2, 0.5f)),
       Hex("74 00 00 61 FF 64"), Hex("02 80 80 80 F8 03")},
      {"stored with positions",
       std::make_shared<StoredRow>(NewStoredRow("k1", 0, {2, 300}, 't', "Hi")),
       Hex("73 6B 31 FF 00 00 02 AC 02"), Hex("74 48 69")},
      {"back index", std::make_shared<BackIndexRow>(SampleBackIndex()),
       Hex("62 6B 31"),
       Hex("0A 07 08 00 12 03 61 62 63 0A 07 08 01 12 03 61 62 63 12 02 08 "
           "00")},
      {"internal",
       std::make_shared<InternalRow>(NewInternalRow("_mapping", "{}")),
       std::string("i_mapping"), std::string("{}")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToHex(c.row->Key()), ToHex(c.key));
    EXPECT_EQ(ToHex(c.row->Value()), ToHex(c.value));
    // Only a lower limit is checked, since a size may be an upper bound. The stored row with
    // positions {2, 300} reports 4 + 2 + 20 = 26 bytes for a key of 9.
    EXPECT_GE(c.row->KeySize(), c.key.size());
    EXPECT_GE(c.row->ValueSize(), c.value.size());

    // KeyTo/ValueTo into a buffer of exactly the reported size.
    std::string kbuf(c.row->KeySize(), '\xEE');
    auto kn = c.row->KeyTo(reinterpret_cast<uint8_t*>(kbuf.data()));
    ASSERT_TRUE(kn.ok());
    // Compare just the *kn bytes reported as written; the tail may still hold the 0xEE filler. The
    // filler also exposes a byte that was counted but not written.
    EXPECT_EQ(ToHex(kbuf.substr(0, *kn)), ToHex(c.key));
    std::string vbuf(c.row->ValueSize(), '\xEE');
    auto vn = c.row->ValueTo(reinterpret_cast<uint8_t*>(vbuf.data()));
    ASSERT_TRUE(vn.ok());
    EXPECT_EQ(ToHex(vbuf.substr(0, *vn)), ToHex(c.value));

    // Parse the literal bytes, not the row's own output, so that decoding is checked independently
    // of the encoder.
    auto parsed = ParseFromKeyValue(c.key, c.value);
    ASSERT_TRUE(parsed.ok()) << parsed.status().message();
    EXPECT_EQ((*parsed)->kind(), c.row->kind());
    EXPECT_EQ(ToHex((*parsed)->Key()), ToHex(c.key));
    EXPECT_EQ(ToHex((*parsed)->Value()), ToHex(c.value));
  }
}

TEST(RowEncodingTest, ExactSizesOfFixedKinds) {
  EXPECT_EQ(NewDictionaryRow("abc", 1, 1).ValueSize(), 10u);
  TermFrequencyRow tfr = SamplePosting();
  tfr.vectors[0].arrayPositions = {1, 2};
  tfr.vectors.push_back(TermVector{});
  // The bound is 10 bytes per varint: 20 for freq and norm, then 50 for the five numbers of each
  // vector and 10 for each array position. The first vector has two positions (70), the second
  // none (50), 140 in all.
  EXPECT_EQ(tfr.ValueSize(), 20u + (50 + 20) + 50);
  EXPECT_EQ(tfr.KeySize(), 4u + 3 + 2);
  EXPECT_EQ(NewStoredRow("k1", 0, {1, 2, 3}, 't', "x").KeySize(), 4u + 2 + 30);
  EXPECT_EQ(SampleBackIndex().ValueSize(), 22u);
}

TEST(RowParseTest, ParsedFieldsMatch) {
  auto tfr = NewTermFrequencyRowKV(Hex("74 01 00 61 62 63 FF 6B 31"),
                                   Hex("01 80 80 80 FC 03 01 01 00 03 00"));
  ASSERT_TRUE(tfr.ok());
  EXPECT_EQ(tfr->term, "abc");
  EXPECT_EQ(tfr->doc, "k1");
  EXPECT_EQ(tfr->field, 1);
  EXPECT_EQ(tfr->freq, 1u);
  EXPECT_EQ(tfr->norm, 1.0f);
  ASSERT_EQ(tfr->vectors.size(), 1u);
  EXPECT_EQ(tfr->vectors[0], (TermVector{1, {}, 1, 0, 3}));

  // Without vectors requested: same frequency and norm, no vectors, and a
  // record reused from a previous parse loses its old vectors.
  ASSERT_TRUE(tfr->parseV(Hex("03 80 80 80 F8 03 01 01 00 03 00"), false).ok());
  EXPECT_EQ(tfr->freq, 3u);
  EXPECT_EQ(tfr->norm, 0.5f);
  // The value just parsed does carry a vector, so the empty list comes from the flag and not from
  // missing bytes.
  EXPECT_TRUE(tfr->vectors.empty());

  // A value that ends after the norm has no vectors even when asked.
  ASSERT_TRUE(tfr->parseV(Hex("01 80 80 80 FC 03"), true).ok());
  EXPECT_TRUE(tfr->vectors.empty());

  auto field = NewFieldRowKV(Hex("66 00 00"), Hex("FF"));
  ASSERT_TRUE(field.ok());
  EXPECT_EQ(field->name, "");
  // The index bytes 02 01 read low byte first as 0x0102. The name ends at the first 0xFF, so the
  // bytes after it are dropped without an error.
  auto named = NewFieldRowKV(Hex("66 02 01"), Hex("61 FF 62 FF"));
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(named->index, 0x0102);
  EXPECT_EQ(named->name, "a");

  auto stored =
      NewStoredRowKV(Hex("73 6B 31 FF 00 00 02 AC 02"), Hex("74 48 69"));
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->doc, "k1");
  EXPECT_EQ(stored->arrayPositions, (std::vector<uint64_t>{2, 300}));
  EXPECT_EQ(stored->typ, 't');
  EXPECT_EQ(stored->value, "Hi");
  // Array positions stop at the first incomplete varint.
  auto cut = NewStoredRowK(Hex("73 6B 31 FF 01 00 05 80"));
  // The last byte, 80, announces another byte that never comes. In a stored key this ends the list
  // quietly, whereas the same cut in a dictionary count is an error.
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(cut->field, 1);
  EXPECT_EQ(cut->arrayPositions, (std::vector<uint64_t>{5}));

  // A back-index key is read only up to an 0xFF inside it.
  auto back = NewBackIndexRowKV(Hex("62 6B FF 31"), "");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->doc, "k");

  auto internal = ParseFromKeyValue("ikey", "val");
  ASSERT_TRUE(internal.ok());
  // The cast is valid because a first key byte of 'i' makes the parser build an InternalRow. The
  // result keeps ownership, so the pointer must not outlive it.
  auto* ir = static_cast<InternalRow*>(internal->get());
  EXPECT_EQ(ir->key, "key");
  EXPECT_EQ(ir->val, "val");
}

TEST(RowParseTest, Errors) {
  struct Case {
    const char* name;
    std::string key;
    std::string value;
    std::string message;
  };
  // Messages are compared in full, including the numbers in them. Eleven bytes of overlong varint
  // give nread -11, as ReadUvarint gives up at index 10 and returns minus the bytes read; an empty
  // or cut varint gives 0. The huge position count decodes to 2^63 - 1 with one position behind
  // it, so parsing must fail on the missing second position; reserving room for the claimed count
  // would throw instead.
  const std::vector<Case> cases = {
      {"empty key", "", "x", "Invalid empty key"},
      {"unknown kind", "x12", "", "Unknown field type 'x'"},
      {"version empty value", "v", "", "EOF"},
      {"field key cut 0", "f", Hex("FF"), "EOF"},
      {"field key cut 1", Hex("66 01"), Hex("FF"), "unexpected EOF"},
      {"field value without separator", Hex("66 01 00"), "abc", "EOF"},
      {"dictionary empty value", Hex("64 01 00 61"), "",
       "DictionaryRow parse Uvarint error, nread: 0"},
      {"dictionary cut varint", Hex("64 01 00 61"), Hex("80"),
       "DictionaryRow parse Uvarint error, nread: 0"},
      {"dictionary overflow", Hex("64 01 00 61"),
       Hex("FF FF FF FF FF FF FF FF FF FF 01"),
       "DictionaryRow parse Uvarint error, nread: -11"},
      {"dictionary key cut", Hex("64 01"), Hex("01"), "unexpected EOF"},
      {"tf no field", Hex("74 01"), Hex("01 00"),
       "invalid term frequency key, no valid field"},
      {"tf no separator", Hex("74 01 00 61 62"), Hex("01 00"),
       "invalid term frequency key, no byte separator terminating term"},
      {"tf empty doc", Hex("74 01 00 61 FF"), Hex("01 00"),
       "invalid term frequency key, empty docid"},
      {"tf no freq", Hex("74 01 00 61 FF 64"), "",
       "invalid term frequency value, invalid frequency"},
      {"tf no norm", Hex("74 01 00 61 FF 64"), Hex("01"),
       "invalid term frequency value, no norm"},
      {"tf vector no pos", Hex("74 01 00 61 FF 64"), Hex("01 00 01"),
       "invalid term frequency value, vector contains no position"},
      {"tf vector no start", Hex("74 01 00 61 FF 64"), Hex("01 00 01 01"),
       "invalid term frequency value, vector contains no start"},
      {"tf vector no end", Hex("74 01 00 61 FF 64"), Hex("01 00 01 01 00"),
       "invalid term frequency value, vector contains no end"},
      {"tf vector no len", Hex("74 01 00 61 FF 64"), Hex("01 00 01 01 00 03"),
       "invalid term frequency value, vector contains no arrayPositionLen"},
      {"tf vector missing position 1", Hex("74 01 00 61 FF 64"),
       Hex("01 00 01 01 00 03 03 07"),
       "invalid term frequency value, vector contains no arrayPosition of "
       "index 1"},
      {"tf vector field invalid", Hex("74 01 00 61 FF 64"), Hex("01 00 80"),
       "invalid term frequency value, vector field invalid"},
      {"tf huge position count", Hex("74 01 00 61 FF 64"),
       Hex("01 00 01 01 00 03 FF FF FF FF FF FF FF FF 7F 05"),
       "invalid term frequency value, vector contains no arrayPosition of "
       "index 1"},
      {"back index no doc", "b", "", "invalid doc length 0 - 62"},
      {"back index doc starts with FF", Hex("62 FF 6B"), "",
       "invalid doc length 0 - 62 ff 6b"},
      {"back index bad value", Hex("62 6B"), Hex("0A 05 08"), "unexpected EOF"},
      {"stored empty doc", Hex("73 FF 00 00"), "t", "invalid doc length 0"},
      {"stored one byte", Hex("73 6B"), "t", "invalid doc length 0"},
      {"stored no separator", Hex("73 6B 31"), "t", "EOF"},
      {"stored no field", Hex("73 6B FF"), "t", "EOF"},
      {"stored field cut", Hex("73 6B FF 00"), "t", "unexpected EOF"},
      {"stored empty value", Hex("73 6B FF 00 00"), "", "EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = ParseFromKeyValue(c.key, c.value);
    ASSERT_FALSE(row.ok());
    EXPECT_EQ(row.status().message(), c.message);
  }
}

TEST(RowParseTest, UnknownKindShowsTheByte) {
  // Includes a control character and a byte above 0x7F: the message carries the raw byte, not an
  // escaped form.
  for (char c : {'A', 'z', '\x01', '\x80'}) {
    auto row = ParseFromKeyValue(std::string(1, c) + "rest", "");
    ASSERT_FALSE(row.ok());
    EXPECT_EQ(row.status().message(),
              std::string("Unknown field type '") + c + "'");
  }
}

TEST(RowKeyHelpersTest, PrefixesAndDerivedKeys) {
  TermFrequencyRow tfr = NewTermFrequencyRow("abc", 1, "k1", 1, 1.0f);
  EXPECT_EQ(ToHex(tfr.ScanPrefixForField()), "74 01 00");
  EXPECT_EQ(ToHex(tfr.ScanPrefixForFieldTermPrefix()), "74 01 00 61 62 63");
  // The closing 0xFF limits a scan to the exact term. Without it, the prefix above also matches
  // the postings of longer terms such as "abcd".
  EXPECT_EQ(ToHex(tfr.ScanPrefixForFieldTerm()), "74 01 00 61 62 63 ff");
  EXPECT_EQ(ToHex(tfr.DictionaryRowKey()), "64 01 00 61 62 63");
  EXPECT_EQ(tfr.DictionaryRowKeySize(), 6u);

  // KeyAppendTo reuses a large enough buffer and grows a small one.
  std::string big;
  // Room for 64 bytes is far more than the 9-byte key, so an unchanged data pointer afterwards
  // shows that nothing was reallocated.
  big.reserve(64);
  const char* storage = big.data();
  EXPECT_EQ(ToHex(tfr.KeyAppendTo(&big)), "74 01 00 61 62 63 ff 6b 31");
  EXPECT_EQ(big.data(), storage);
  std::string small;
  EXPECT_EQ(tfr.KeyAppendTo(&small), tfr.Key());

  EXPECT_EQ(ToHex(NewStoredRow("k1", 0, {}, 't', "").ScanPrefixForDoc()),
            "73 6b 31 ff");

  BackIndexRow back = SampleBackIndex();
  back.termsEntries[1].terms.push_back("de");
  back.storedEntries[0].arrayPositions = {2, 300};
  std::vector<std::string> term_keys = back.AllTermKeys();
  // Three keys: one term in the first entry and two in the second. They come out entry by entry,
  // then term by term, each ending in the row's document id.
  ASSERT_EQ(term_keys.size(), 3u);
  EXPECT_EQ(ToHex(term_keys[0]), "74 00 00 61 62 63 ff 6b 31");
  EXPECT_EQ(ToHex(term_keys[1]), "74 01 00 61 62 63 ff 6b 31");
  EXPECT_EQ(ToHex(term_keys[2]), "74 01 00 64 65 ff 6b 31");
  std::vector<std::string> stored_keys = back.AllStoredKeys();
  ASSERT_EQ(stored_keys.size(), 1u);
  EXPECT_EQ(ToHex(stored_keys[0]), "73 6b 31 ff 00 00 02 ac 02");
  EXPECT_TRUE(BackIndexRow().AllTermKeys().empty());
  EXPECT_TRUE(BackIndexRow().AllStoredKeys().empty());
}

// An unset field is different from field 0, which the sample encodes explicitly as 08 00. ValueTo
// must report the unset one through its status.
TEST(RowEncodingTest, BackIndexEntryWithoutFieldFailsToEncode) {
  BackIndexRow back = SampleBackIndex();
  back.storedEntries[0].field.reset();
  std::string buf(back.ValueSize() + 8, '\0');
  auto n = back.ValueTo(reinterpret_cast<uint8_t*>(buf.data()));
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.status().message(), "proto: required field not set");
}

TEST(VarintTest, BoundariesRoundTrip) {
  // 127 and 128 sit on either side of the step from one byte to two, and 2^35 is the first value
  // to need six. The maximum fills all ten bytes, with a last byte of 01, the largest that
  // ReadUvarint accepts there.
  for (uint64_t v : {uint64_t{0}, uint64_t{1}, uint64_t{127}, uint64_t{128},
                     uint64_t{300}, uint64_t{1} << 35, ~uint64_t{0}}) {
    SCOPED_TRACE(v);
    uint8_t buf[10];
    size_t n = PutUvarint(buf, v);
    EXPECT_EQ(n, UvarintSize(v));
    uint64_t back = 0;
    EXPECT_EQ(
        ReadUvarint(std::string_view(reinterpret_cast<char*>(buf), n), &back),
        static_cast<int>(n));
    // Checked before the loop below, because reading an incomplete varint sets `back` to 0.
    EXPECT_EQ(back, v);
    // Every proper prefix is incomplete.
    for (size_t cut = 0; cut < n; ++cut) {
      EXPECT_EQ(ReadUvarint(std::string_view(reinterpret_cast<char*>(buf), cut),
                            &back),
                0);
    }
  }
}

TEST(RowBufferPoolTest, BuffersHaveTheFixedSizeAndLargerOnesComeBack) {
  std::string a = GetRowBuffer();
  // An exact size can be expected only before the larger buffer goes in; after that, a taken
  // buffer may be bigger.
  EXPECT_EQ(a.size(), RowBufferSize);
  std::string big(3 * RowBufferSize, 'x');
  // A string this long lives on the heap, so moving it keeps its address, which later identifies
  // it among the buffers taken.
  const char* big_storage = big.data();
  PutRowBuffer(std::move(big));
  // The pool hands back what it was given; the larger buffer is among them.
  bool found = false;
  std::vector<std::string> taken;
  for (int i = 0; i < 80 && !found; ++i) {
    // Buffers are held until the search ends; returning each one at once could make the pool hand
    // out the same one again and again.
    taken.push_back(GetRowBuffer());
    EXPECT_GE(taken.back().size(), RowBufferSize);
    found = taken.back().data() == big_storage;
  }
  EXPECT_TRUE(found);
  for (std::string& b : taken) PutRowBuffer(std::move(b));
  PutRowBuffer(std::move(a));
}

}  // namespace
}  // namespace trovix::index::upsidedown
