/*
 * Checks the index mostly through the raw rows it leaves in its store, compared with expected
 * bytes or with those of a second index fed the same documents another way. A typical test opens a
 * fresh index with OpenIndex, feeds it QuoteDocument texts, whose terms land both in the unnamed
 * field 0 and in the composite "_all" field 1, and reads the result with DumpRows or DictCount.
 * One Update per document is the reference for UpdateInOrder, and batchRows is the reference for
 * prepared batches, which a recording writer captures operation by operation. The opening tests
 * seed a store first, because Open reads the rows it finds there. The merge operator is tested
 * directly at the end, on encoded operands.
 */
#include "engine/index/upsidedown/upside_down.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "engine/index/store/layered/layered_store.h"
#include "engine/index/store/layered/sorted_run.h"
#include "engine/index/upsidedown/merge.h"
#include "engine/index/upsidedown/test_bytes.h"
#include "engine/index/upsidedown/test_index.h"

namespace trovix::index::upsidedown {
namespace {

using testing::DictCount;
using testing::DictKey;
using testing::DumpRows;
using testing::Hex;
using testing::OpenIndex;
using testing::PostingKey;
using testing::QuoteDocument;
using testing::RowsWithPrefix;
using testing::ToHex;

// --- open ------------------------------------------------------------------

TEST(OpenTest, FreshStoreHoldsOnlyTheVersionRow) {
  auto idx = OpenIndex();
  auto rows = DumpRows(idx->store());
  ASSERT_EQ(rows.size(), 1u);
  // 0x76 is 'v', the whole key of the version row, and 07 is the version itself. No field row
  // exists yet: field names get their rows with the first document that uses them.
  EXPECT_EQ(ToHex(rows.begin()->first), "76");
  EXPECT_EQ(ToHex(rows.begin()->second), "07");
  EXPECT_EQ(idx->docCount(), 0u);
  EXPECT_TRUE(idx->Close().ok());
}

// Opens an index over a store prepared with `rows`, registered under `name`.
errors::Status OpenOver(
    const std::string& name,
    const std::vector<std::pair<std::string, std::string>>& rows,
    std::unique_ptr<UpsideDownVosk>* out) {
  testing::RegisterComponents();
  auto kv = store::layered::New(mergeOperator(), testing::MemConfig());
  EXPECT_TRUE(kv.ok());
  std::shared_ptr<store::KVStore> shared = std::move(*kv);
  // The rows must be in the store before Open runs, since Open decides by the store's content
  // whether to write a fresh version row or to load fields and count documents.
  testing::WriteRows(shared.get(), rows);
  // Registering the prepared store under a name lets the index find it the normal way, through the
  // registry. The callers each pass a name of their own, so one case does not open another's rows.
  testing::RegisterSharedStore(name, shared);
  *out = std::make_unique<UpsideDownVosk>(name, testing::MemConfig(), nullptr);
  // The index is handed out before Open's status is known, so a caller can go on to test an index
  // whose opening failed.
  return (*out)->Open();
}

// A field row's key is 'f' (66) and the field index in two bytes, low byte first, so 66 01 00 is
// field 1. Its value is the name closed by FF: a lone FF is the empty name, and 5F 61 6C 6C FF is
// "_all". The three "b" rows are the documents; the "i" row is an internal value and must not be
// counted.
TEST(OpenTest, ExistingStoreLoadsFieldsAndCountsDocuments) {
  std::unique_ptr<UpsideDownVosk> idx;
  errors::Status st = OpenOver("open_existing",
                               {{"v", Hex("07")},
                                {Hex("66 00 00"), Hex("FF")},
                                {Hex("66 01 00"), Hex("5F 61 6C 6C FF")},
                                {"bk1", ""},
                                {"bk2", ""},
                                {"bk3", ""},
                                {"ik", "not a document"}},
                               &idx);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(idx->fieldCache().FieldNamed("", false),
            std::make_pair(uint16_t{0}, true));
  EXPECT_EQ(idx->fieldCache().FieldNamed("_all", false),
            std::make_pair(uint16_t{1}, true));
  // Loading must also move the next free index past the loaded ones. Fields 0 and 1 are taken, so
  // a new name gets 2; starting again at 0 would mix its postings with those of the unnamed field.
  EXPECT_EQ(idx->fieldIndexOrNewRow("title").first, 2);
  // The back-index rows were seeded with empty values and still count, one document for each key.
  EXPECT_EQ(idx->docCount(), 3u);
}

TEST(OpenTest, Failures) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> rows;
    std::string message;
  };
  // Each case breaks one parsing step: a version other than 7, a version row with no byte to read,
  // a field name that never reaches its FF terminator, and a field key with one index byte where
  // two are needed. The last is "unexpected EOF" rather than "EOF" because the input stops inside
  // the index.
  const std::vector<Case> cases = {
      {"open_old_version",
       {{"v", Hex("06")}},
       "incompatible version, 7 is supported"},
      {"open_empty_version", {{"v", ""}}, "EOF"},
      {"open_bad_field_row",
       {{"v", Hex("07")}, {Hex("66 00 00"), "no terminator"}},
       "EOF"},
      {"open_short_field_key",
       {{"v", Hex("07")}, {Hex("66 00"), Hex("FF")}},
       "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<UpsideDownVosk> idx;
    errors::Status st = OpenOver(c.name, c.rows, &idx);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message(), c.message);
    // A failed open leaves an index that refuses work instead of crashing.
    auto doc = QuoteDocument("k1", "hello");
    EXPECT_FALSE(idx->Update(*doc).ok());
    EXPECT_FALSE(idx->Reader().ok());
  }
  std::unique_ptr<UpsideDownVosk> idx;
  ASSERT_FALSE(
      OpenOver("open_old_version_again", {{"v", Hex("06")}}, &idx).ok());
  // Opening the same index again runs into the same version row and fails again. Matching on the
  // code shows that the error keeps its identity and is not just a message.
  EXPECT_TRUE(idx->Open().Is(ErrorCode::kIncompatibleVersion));
}

TEST(OpenTest, StoreErrors) {
  testing::RegisterComponents();
  UpsideDownVosk unknown("no_such_store", testing::MemConfig(), nullptr);
  // The name is looked up when Open runs, not in the constructor, so an unknown store shows up as
  // Open's status. Its code belongs to the general index contract, not to this index type's own
  // error domain.
  errors::Status st = unknown.Open();
  EXPECT_EQ(st.message(), "unknown storage type");
  EXPECT_TRUE(st.Is(index::ErrorCode::kUnknownStorageType));

  // The next two errors come from the layered store's constructor and must reach the caller
  // unchanged: one for a configuration without a path, one for a path that is not empty.
  UpsideDownVosk no_path(std::string(store::layered::kName),
                         store::KVStoreConfig::object(), nullptr);
  EXPECT_EQ(no_path.Open().message(), "must specify path");
  UpsideDownVosk disk(std::string(store::layered::kName),
                      store::KVStoreConfig{{"path", "/tmp/x"}}, nullptr);
  EXPECT_EQ(disk.Open().message(), "invalid argument");
}

TEST(RegistrationTest, RegisteredUnderItsNameAndIdempotent) {
  testing::RegisterComponents();
  // Registering twice must neither fail nor disturb the entry, as the lookup and Open below show.
  RegisterUpsideDown();
  RegisterUpsideDown();
  auto ctor = registry::IndexTypeConstructorByName("upside_down");
  ASSERT_TRUE(ctor);
  // The registry's constructor gives an unopened index, so Open is a separate step that the caller
  // has to take.
  auto idx = ctor(store::layered::kName, testing::MemConfig(), nullptr);
  ASSERT_TRUE(idx.ok());
  EXPECT_TRUE((*idx)->Open().ok());
}

// --- analysis --------------------------------------------------------------

struct RowView {
  // Holds copies of the key and value, not views. Some callers pass Rows a temporary analysis
  // result, which may be destroyed before the loop over the views begins; borrowed bytes would
  // then dangle.
  RowKind kind;
  std::string key;
  std::string value;
};

// Keeps the order of the analysis result, which callers rely on: they pick rows by position and
// take the last one as the back-index row.
std::vector<RowView> Rows(const AnalysisResult& r) {
  std::vector<RowView> out;
  for (IndexRow* row : r.Rows) {
    auto* u = dynamic_cast<UpsideDownVoskRow*>(row);
    EXPECT_NE(u, nullptr);
    out.push_back({u->kind(), u->Key(), u->Value()});
  }
  return out;
}

TEST(AnalyzeTest, RowsOfOneQuote) {
  auto idx = OpenIndex();
  auto doc = QuoteDocument("k1", "Hello World");
  auto result = idx->Analyze(*doc);
  EXPECT_EQ(result->DocID, "k1");
  std::vector<RowView> rows = Rows(*result);
  // Eight rows: field row 0, the stored text, field row 1, four postings (two terms in two fields)
  // and the back-index row. A field row comes ahead of the rows that use its index.
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(ToHex(rows[0].key), "66 00 00");
  EXPECT_EQ(ToHex(rows[0].value), "ff");
  EXPECT_EQ(rows[1].kind, RowKind::kStored);
  // 's', the id "k1", the FF that ends the id, then field 0 in two bytes. The value has no array
  // positions, so nothing follows.
  EXPECT_EQ(ToHex(rows[1].key), "73 6b 31 ff 00 00");
  EXPECT_EQ(rows[1].value, "tHello World");  // the full text, capitals kept
  EXPECT_EQ(ToHex(rows[2].key), "66 01 00");
  EXPECT_EQ(rows[2].value, "_all\xFF");

  // The norm is one over the square root of the field's length in tokens, here 2. It is computed
  // in double and then narrowed to float, so that the exact comparison below holds.
  float norm = static_cast<float>(1 / std::sqrt(2.0));
  std::set<std::string> postings;
  // The order of the four postings among themselves is not assumed, so their keys are gathered in
  // a set and compared as a whole afterwards.
  for (size_t i = 3; i < 7; ++i) {
    ASSERT_EQ(rows[i].kind, RowKind::kTermFrequency);
    auto tfr = NewTermFrequencyRowKV(rows[i].key, rows[i].value);
    ASSERT_TRUE(tfr.ok());
    EXPECT_EQ(tfr->freq, 1u);
    EXPECT_EQ(tfr->norm, norm);
    ASSERT_EQ(tfr->vectors.size(), 1u);
    // The text field's name is empty, so the composite's vectors name the
    // composite field itself.
    EXPECT_EQ(tfr->vectors[0].field, tfr->field);
    // Offsets are byte positions in "Hello World": "hello" covers 0 to 5 as token 1, and "world"
    // covers 6 to 11 as token 2.
    uint64_t start = tfr->term == "hello" ? 0 : 6;
    EXPECT_EQ(
        tfr->vectors[0],
        (TermVector{
            tfr->field, {}, tfr->term == "hello" ? 1u : 2u, start, start + 5}));
    postings.insert(tfr->Key());
  }
  EXPECT_EQ(postings,
            (std::set<std::string>{
                PostingKey(0, "hello", "k1"), PostingKey(0, "world", "k1"),
                PostingKey(1, "hello", "k1"), PostingKey(1, "world", "k1")}));

  ASSERT_EQ(rows[7].kind, RowKind::kBackIndex);
  auto back = NewBackIndexRowKV(rows[7].key, rows[7].value);
  ASSERT_TRUE(back.ok());
  // One terms entry for the text field and one for "_all", each listing both terms. A later update
  // or delete finds the postings to remove from these lists, so a term left out here would leave
  // its posting behind.
  ASSERT_EQ(back->termsEntries.size(), 2u);
  for (const auto& e : back->termsEntries) {
    std::set<std::string> terms(e.terms.begin(), e.terms.end());
    EXPECT_EQ(terms, (std::set<std::string>{"hello", "world"}));
  }
  // Only the text field was stored. The composite has postings but no stored row, and so no store
  // entry.
  ASSERT_EQ(back->storedEntries.size(), 1u);
  EXPECT_EQ(back->storedEntries[0].GetField(), 0u);

  // A second document with the same field names creates no field rows.
  auto doc2 = QuoteDocument("k2", "again");
  // Both names are in the field cache since the first analysis, although that result was never
  // written to the store.
  for (const RowView& r : Rows(*idx->Analyze(*doc2))) {
    EXPECT_NE(r.kind, RowKind::kField);
  }
}

TEST(AnalyzeTest, FieldShapes) {
  auto idx = OpenIndex();

  // Values of one field name in an array: one posting per term, frequencies
  // and lengths summed.
  auto arr = QuoteDocument("a", std::vector<std::string>{"red fox", "red"});
  // The two values count as one field of 2 + 1 = 3 tokens, hence the norm of 1/sqrt(3). "red"
  // occurs in both values and gets frequency 2, "fox" gets 1. The loop checks postings of the text
  // field and of "_all" alike.
  auto result = idx->Analyze(*arr);
  int stored = 0;
  for (const RowView& r : Rows(*result)) {
    if (r.kind == RowKind::kStored) ++stored;
    if (r.kind != RowKind::kTermFrequency) continue;
    auto tfr = NewTermFrequencyRowKV(r.key, r.value);
    ASSERT_TRUE(tfr.ok());
    EXPECT_EQ(tfr->norm, static_cast<float>(1 / std::sqrt(3.0)));
    EXPECT_EQ(tfr->freq, tfr->term == "red" ? 2u : 1u) << tfr->term;
  }
  // Postings are combined across the array, but stored values are not: each of the two texts keeps
  // its own row.
  EXPECT_EQ(stored, 2);

  // Only stop words: an empty terms entry and no posting.
  auto stop = QuoteDocument("s", "the and of");
  result = idx->Analyze(*stop);
  for (const RowView& r : Rows(*result)) {
    EXPECT_NE(r.kind, RowKind::kTermFrequency);
  }
  auto back =
      NewBackIndexRowKV(Rows(*result).back().key, Rows(*result).back().value);
  ASSERT_TRUE(back.ok());
  // Both fields keep an entry in the back index even though the analyzer left no term for either.
  ASSERT_EQ(back->termsEntries.size(), 2u);
  EXPECT_TRUE(back->termsEntries[0].terms.empty());

  // Indexed but not stored: postings, no stored row, no store entry.
  auto unstored = QuoteDocument("u", std::vector<std::string>{"quick"},
                                document::IndexField);
  result = idx->Analyze(*unstored);
  int postings = 0;
  for (const RowView& r : Rows(*result)) {
    EXPECT_NE(r.kind, RowKind::kStored);
    if (r.kind == RowKind::kTermFrequency) {
      ++postings;
      auto tfr = NewTermFrequencyRowKV(r.key, r.value);
      ASSERT_TRUE(tfr.ok());
      // In this fresh index the text field is field 0. It was given the index option alone, so its
      // posting carries no term vectors.
      if (tfr->field == 0) {
        EXPECT_TRUE(tfr->vectors.empty());
      }
    }
  }
  // "quick" gives one posting in the text field and one in "_all".
  EXPECT_EQ(postings, 2);
}

TEST(AnalyzeTest, StoredTypeFollowsTheFieldKind) {
  auto idx = OpenIndex();
  auto doc = document::NewDocument("k");
  auto when = document::NewDateTimeFieldWithIndexingOptions(
      "when", {}, analysis::DateTime{1577923200, 0, 0},
      document::IndexField | document::StoreField);
  ASSERT_TRUE(when.ok());
  doc->AddField(std::move(*when));
  // The array position 3 given here has to come back from the stored row's key, which is where
  // positions of array elements are kept apart.
  doc->AddField(std::make_unique<document::TextField>(
      "title", std::vector<uint64_t>{3}, testing::kTextOptions,
      testing::StandardAnalyzer(), "Some Title"));
  auto result = idx->Analyze(*doc);
  std::vector<std::pair<uint16_t, uint8_t>> stored;
  int date_postings = 0;
  for (const RowView& r : Rows(*result)) {
    if (r.kind == RowKind::kStored) {
      auto row = NewStoredRowKV(r.key, r.value);
      ASSERT_TRUE(row.ok());
      stored.emplace_back(row->field, row->typ);
      if (row->typ == 't') {
        EXPECT_EQ(row->arrayPositions, (std::vector<uint64_t>{3}));
      }
    }
    if (r.kind == RowKind::kTermFrequency) {
      auto row = NewTermFrequencyRowKV(r.key, r.value);
      ASSERT_TRUE(row.ok());
      // Field 0 is "when", the first name this index saw.
      if (row->field == 0) ++date_postings;
    }
  }
  EXPECT_EQ(stored,
            (std::vector<std::pair<uint16_t, uint8_t>>{{0, 'd'}, {1, 't'}}));
  // A single date is indexed under 16 different terms, each with its own posting, while it is
  // stored in one row.
  EXPECT_EQ(date_postings, 16);

  auto text = document::TextField("", {}, document::IndexField, nullptr, "x");
  auto all = document::NewCompositeFieldWithIndexingOptions(
      "_all", true, {}, {}, document::IndexField);
  // The type byte depends on the kind of field alone: the fields here are neither stored nor
  // analysed, and the text field even has no analyzer.
  EXPECT_EQ(encodeFieldType(text), 't');
  EXPECT_EQ(encodeFieldType(*all), 'c');
}

// --- updates ---------------------------------------------------------------

TEST(UpdateTest, ScenariosOfOneAndTwoDocuments) {
  auto idx = OpenIndex();
  store::KVStore* kv = idx->store();

  auto d1 = QuoteDocument("k1", "hello world");
  ASSERT_TRUE(idx->Update(*d1).ok());
  EXPECT_EQ(idx->docCount(), 1u);
  // Dictionary counts are kept per field, so each term has one count under the text field and
  // another under "_all".
  for (uint16_t f : {0, 1}) {
    EXPECT_EQ(DictCount(kv, f, "hello"), 1);
    EXPECT_EQ(DictCount(kv, f, "world"), 1);
  }
  // version, 2 field rows, stored row, 4 postings, back index, 4 dictionary.
  EXPECT_EQ(DumpRows(kv).size(), 13u);

  auto d2 = QuoteDocument("k2", "hello planet");
  ASSERT_TRUE(idx->Update(*d2).ok());
  EXPECT_EQ(idx->docCount(), 2u);
  EXPECT_EQ(DictCount(kv, 0, "hello"), 2);
  EXPECT_EQ(DictCount(kv, 1, "hello"), 2);
  EXPECT_EQ(DictCount(kv, 1, "planet"), 1);

  // The same id and text again changes nothing.
  auto before = DumpRows(kv);
  auto d1_again = QuoteDocument("k1", "hello world");
  ASSERT_TRUE(idx->Update(*d1_again).ok());
  // The update finds the old postings in the back-index row and adds to no count. If it treated
  // the document as new, "hello" would go from 2 to 3 while still having two postings.
  EXPECT_EQ(DumpRows(kv), before);
  EXPECT_EQ(idx->docCount(), 2u);

  // New text lacking "world": its postings go, its counts drop to 0 and stay
  // as rows with value 00; the new term comes in with +1.
  auto d1_new = QuoteDocument("k1", "hello moon");
  ASSERT_TRUE(idx->Update(*d1_new).ok());
  EXPECT_EQ(idx->docCount(), 2u);
  auto rows = DumpRows(kv);
  for (uint16_t f : {0, 1}) {
    SCOPED_TRACE(f);
    EXPECT_EQ(rows.count(PostingKey(f, "world", "k1")), 0u);
    EXPECT_EQ(rows.count(PostingKey(f, "moon", "k1")), 1u);
    // The dictionary row outlives its last posting: a merge can bring the count to 0 but does not
    // remove the key.
    ASSERT_EQ(rows.count(DictKey(f, "world")), 1u);
    EXPECT_EQ(ToHex(rows[DictKey(f, "world")]), "00");
    EXPECT_EQ(DictCount(kv, f, "moon"), 1);
    EXPECT_EQ(DictCount(kv, f, "hello"), 2);
  }
  // The length 6 has to be given because the key ends in two zero bytes; built from the literal
  // alone, the string would stop after FF. The key is the same for both texts, so the stored row
  // is rewritten in place, with 't' in front of the new text.
  EXPECT_EQ(rows.count(std::string("sk1\xFF\x00\x00", 6)), 1u);
  EXPECT_EQ(rows[std::string("sk1\xFF\x00\x00", 6)], "thello moon");

  // Indexing the old text again brings the count back from 0 to 1.
  auto d1_old = QuoteDocument("k1", "hello world");
  ASSERT_TRUE(idx->Update(*d1_old).ok());
  EXPECT_EQ(DictCount(kv, 0, "world"), 1);
  EXPECT_EQ(DictCount(kv, 0, "moon"), 0);

  auto stats = idx->StatsMap();
  // Five successful Update calls, counting the one that changed no row. Replacing a document is an
  // update too and adds nothing to "deletes".
  EXPECT_EQ(stats["updates"], 5);
  EXPECT_EQ(stats["errors"], 0);
  EXPECT_EQ(stats["deletes"], 0);
  EXPECT_EQ(stats.count("kv"), 0u);
  EXPECT_GT(stats["analysis_time"].get<uint64_t>(), 0u);
  // Each quote counts its text twice: its own field and "_all".
  EXPECT_EQ(stats["num_plain_text_bytes_indexed"],
            2 * (11 + 12 + 11 + 10 + 11));
  EXPECT_EQ(idx->Stats()["updates"], 5);
}

TEST(UpdateTest, StoredValuesFollowTheDocument) {
  auto idx = OpenIndex();
  auto two = QuoteDocument("k", std::vector<std::string>{"one", "two"});
  ASSERT_TRUE(idx->Update(*two).ok());
  EXPECT_EQ(RowsWithPrefix(idx->store(), "sk").size(), 2u);
  auto one = QuoteDocument("k", std::vector<std::string>{"three"});
  ASSERT_TRUE(idx->Update(*one).ok());
  // The new version has one value where the old had two. The row of the second value is not
  // overwritten by anything, so it disappears only because the back-index row recorded it and the
  // new rows lack it.
  auto stored = RowsWithPrefix(idx->store(), "sk");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored.begin()->second, "tthree");
}

TEST(UpdateTest, UnreadableBackIndexRowFailsAndWritesNothing) {
  auto idx = OpenIndex();
  auto d = QuoteDocument("k1", "hello");
  ASSERT_TRUE(idx->Update(*d).ok());
  // Overwrites the document's back-index row behind the index's back with bytes that do not parse
  // as one. Without a readable row the update cannot tell which postings and counts to take away,
  // so it has to stop before writing.
  testing::WriteRows(idx->store(), {{"bk1", Hex("0A 05 08")}});
  auto before = DumpRows(idx->store());
  auto again = QuoteDocument("k1", "other words");
  errors::Status st = idx->Update(*again);
  EXPECT_EQ(st.message(), "unexpected EOF");
  EXPECT_EQ(DumpRows(idx->store()), before);
  EXPECT_EQ(idx->StatsMap()["errors"], 1);
  EXPECT_EQ(idx->docCount(), 1u);
}

TEST(UpdateTest, UnwritableIdsAreRefused) {
  auto idx = OpenIndex();
  auto before = DumpRows(idx->store());
  auto empty = QuoteDocument("", "hello");
  EXPECT_EQ(idx->Update(*empty).message(), "document id cannot be empty");
  // The literal is split because a hex escape takes as many hex digits as follow: "\xFFb" would be
  // read as one escape. The byte matters because FF marks the end of a document id inside row
  // keys.
  auto sep = QuoteDocument(std::string("a\xFF"
                                       "b"),
                           "hello");
  EXPECT_EQ(idx->Update(*sep).message(),
            "document id cannot contain the byte 0xff");
  // The refusal comes before analysis, so not even the field rows of the refused documents appear.
  EXPECT_EQ(DumpRows(idx->store()), before);
  EXPECT_EQ(idx->docCount(), 0u);
}

// UpdateInOrder must leave the store, the document count, the counters and
// every outcome exactly as one Update per document, in order, does, even
// when a document is analysed before the one ahead of it (maybe with the
// same id) is written.
TEST(UpdateTest, InOrderMatchesOneUpdatePerDocument) {
  struct Doc {
    std::string id;
    std::string text;
  };
  struct Case {
    std::string name;
    std::vector<Doc> docs;
  };
  const std::string sep(
      "a\xFF"
      "b");
  // The cases aim at what batching could get wrong: an empty call, a document replaced by its
  // direct neighbour or by one much later, an exact repeat, a replacement with no terms left ("the
  // and of"), and refused ids, which take an outcome but must not disturb the documents around
  // them.
  const std::vector<Case> cases = {
      {"nothing", {}},
      {"one", {{"k1", "hello world"}}},
      {"distinct ids",
       {{"k1", "hello world"}, {"k2", "hello planet"}, {"k3", "moon"}}},
      {"same id back to back",
       {{"k1", "hello world"},
        {"k1", "hello moon"},
        {"k1", "world again"},
        {"k2", "hello"},
        {"k2", "hello"}}},
      {"same id far apart",
       {{"k1", "hello world"},
        {"k2", "planet"},
        {"k3", "moon world"},
        {"k1", "only planet"},
        {"k2", "the and of"}}},
      {"refused ids between",
       {{"", "hello"},
        {"k1", "hello"},
        {sep, "world"},
        {"", "x"},
        {"k1", "world"},
        {sep, "y"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto one_by_one = OpenIndex();
    auto in_order = OpenIndex();
    std::vector<std::string> want;
    for (const Doc& d : c.docs) {
      auto doc = QuoteDocument(d.id, d.text);
      // An accepted document leaves an empty message, so the list records successes and refusals
      // alike, one entry per position.
      want.push_back(one_by_one->Update(*doc).message());
    }
    std::vector<std::string> got;
    std::mutex mu;
    std::vector<size_t> positions;
    errors::Status st = in_order->UpdateInOrder(
        c.docs.size(), [&](size_t n) { return std::string_view(c.docs[n].id); },
        [&](size_t n) {
          {
            // The source can be called from several threads at once, as documents are made and
            // analysed on workers too. The positions therefore arrive in any order and need a
            // lock.
            std::lock_guard lock(mu);
            positions.push_back(n);
          }
          return Index::OrderedDocument{
              QuoteDocument(c.docs[n].id, c.docs[n].text), {}};
        },
        [&](size_t n, errors::Status st) {
          // Outcomes come one at a time in position order, so the number already received is the
          // position expected next, and no lock is needed here.
          EXPECT_EQ(n, got.size());
          got.push_back(st.message());
        });
    EXPECT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(got, want);
    std::vector<size_t> all(c.docs.size());
    for (size_t n = 0; n < all.size(); ++n) all[n] = n;
    std::sort(positions.begin(), positions.end());
    // After sorting, the positions must be 0 to n-1: the source is asked once for each position,
    // the refused ones included, with no repeats.
    EXPECT_EQ(positions, all);
    EXPECT_EQ(DumpRows(in_order->store()), DumpRows(one_by_one->store()));
    EXPECT_EQ(in_order->docCount(), one_by_one->docCount());
    auto stats = in_order->StatsMap();
    auto want_stats = one_by_one->StatsMap();
    // The time counters are left out because they differ from run to run.
    for (const char* counter :
         {"updates", "errors", "num_plain_text_bytes_indexed"}) {
      EXPECT_EQ(stats[counter], want_stats[counter]) << counter;
    }
  }
}

// The index asks its store to keep back-index and stored rows packed: a
// bulk load takes less memory than with packing turned off in the store's
// configuration, and updates and deletes afterwards, which read those rows,
// leave both stores with the same rows.
TEST(UpdateTest, BackIndexAndStoredRowsArePackedAndStillRead) {
  testing::RegisterComponents();
  auto open = [](store::KVStoreConfig config) {
    // The index is built directly, not through OpenIndex, so that the store's configuration can be
    // chosen for each of the two.
    auto idx = std::make_unique<UpsideDownVosk>(
        std::string(store::layered::kName), std::move(config),
        NewAnalysisQueue(2));
    errors::Status st = idx->Open();
    EXPECT_TRUE(st.ok()) << st.message();
    return idx;
  };
  std::vector<std::string> ids;
  for (int i = 0; i < 3000; ++i) ids.push_back("doc" + std::to_string(i));
  auto load = [&](UpsideDownVosk& idx) {
    // The counter covers the whole process, and the first index is still alive while the second
    // one loads. Only the growth during the load belongs to the index being measured.
    const size_t before = store::layered::SortedRun::AllocatedBytes();
    errors::Status st = idx.UpdateInOrder(
        ids.size(), [&](size_t n) { return std::string_view(ids[n]); },
        [&](size_t n) {
          return Index::OrderedDocument{
              QuoteDocument(ids[n], "words of quote " + std::to_string(n % 97) +
                                        " and of quote " + ids[n]),
              {}};
        },
        [](size_t, errors::Status st) { EXPECT_TRUE(st.ok()); });
    EXPECT_TRUE(st.ok()) << st.message();
    return store::layered::SortedRun::AllocatedBytes() - before;
  };
  auto packed = open(testing::MemConfig());
  const size_t packed_bytes = load(*packed);
  // The same in-memory store with the list of packed row kinds emptied, which turns packing off.
  // The nested pairs form a JSON object with two members.
  auto plain = open({{"path", ""}, {"packed_first_bytes", ""}});
  const size_t plain_bytes = load(*plain);
  // Asks for a saving of more than a tenth: if the plain load took 1000 bytes, the packed one
  // would have to stay under 900. A bare "less than" could pass on a trivial difference.
  EXPECT_LT(packed_bytes, plain_bytes - plain_bytes / 10);

  for (UpsideDownVosk* idx : {packed.get(), plain.get()}) {
    // The first, a middle and the last document of the load are replaced. Each replacement reads
    // the old back-index row, so rows from different parts of the bulk-loaded content get
    // unpacked.
    for (int i : {0, 1500, 2999}) {
      auto doc = QuoteDocument(ids[i], "replaced words");
      ASSERT_TRUE(idx->Update(*doc).ok());
    }
    ASSERT_TRUE(idx->Delete(ids[7]).ok());
  }
  EXPECT_EQ(DumpRows(packed->store()), DumpRows(plain->store()));
  // 3000 loaded less one deleted; the three replacements leave the count alone.
  EXPECT_EQ(packed->docCount(), 2999u);
}

// A position the source could not make a document for takes the source's
// error (or a missing document's) as its outcome, and the rest still go in;
// with a closed queue, documents are analysed on the caller's thread.
TEST(UpdateTest, InOrderPassesSourceErrorsOn) {
  std::shared_ptr<AnalysisQueue> closed = NewAnalysisQueue(2);
  closed->Close();
  // The last position repeats the first one's id, and its document cannot
  // be made either: the first document stands.
  const std::vector<std::string> ids = {"k0", "k1", "k2", "k3", "k0"};
  auto one_by_one = OpenIndex();
  // The reference index gets just the two documents the source below can deliver, at positions 0
  // and 3. The failing positions must leave no trace in the rows.
  for (size_t n : {0, 3}) {
    auto doc = QuoteDocument(ids[n], "hello");
    ASSERT_TRUE(one_by_one->Update(*doc).ok());
  }
  for (bool open_queue : {true, false}) {
    SCOPED_TRACE(open_queue ? "open queue" : "closed queue");
    auto idx = OpenIndex(open_queue ? nullptr : closed);
    std::vector<std::string> got;
    errors::Status st = idx->UpdateInOrder(
        ids.size(), [&](size_t n) { return std::string_view(ids[n]); },
        [&](size_t n) -> Index::OrderedDocument {
          // Three kinds of answer: an error without a document, neither a document nor an error,
          // and a document. The second kind has no error of its own to pass on, so UpdateInOrder
          // supplies a message for it.
          switch (n) {
            case 1:
            case 4:
              return {nullptr, errors::New("cannot map")};
            case 2:
              return {nullptr, {}};
            default:
              return {QuoteDocument(ids[n], "hello"), {}};
          }
        },
        [&](size_t, errors::Status st) { got.push_back(st.message()); });
    EXPECT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(got, (std::vector<std::string>{"", "cannot map",
                                             "document source gave no document",
                                             "", "cannot map"}));
    // "k0" and "k3". The failure at position 4 repeats the id "k0" but does not delete or replace
    // the document written at position 0.
    EXPECT_EQ(idx->docCount(), 2u);
    EXPECT_EQ(DictCount(idx->store(), 0, "hello"), 2);
    EXPECT_EQ(DumpRows(idx->store()), DumpRows(one_by_one->store()));
  }
}

// Many more documents than the window between the feeder and the writer,
// with the writer or the source stalling now and then so that either side
// has to park and be woken again: every position still comes out once, in
// order, with the rows of one Update per document.
TEST(UpdateTest, InOrderSurvivesStallsOnEitherSide) {
  struct Case {
    const char* name;
    size_t count;
    size_t slow_source_every;  // 0: never
    size_t slow_writer_every;
  };
  const Case cases[] = {
      {"no stalls", 500, 0, 0},
      {"slow source", 300, 7, 0},
      {"slow writer", 300, 0, 5},
      {"both", 300, 11, 13},
  };
  // Ids repeat every 97 positions, so each case replaces documents within one call. The text
  // changes with every repeat: position 0 is "word0 other0", and position 97, the same id "k0", is
  // "word6 other6". Writing two versions in the wrong order would therefore show in the rows.
  auto id = [](size_t n) { return "k" + std::to_string(n % 97); };
  auto text = [](size_t n) {
    return "word" + std::to_string(n % 13) + " other" + std::to_string(n % 7);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto one_by_one = OpenIndex();
    auto in_order = OpenIndex();
    for (size_t n = 0; n < c.count; ++n) {
      auto doc = QuoteDocument(id(n), text(n));
      ASSERT_TRUE(one_by_one->Update(*doc).ok());
    }
    std::mutex mu;
    std::vector<size_t> sourced;
    std::vector<size_t> outcomes;
    // The id callback returns a view, so the strings have to live until UpdateInOrder returns. A
    // view of what id(n) returns would dangle at once.
    std::vector<std::string> ids(c.count);
    for (size_t n = 0; n < c.count; ++n) ids[n] = id(n);
    errors::Status st = in_order->UpdateInOrder(
        c.count, [&](size_t n) { return std::string_view(ids[n]); },
        [&](size_t n) {
          // The first test guards the remainder: 0 means no stalls and must not be used as a
          // divisor.
          if (c.slow_source_every && n % c.slow_source_every == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(300));
          }
          {
            std::lock_guard lock(mu);
            sourced.push_back(n);
          }
          return Index::OrderedDocument{QuoteDocument(id(n), text(n)), {}};
        },
        [&](size_t n, errors::Status st) {
          EXPECT_TRUE(st.ok()) << n << ": " << st.message();
          outcomes.push_back(n);
          if (c.slow_writer_every && n % c.slow_writer_every == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(300));
          }
        });
    EXPECT_TRUE(st.ok()) << st.message();
    std::vector<size_t> all(c.count);
    for (size_t n = 0; n < all.size(); ++n) all[n] = n;
    std::sort(sourced.begin(), sourced.end());
    // Sources may run out of order and are compared sorted; outcomes are compared as they came,
    // because their order is part of the contract.
    EXPECT_EQ(sourced, all);
    EXPECT_EQ(outcomes, all);
    EXPECT_EQ(DumpRows(in_order->store()), DumpRows(one_by_one->store()));
    EXPECT_EQ(in_order->docCount(), one_by_one->docCount());
  }
}

TEST(UpdateTest, DeleteRemovesWhatTheDocumentWrote) {
  auto idx = OpenIndex();
  auto d1 = QuoteDocument("k1", "hello world");
  auto d2 = QuoteDocument("k2", "hello");
  ASSERT_TRUE(idx->Update(*d1).ok());
  ASSERT_TRUE(idx->Update(*d2).ok());
  auto with_k2 = DumpRows(idx->store());
  ASSERT_TRUE(idx->Delete("k1").ok());
  // Deleting an unknown id succeeds and changes nothing; the counter checked below stays at 1 for
  // the two calls.
  ASSERT_TRUE(idx->Delete("absent").ok());
  EXPECT_EQ(idx->docCount(), 1u);
  auto rows = DumpRows(idx->store());
  // Postings, stored rows and the back-index row all carry the document id in their keys, so any
  // leftover would contain "k1". Dictionary rows carry only field and term, and they stay.
  for (const auto& [k, v] : rows) {
    EXPECT_EQ(k.find("k1"), std::string::npos) << ToHex(k);
  }
  // "hello" falls from 2 to 1 because k2 still has it, and "world" from 1 to 0.
  EXPECT_EQ(DictCount(idx->store(), 0, "hello"), 1);
  EXPECT_EQ(DictCount(idx->store(), 0, "world"), 0);
  EXPECT_EQ(idx->StatsMap()["deletes"], 1);
}

// Calls batchRows directly with rows built by hand, without analysis or a back-index row, so that
// the dictionary arithmetic can be followed on its own.
TEST(UpdateTest, BatchRowsCombinesDeltasOfSeveralLists) {
  auto idx = OpenIndex();
  TermFrequencyRow a1 = NewTermFrequencyRow("ant", 0, "d1", 1, 1.0f);
  TermFrequencyRow a2 = NewTermFrequencyRow("ant", 0, "d2", 1, 1.0f);
  TermFrequencyRow a3 = NewTermFrequencyRow("ant", 0, "d3", 1, 1.0f);
  TermFrequencyRow b1 = NewTermFrequencyRow("bee", 1, "d1", 2, 0.5f);
  StoredRow s1 = NewStoredRow("d1", 0, {}, 't', "ant bee");
  RowList first = {&a1, &b1, &s1};
  RowList second = {&a2, &a3};
  const RowList* adds[] = {&first, &second};
  auto writer = idx->store()->Writer();
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(idx->batchRows(writer->get(), adds, {}, {}).ok());
  // One posting of "ant" in the first list and two in the second add up to 3. "bee" counts 1
  // although its frequency is 2, since the dictionary counts postings, not occurrences. The stored
  // row has no dictionary entry at all.
  EXPECT_EQ(DictCount(idx->store(), 0, "ant"), 3);
  EXPECT_EQ(DictCount(idx->store(), 1, "bee"), 1);
  auto rows = DumpRows(idx->store());
  EXPECT_EQ(rows[PostingKey(1, "bee", "d1")], b1.Value());
  EXPECT_EQ(rows[s1.Key()], "tant bee");

  RowList gone = {&a1, &a3, &b1};
  const RowList* deletes[] = {&gone};
  // The same writer takes a second batch, this time with a delete list alone: "ant" loses two of
  // its three postings, and "bee" its single one.
  ASSERT_TRUE(idx->batchRows(writer->get(), {}, {}, deletes).ok());
  EXPECT_EQ(DictCount(idx->store(), 0, "ant"), 1);
  EXPECT_EQ(DictCount(idx->store(), 1, "bee"), 0);
  rows = DumpRows(idx->store());
  EXPECT_EQ(rows.count(PostingKey(0, "ant", "d1")), 0u);
  EXPECT_EQ(rows.count(PostingKey(0, "ant", "d2")), 1u);
  EXPECT_TRUE((*writer)->Close().ok());
}

// --- prepared adds ---------------------------------------------------------

// A writer whose batches record what they are given, in order, and whose
// execution only notes the batch: the batch a write produces, byte for byte.
struct RecordedBatch {
  // The sizes and counts the writer was asked for. They are compared too, because a store may set
  // up its batch from them before it sees any operation.
  store::KVBatchOptions options;
  std::vector<std::string> ops;  // "set <key> = <value>", "merge ...", ...
};

// Writes into a RecordedBatch that it borrows. The record belongs to the writer, so it can still
// be inspected after the batch object has been destroyed.
class RecordingBatch final : public store::KVBatch {
 public:
  explicit RecordingBatch(RecordedBatch* out) : out_(out) {}
  void Set(std::string_view k, std::string_view v) override {
    out_->ops.push_back("set " + ToHex(k) + " = " + ToHex(v));
  }
  void Delete(std::string_view k) override {
    out_->ops.push_back("delete " + ToHex(k));
  }
  void Merge(std::string_view k, std::string_view o) override {
    out_->ops.push_back("merge " + ToHex(k) + " = " + ToHex(o));
  }
  // Drops the recorded operations but leaves the options as they were.
  void Reset() override { out_->ops.clear(); }
  errors::Status Close() override { return errors::Status(); }

 private:
  RecordedBatch* out_;
};

class RecordingWriter final : public store::KVWriter {
 public:
  errors::Status Close() override { return errors::Status(); }
  std::unique_ptr<store::KVBatch> NewBatch() override {
    // Adding at the end of a deque leaves references to its other elements valid, so batches
    // handed out earlier keep pointing at their own records. A vector could move them when it
    // grows.
    batches.emplace_back();
    return std::make_unique<RecordingBatch>(&batches.back());
  }
  errors::Result<store::KVBatchEx> NewBatchEx(
      const store::KVBatchOptions& options) override {
    // Tested before a batch is created, so a refused request leaves no record. The error stays
    // set, and later requests on the same writer fail as well.
    if (!fail_next.ok()) return fail_next;
    auto batch = NewBatch();
    batches.back().options = options;
    return store::KVBatchEx{std::vector<char>(options.TotalBytes),
                            std::move(batch)};
  }
  errors::Status ExecuteBatch(store::KVBatch*) override {
    // Counts the attempt even when execute_result makes it fail, which separates a batch that
    // failed in execution from one that was never executed.
    ++executed;
    return execute_result;
  }

  std::deque<RecordedBatch> batches;
  int executed = 0;
  errors::Status fail_next;
  errors::Status execute_result;
};

// The operations are compared as an ordered list: the same sets and merges in another order would
// count as a difference.
void ExpectSameBatch(const RecordedBatch& got, const RecordedBatch& want) {
  EXPECT_EQ(got.options.TotalBytes, want.options.TotalBytes);
  EXPECT_EQ(got.options.NumSets, want.options.NumSets);
  EXPECT_EQ(got.options.NumDeletes, want.options.NumDeletes);
  EXPECT_EQ(got.options.NumMerges, want.options.NumMerges);
  EXPECT_EQ(got.ops, want.ops);
}

// The prepared batch of an analysis is the batch batchRows makes of the
// same rows as its one add list, whatever the document's shape.
TEST(PreparedAddsTest, SameBatchAsBatchRowsForAnalysedDocuments) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
  };
  const std::vector<Case> cases = {
      {"first quote brings the field rows", {"Hello World"}},
      {"same field names again", {"hello again, world"}},
      {"repeated terms", {"la la la vie en rose la vie"}},
      {"long terms outgrow short strings",
       {"anticonstitutionnellement extraordinairement désintéressées"}},
      {"only stop words", {"the and of a"}},
      {"empty text", {""}},
      {"an array of values", {"first value", "second value", "first again"}},
      {"non-ASCII and digits", {"Ça coûte 12 € à Zürich, déjà 2024"}},
  };
  // One index serves all cases, so their order matters: only the first document brings field rows,
  // and the second shows the batch without them.
  auto idx = OpenIndex();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = QuoteDocument("k" + std::to_string(++n), c.texts);
    auto result = idx->Analyze(*doc);
    ASSERT_NE(result->prepared, nullptr);
    // The analysis result holds the prepared batch through a general base type. The cast gives
    // access to its layout and shows that it is this index type's own.
    auto* prepared = dynamic_cast<PreparedAdds*>(result->prepared.get());
    ASSERT_NE(prepared, nullptr);
    EXPECT_TRUE(prepared->Describes(result->Rows));

    RowList adds;
    for (IndexRow* row : result->Rows) {
      adds.push_back(dynamic_cast<UpsideDownVoskRow*>(row));
    }
    const RowList* add_lists[] = {&adds};
    RecordingWriter general;
    // The batch goes to the recording writer, so the index's store stays untouched and the cases
    // do not influence one another through it.
    ASSERT_TRUE(idx->batchRows(&general, add_lists, {}, {}).ok());
    RecordingWriter fast;
    ASSERT_TRUE(WritePreparedAdds(&fast, *prepared).ok());
    ASSERT_EQ(general.batches.size(), 1u);
    ASSERT_EQ(fast.batches.size(), 1u);
    EXPECT_EQ(fast.executed, 1);
    ExpectSameBatch(fast.batches[0], general.batches[0]);
  }
}

// Hand-made lists: equal dictionary keys collapse into one merge, every
// row kind is laid out, and rows that cannot be encoded prepare nothing.
TEST(PreparedAddsTest, HandMadeRowLists) {
  // a1 and a2 belong to different documents and have posting keys of their own, but they share
  // term and field, and with that the dictionary key.
  TermFrequencyRow a1 = NewTermFrequencyRow("ant", 0, "d1", 1, 1.0f);
  TermFrequencyRow a2 = NewTermFrequencyRow("ant", 0, "d2", 3, 0.25f);
  TermFrequencyRow b1 = NewTermFrequencyRow("bee", 1, "d1", 2, 0.5f);
  // Vectors with and without array positions, one of them in another field than the posting. The
  // position 300 does not fit in a single byte, so encoded lengths vary between entries.
  b1.vectors = {TermVector{1, {4, 300}, 2, 5, 8}, TermVector{0, {}, 7, 9, 12}};
  StoredRow s1 = NewStoredRow("d1", 0, {2, 300}, 't', "ant bee");
  FieldRow f1 = NewFieldRow(1, "_all");
  VersionRow v = NewVersionRow(Version);
  InternalRow i1 = NewInternalRow("_mapping", "{}");
  BackIndexRow back = NewBackIndexRow(
      "d1",
      {BackIndexTermsEntry{0, {"ant"}, ""}, BackIndexTermsEntry{1, {}, ""}},
      {BackIndexStoreEntry{0, {2, 300}, ""}});
  auto idx = OpenIndex();
  struct Case {
    const char* name;
    std::vector<IndexRow*> rows;
  };
  const std::vector<Case> cases = {
      {"no rows", {}},
      {"equal dictionary keys", {&a1, &b1, &a2, &s1}},
      {"every kind", {&v, &i1, &f1, &s1, &a1, &b1, &back}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto prepared = PrepareAdds(c.rows);
    ASSERT_NE(prepared, nullptr);
    EXPECT_TRUE(prepared->Describes(c.rows));
    RowList adds;
    for (IndexRow* row : c.rows) {
      adds.push_back(dynamic_cast<UpsideDownVoskRow*>(row));
    }
    const RowList* add_lists[] = {&adds};
    std::span<const RowList* const> lists;
    // With no rows, batchRows gets no list at all instead of one empty list. The prepared path
    // must still come to the same single empty batch.
    if (!adds.empty()) lists = add_lists;
    RecordingWriter general;
    ASSERT_TRUE(idx->batchRows(&general, lists, {}, {}).ok());
    RecordingWriter fast;
    ASSERT_TRUE(WritePreparedAdds(&fast, *prepared).ok());
    ASSERT_EQ(fast.batches.size(), 1u);
    ExpectSameBatch(fast.batches[0], general.batches[0]);
  }

  // A terms entry without its field cannot be encoded: nothing is prepared,
  // and the general path reports the error.
  BackIndexRow broken = NewBackIndexRow("d1", {BackIndexTermsEntry{}}, {});
  // The first row is fine on its own. One row that cannot be encoded is enough to give up the
  // whole batch, so a document is never prepared in part.
  std::vector<IndexRow*> with_broken = {&a1, &broken};
  EXPECT_EQ(PrepareAdds(with_broken), nullptr);
  // A row of another index type neither.
  struct ForeignRow final : IndexRow {
    // Its encoding functions succeed, so a null result can come only from the row's type. Without
    // the type check its bytes would enter the batch as if they were a row of this index.
    std::string Key() const override { return "x"; }
    size_t KeySize() const override { return 1; }
    errors::Result<size_t> KeyTo(uint8_t* b) const override {
      b[0] = 'x';
      return size_t{1};
    }
    std::string Value() const override { return ""; }
    size_t ValueSize() const override { return 0; }
    errors::Result<size_t> ValueTo(uint8_t*) const override {
      return size_t{0};
    }
  } foreign;
  std::vector<IndexRow*> with_foreign = {&a1, &foreign};
  EXPECT_EQ(PrepareAdds(with_foreign), nullptr);

  // The prepared rows are recognised by the list they came from.
  std::vector<IndexRow*> rows = {&a1, &b1};
  auto prepared = PrepareAdds(rows);
  ASSERT_NE(prepared, nullptr);
  // The copy holds the same pointers in another array. Describes goes by the list's address and
  // length, not by its contents, and so answers false here; an equal start with one row instead of
  // two is refused as well.
  std::vector<IndexRow*> copy = rows;
  EXPECT_FALSE(prepared->Describes(copy));
  EXPECT_FALSE(prepared->Describes(std::span<IndexRow* const>(rows).first(1)));
}

TEST(PreparedAddsTest, FailuresOfTheBatchAreReturned) {
  TermFrequencyRow a1 = NewTermFrequencyRow("ant", 0, "d1", 1, 1.0f);
  std::vector<IndexRow*> rows = {&a1};
  auto prepared = PrepareAdds(rows);
  ASSERT_NE(prepared, nullptr);
  RecordingWriter no_batch;
  no_batch.fail_next = errors::New("no batch today");
  EXPECT_EQ(WritePreparedAdds(&no_batch, *prepared).message(),
            "no batch today");
  // Without a batch there is nothing to execute, so the error has to end the write at once.
  EXPECT_EQ(no_batch.executed, 0);
  RecordingWriter failing;
  failing.execute_result = errors::New("execution failed");
  EXPECT_EQ(WritePreparedAdds(&failing, *prepared).message(),
            "execution failed");
}

// Through UpdateWithAnalysis: a new document goes the prepared way, a
// replaced one the general way, and a result whose rows changed after
// analysis is written as it now is. The store ends as if nothing had been
// prepared.
TEST(PreparedAddsTest, UpdatesWriteWhatTheGeneralPathWrites) {
  auto fast = OpenIndex();
  auto general = OpenIndex();
  const std::vector<std::pair<std::string, std::string>> docs = {
      {"k1", "the cat sat on the mat"},
      {"k2", "a cat and a dog"},
      {"k1", "the dog sat"},  // replaces k1: deletes "cat" and "mat"
      {"k3", "dog days"},
  };
  // Declared outside the loop because a result's Rows holds plain pointers: the row has to outlive
  // the update that writes it.
  StoredRow extra = NewStoredRow("k3", 7, {}, 't', "added after analysis");
  for (size_t i = 0; i < docs.size(); ++i) {
    SCOPED_TRACE(docs[i].first + " " + docs[i].second);
    for (UpsideDownVosk* idx : {fast.get(), general.get()}) {
      auto doc = QuoteDocument(docs[i].first, docs[i].second);
      auto result = idx->Analyze(*doc);
      // Without a prepared batch UpdateWithAnalysis has to take the general path, which makes this
      // index the reference.
      if (idx == general.get()) result->prepared.reset();
      // The prepared batch now covers fewer rows than the result lists. Writing it anyway would
      // lose the extra row without an error, so the list has to be checked before the batch is
      // used.
      if (i == 3) result->Rows.push_back(&extra);
      // The back-index row is read from the store as it is just before this write, since the
      // difference is computed against it. A row read before an earlier update of the same id
      // would give wrong deletes and counts.
      auto reader = idx->store()->Reader();
      ASSERT_TRUE(reader.ok());
      auto back = backIndexRowForDoc(reader->get(), docs[i].first);
      ASSERT_TRUE(back.ok());
      ASSERT_TRUE((*reader)->Close().ok());
      // A null pointer means the document is new. For the third entry the row of the first "k1" is
      // passed, so its old terms are removed.
      ASSERT_TRUE(idx->UpdateWithAnalysis(*doc, *result,
                                          back->has_value() ? &**back : nullptr)
                      .ok());
    }
    EXPECT_EQ(DumpRows(fast->store()), DumpRows(general->store()));
    EXPECT_EQ(fast->docCount(), general->docCount());
  }
  EXPECT_EQ(DumpRows(fast->store()).count(extra.Key()), 1u);
  // "cat" came from k1 and k2. Replacing k1 took one posting away, leaving 1, and the document
  // count is 3 for four updates.
  EXPECT_EQ(DictCount(fast->store(), 0, "cat"), 1);
  EXPECT_EQ(fast->docCount(), 3u);
}

TEST(InternalTest, SetAndDeleteInternal) {
  auto idx = OpenIndex();
  ASSERT_TRUE(idx->SetInternal("_mapping", "{}").ok());
  auto rows = DumpRows(idx->store());
  // The row key is 'i' followed by the caller's key, which keeps internal values apart from the
  // rows of documents and fields.
  ASSERT_EQ(rows.count("i_mapping"), 1u);
  EXPECT_EQ(rows["i_mapping"], "{}");
  auto reader = idx->Reader();
  ASSERT_TRUE(reader.ok());
  auto value = (*reader)->GetInternal("_mapping");
  ASSERT_TRUE(value.ok());
  // The result is an optional, so a missing key can be told from one with an empty value.
  EXPECT_EQ(value->value_or("absent"), "{}");
  ASSERT_TRUE((*reader)->Close().ok());
  ASSERT_TRUE(idx->DeleteInternal("_mapping").ok());
  EXPECT_EQ(DumpRows(idx->store()).count("i_mapping"), 0u);
}

// --- merge operator --------------------------------------------------------

std::string Operand(int64_t delta) {
  // The buffer is 10 bytes and zero-filled, so whatever PutDelta does not write is still defined.
  // Partial merges below give 8 bytes, and FullMerge has to accept both lengths.
  std::string op(10, '\0');
  PutDelta(op.data(), delta);
  return op;
}

TEST(MergeTest, FullAndPartialMerge) {
  const upsideDownMerge& mo = *mergeOperator();
  EXPECT_EQ(mo.Name(), "upsideDownMerge");
  std::string key = DictKey(1, "abc");
  struct Case {
    const char* name;
    std::optional<std::string> existing;
    std::vector<int64_t> deltas;
    std::string want;  // hex of the count's varint
  };
  // Counts never go below zero and never wrap: 0 - 1 gives 0. In "deltas in order", AC 02 is the
  // varint of 300 (44 + 2 * 128); less 300 is 0, plus 5 is 5, less 2 is 3. The smallest int64 has
  // no positive counterpart, so subtracting it by negation would overflow; the result still has to
  // be 0.
  const std::vector<Case> cases = {
      {"zero minus one stays zero", Hex("00"), {-1}, "00"},
      {"absent plus two", std::nullopt, {2}, "02"},
      {"empty existing counts as zero", std::string(), {1}, "01"},
      {"deltas in order", Hex("AC 02"), {-300, 5, -2}, "03"},
      {"large negative",
       Hex("05"),
       {std::numeric_limits<int64_t>::min()},
       "00"},
      {"exact to zero", Hex("05"), {-5}, "00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ops;
    for (int64_t d : c.deltas) ops.push_back(Operand(d));
    std::string out;
    std::optional<std::string_view> existing;
    // Keeps a missing value apart from an empty one, as both are cases of their own. The view
    // points into the case, which outlives the call.
    if (c.existing) existing = *c.existing;
    ASSERT_TRUE(mo.FullMerge(key, existing, ops, &out));
    EXPECT_EQ(ToHex(out), c.want);
  }

  std::string combined;
  ASSERT_TRUE(mo.PartialMerge(key, Operand(1), Operand(1), &combined));
  EXPECT_EQ(combined.size(), 8u);
  std::string out;
  // A combined operand is itself an operand: +1 and +1 folded together and applied to a missing
  // count must give the 2 that the separate ones would.
  ASSERT_TRUE(mo.FullMerge(key, std::nullopt,
                           std::vector<std::string>{combined}, &out));
  EXPECT_EQ(ToHex(out), "02");
  ASSERT_TRUE(mo.PartialMerge(key, Operand(-3), Operand(1), &combined));
  // A partial merge does not know the count, so it must not stop at zero. With a count of 5, -3
  // and +1 should give 3; a sum cut off at 0 would leave 5.
  EXPECT_EQ(GetDelta(combined), -2);

  // What the index never produces is refused, never misread.
  EXPECT_FALSE(mo.FullMerge(key, std::string_view(Hex("80")),
                            std::vector<std::string>{Operand(1)}, &out));
  EXPECT_FALSE(
      mo.FullMerge(key, std::nullopt, std::vector<std::string>{"short"}, &out));
  EXPECT_FALSE(mo.FullMerge("d1", std::nullopt,
                            std::vector<std::string>{Operand(1)}, &out));
  EXPECT_FALSE(mo.PartialMerge(key, "x", Operand(1), &out));
}

}  // namespace
}  // namespace trovix::index::upsidedown
