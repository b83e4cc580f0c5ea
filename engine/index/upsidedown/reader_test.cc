/*
 * Indexes small documents, or writes raw rows straight into the store, and checks what the
 * snapshot readers return for them. The fixture's helpers form the path: Index updates the index,
 * Open takes a snapshot, Terms opens one term's postings and Ids drains them. A snapshot does not
 * see later writes, so tests that overwrite a row open a new reader afterwards. Term field readers
 * are closed before the index reader they came from. The last test needs no index and checks the
 * record and id types alone.
 */
#include "engine/index/upsidedown/reader.h"

#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "engine/index/upsidedown/test_bytes.h"
#include "engine/index/upsidedown/test_index.h"

namespace trovix::index::upsidedown {
namespace {

using testing::OpenIndex;
using testing::QuoteDocument;

class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { idx_ = OpenIndex(); }

  // Updating an id that is already present replaces its document, which some tests use to take a
  // term away from it. The ASSERT returns from this helper only, so the test body still runs on
  // after a failed update.
  void Index(const std::string& id, const std::string& text) {
    auto d = QuoteDocument(id, text);
    errors::Status st = idx_->Update(*d);
    ASSERT_TRUE(st.ok()) << st.message();
  }

  // Uses EXPECT because the ASSERT macros return without a value and so do not compile in a
  // function that returns one.
  std::unique_ptr<index::IndexReader> Open() {
    auto r = idx_->Reader();
    EXPECT_TRUE(r.ok());
    return std::move(*r);
  }

  // The result keeps using the index reader's snapshot, so r must stay open while the postings are
  // read.
  std::unique_ptr<index::TermFieldReader> Terms(index::IndexReader* r,
                                                std::string_view term,
                                                std::string_view field = "_all",
                                                bool vectors = false) {
    auto tfr = r->TermFieldReader(term, field, true, true, vectors);
    EXPECT_TRUE(tfr.ok()) << tfr.status().message();
    return std::move(*tfr);
  }

  // Every document id the reader yields through Next.
  static std::vector<std::string> Ids(index::TermFieldReader* tfr) {
    std::vector<std::string> ids;
    TermFieldDoc doc;
    while (true) {
      // The reader appends the id to the record instead of replacing it, so without the Reset the
      // second of "a" and "b" would come out as "ab".
      auto next = tfr->Next(&doc.Reset());
      EXPECT_TRUE(next.ok());
      // An error ends the loop as the null record does, so a reader that keeps failing cannot hang
      // the test.
      if (!next.ok() || *next == nullptr) break;
      ids.push_back(doc.ID.bytes());
    }
    return ids;
  }

  std::unique_ptr<UpsideDownVosk> idx_;
};

TEST_F(ReaderTest, PostingsComeOutInIdOrder) {
  // Indexed out of id order, so the sorted result must come from the order of the store's keys and
  // not from insertion.
  Index("b", "apple");
  Index("a", "apple pie");
  Index("c", "apple");
  auto r = Open();
  auto tfr = Terms(r.get(), "apple");
  EXPECT_EQ(tfr->Count(), 3u);
  EXPECT_EQ(Ids(tfr.get()), (std::vector<std::string>{"a", "b", "c"}));
  // Exhausted stays exhausted.
  auto again = tfr->Next(nullptr);
  ASSERT_TRUE(again.ok());
  // Stepping moves the cursor only while it is valid, so a call past the end finds nothing to
  // decode and returns null again.
  EXPECT_EQ(*again, nullptr);
  EXPECT_TRUE(tfr->Close().ok());
  EXPECT_EQ(*r->DocCount(), 3u);
  EXPECT_TRUE(r->Close().ok());
}

TEST_F(ReaderTest, Advance) {
  // The ids leave a gap at "b", so an advance can aim between two postings.
  Index("a", "kiwi");
  Index("c", "kiwi");
  auto r = Open();
  struct Step {
    const char* op;  // "advance" or "next"
    std::string id;
    const char* want;  // nullptr: none
  };
  // Advance lands on the first id at or after its target, wherever the cursor stands: "b" reaches
  // "c", and the fifth script goes back from "c" to "a". An empty target sorts before every id and
  // yields "a". An advance also marks the reader as started; otherwise the next in the fourth
  // script would yield "a" again instead of "c".
  const std::vector<std::vector<Step>> scripts = {
      {{"advance", "b", "c"}, {"next", "", nullptr}},
      {{"advance", "c", "c"}},
      {{"advance", "d", nullptr}},
      {{"advance", "a", "a"}, {"next", "", "c"}},
      {{"next", "", "a"}, {"advance", "b", "c"}, {"advance", "a", "a"}},
      {{"advance", "", "a"}},
  };
  // Each script copying the ids into the record, then viewing them in the
  // reader (the record's ID left empty).
  for (size_t s = 0; s < 2 * scripts.size(); ++s) {
    // Passes 0 to 5 copy the ids and 6 to 11 view them, so pass 7 is script 1 again in viewing
    // mode.
    const bool viewing = s >= scripts.size();
    SCOPED_TRACE(::testing::Message()
                 << s % scripts.size() << (viewing ? " viewing" : ""));
    auto tfr = Terms(r.get(), "kiwi");
    TermFieldDoc doc;
    for (const Step& step : scripts[s % scripts.size()]) {
      SCOPED_TRACE(std::string(step.op) + " " + step.id);
      doc.Reset();
      const bool advance = std::string(step.op) == "advance";
      std::string_view id;
      auto got = viewing
                     ? (advance ? tfr->AdvanceViewingID(
                                      IndexInternalID(step.id), &doc, &id)
                                : tfr->NextViewingID(&doc, &id))
                     : (advance ? tfr->Advance(IndexInternalID(step.id), &doc)
                                : tfr->Next(&doc));
      ASSERT_TRUE(got.ok());
      if (step.want == nullptr) {
        EXPECT_EQ(*got, nullptr);
      } else {
        ASSERT_EQ(*got, &doc);
        if (viewing) {
          EXPECT_TRUE(doc.ID.empty());
          // Checked before the next step, because the view points into the cursor's key and the
          // cursor is about to move.
          EXPECT_EQ(id, step.want);
        } else {
          EXPECT_EQ(doc.ID.bytes(), step.want);
        }
        EXPECT_EQ(doc.Freq, 1u);
      }
    }
    EXPECT_TRUE(tfr->Close().ok());
  }
  EXPECT_TRUE(r->Close().ok());
}

TEST_F(ReaderTest, AbsentTermsAndFields) {
  Index("k1", "hello world");
  Index("k1", "hello moon");  // "world" drops to count 0
  auto r = Open();
  struct Case {
    const char* name;
    std::string term;
    std::string field;
  };
  // The first two cases find no dictionary row, so their readers have no cursor and every step
  // returns null at once. "world" still has its row, with count 0, so its reader does open a
  // cursor, over no postings.
  for (const Case& c :
       std::vector<Case>{{"term nobody has", "zebra", "_all"},
                         {"field never seen", "hello", "nope"},
                         {"count dropped to 0", "world", "_all"}}) {
    SCOPED_TRACE(c.name);
    auto tfr = Terms(r.get(), c.term, c.field);
    EXPECT_EQ(tfr->Count(), 0u);
    auto next = tfr->Next(nullptr);
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(*next, nullptr);
    auto adv = tfr->Advance(IndexInternalID("a"), nullptr);
    ASSERT_TRUE(adv.ok());
    EXPECT_EQ(*adv, nullptr);
    EXPECT_TRUE(tfr->Close().ok());
  }
  // Absent terms count as started, never as finished.
  auto stats = idx_->StatsMap();
  EXPECT_EQ(stats["term_searchers_started"], 3);
  // Close counts a finish only when the reader holds its index reader, which is set once a
  // dictionary row has been found. Of the three readers only the one for "world" got that far.
  EXPECT_EQ(stats["term_searchers_finished"], 1);
  EXPECT_TRUE(r->Close().ok());
}

TEST_F(ReaderTest, PostingContent) {
  Index("k1", "Hello world");
  auto r = Open();

  auto plain = Terms(r.get(), "hello");
  TermFieldDoc doc;
  // Old content that Reset must clear, or the id would read "stalek1".
  doc.ID.Assign("stale");
  auto got = plain->Next(&doc.Reset());
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(*got, &doc);
  EXPECT_EQ(doc.ID.bytes(), "k1");
  EXPECT_EQ(doc.Freq, 1u);
  // This is 1/sqrt(2) rounded to float and widened to double, as the reader does it, so it differs
  // from the double nearest to 1/sqrt(2) from the eighth decimal on.
  EXPECT_EQ(doc.Norm, 0.7071067690849304);
  EXPECT_EQ(std::bit_cast<uint32_t>(static_cast<float>(doc.Norm)), 0x3F3504F3u);
  EXPECT_TRUE(doc.Term.empty());
  EXPECT_TRUE(doc.Vectors.empty());  // stored, but not asked for
  EXPECT_TRUE(plain->Close().ok());

  auto with_vectors = Terms(r.get(), "world", "", true);
  got = with_vectors->Next(nullptr);  // the reader's own record
  ASSERT_TRUE(got.ok());
  ASSERT_NE(*got, nullptr);
  ASSERT_EQ((*got)->Vectors.size(), 1u);
  const TermFieldVector& v = (*got)->Vectors[0];
  EXPECT_EQ(v.Field, "");
  // In "Hello world" the term is the second token, counted from 1, and covers bytes 6 up to but
  // not including 11.
  EXPECT_EQ(v.Pos, 2u);
  EXPECT_EQ(v.Start, 6u);
  EXPECT_EQ(v.End, 11u);
  EXPECT_GT(with_vectors->Size(), sizeof(UpsideDownVoskTermFieldReader));
  EXPECT_TRUE(with_vectors->Close().ok());

  auto id = r->InternalID("k1");
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*r->ExternalID(*id), "k1");
  auto dv = r->DocValueReader({});
  ASSERT_TRUE(dv.ok());
  // Succeeds only because no fields were named; with a field in the list the same call returns an
  // error.
  EXPECT_TRUE((*dv)->VisitDocValues(*id, [](auto, auto) {}).ok());
  EXPECT_EQ(*r->Fields(), (std::vector<std::string>{"", "_all"}));
  EXPECT_TRUE(r->Close().ok());

  // A closed reader refuses lookups instead of touching a closed snapshot.
  EXPECT_TRUE(r->Close().ok());
  auto late = r->TermFieldReader("hello", "_all", true, true, false);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.status().message(), "index reader is closed");
  EXPECT_FALSE(r->GetInternal("x").ok());
}

TEST_F(ReaderTest, SnapshotIsolation) {
  Index("a", "pear");
  // Opened while "a" is the sole document, so neither the new "b" nor the new text of "a" may show
  // up in it.
  auto before = Open();
  Index("b", "pear");
  Index("a", "plum");
  auto after = Open();

  auto old_view = Terms(before.get(), "pear");
  EXPECT_EQ(old_view->Count(), 1u);
  EXPECT_EQ(Ids(old_view.get()), (std::vector<std::string>{"a"}));
  EXPECT_EQ(*before->DocCount(), 1u);
  EXPECT_EQ(Terms(before.get(), "plum")->Count(), 0u);

  auto new_view = Terms(after.get(), "pear");
  // Adding "b" raises the count of "pear" by one and replacing the text of "a" lowers it by one,
  // so it is 1 again, now for another document.
  EXPECT_EQ(new_view->Count(), 1u);
  EXPECT_EQ(Ids(new_view.get()), (std::vector<std::string>{"b"}));
  EXPECT_EQ(*after->DocCount(), 2u);

  EXPECT_TRUE(old_view->Close().ok());
  EXPECT_TRUE(new_view->Close().ok());
  EXPECT_TRUE(before->Close().ok());
  EXPECT_TRUE(after->Close().ok());
}

TEST_F(ReaderTest, CorruptPostingIsAnError) {
  Index("k1", "fig");
  // Overwrites the posting just indexed. Field number 1 has to be that of "_all", or the reader
  // would go on reading the intact row. The single byte decodes as frequency 1 and leaves nothing
  // for the norm.
  testing::WriteRows(idx_->store(), {{testing::PostingKey(1, "fig", "k1"),
                                      testing::Hex("01")}});
  auto r = Open();
  // Opening still succeeds, since it reads only the dictionary row; the damaged posting shows at
  // the first Next.
  auto tfr = Terms(r.get(), "fig");
  auto got = tfr->Next(nullptr);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "invalid term frequency value, no norm");
  EXPECT_TRUE(tfr->Close().ok());

  // 0x80 announces a further varint byte that is not there, so zero bytes are read. This row is
  // parsed while opening, so here TermFieldReader itself fails.
  testing::WriteRows(idx_->store(),
                     {{testing::DictKey(1, "fig"), testing::Hex("80")}});
  auto r2 = Open();
  auto bad = r2->TermFieldReader("fig", "_all", true, true, false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(),
            "DictionaryRow parse Uvarint error, nread: 0");
  EXPECT_TRUE(r->Close().ok());
  EXPECT_TRUE(r2->Close().ok());
}

// Posting values of every shape the decoder meets: the usual one-byte
// frequency and five-byte norm, longer frequencies, shorter and longer norm
// varints (a norm is the low 32 bits of its varint), trailing vector bytes
// that were not asked for, and values cut short.
TEST_F(ReaderTest, PostingValueShapes) {
  struct Case {
    const char* name;
    const char* value_hex;
    uint64_t freq;
    uint32_t norm_bits;
    const char* error;  // null when the value decodes
  };
  // The usual value, the one with vector bytes and the one ending in 7f fit the six-byte shortcut;
  // the others take the general path, and both must agree. In the usual value the last byte, 03,
  // is shifted by 28 and gives the leading 3 of 0x3F3504F3. With 7f there, the bits above 32 drop
  // off and the top digit becomes F. "ac 02" is 44 + 2 * 128 = 300.
  const Case cases[] = {
      {"usual", "01 f3 89 d4 f9 03", 1, 0x3F3504F3u, nullptr},
      {"two-byte frequency", "ac 02 f3 89 d4 f9 03", 300, 0x3F3504F3u, nullptr},
      {"one-byte norm", "05 00", 5, 0, nullptr},
      {"vector bytes not asked for", "01 f3 89 d4 f9 03 00 01 02", 1,
       0x3F3504F3u, nullptr},
      {"six-byte norm varint", "01 f3 89 d4 f9 83 01", 1, 0x3F3504F3u, nullptr},
      {"top norm bits cut to 32", "01 f3 89 d4 f9 7f", 1, 0xFF3504F3u, nullptr},
      {"empty", "", 0, 0, "invalid term frequency value, invalid frequency"},
      {"unfinished frequency", "80", 0, 0,
       "invalid term frequency value, invalid frequency"},
      {"no norm", "01", 0, 0, "invalid term frequency value, no norm"},
      {"norm cut short", "01 f3 89 d4", 0, 0,
       "invalid term frequency value, no norm"},
  };
  Index("k1", "fig");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case overwrites the same key, so the reader must be opened after the write to see the
    // new value.
    testing::WriteRows(idx_->store(), {{testing::PostingKey(1, "fig", "k1"),
                                        testing::Hex(c.value_hex)}});
    auto r = Open();
    auto tfr = Terms(r.get(), "fig");
    TermFieldDoc doc;
    auto got = tfr->Next(&doc.Reset());
    if (c.error != nullptr) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.status().message(), c.error);
    } else {
      ASSERT_TRUE(got.ok()) << got.status().message();
      ASSERT_EQ(*got, &doc);
      EXPECT_EQ(doc.ID.bytes(), "k1");
      EXPECT_EQ(doc.Freq, c.freq);
      // Norm was widened from a float, so narrowing it is exact and gives back the stored bits.
      EXPECT_EQ(std::bit_cast<uint32_t>(static_cast<float>(doc.Norm)),
                c.norm_bits);
      EXPECT_TRUE(doc.Vectors.empty());
    }
    EXPECT_TRUE(tfr->Close().ok());
    EXPECT_TRUE(r->Close().ok());
  }
}

// Frequencies around and far past one varint byte, encoded by the row code,
// parsed back by it and read through both of the reader's decode paths:
// without term vectors (the common-shape shortcut and its general fallback)
// and with them.
TEST_F(ReaderTest, LargeFrequenciesRoundTripThroughRowsAndReader) {
  Index("k1", "fig");
  // 127 is the largest frequency that fits one varint byte, so without vectors it alone takes the
  // shortcut; 128 is stored as 80 01 and falls back. The last value needs 33 bits and would turn
  // into 0 if a step kept only 32.
  for (uint64_t freq :
       {uint64_t{127}, uint64_t{128}, uint64_t{300}, uint64_t{1} << 32}) {
    SCOPED_TRACE(freq);
    TermFrequencyRow row = NewTermFrequencyRow("fig", 1, "k1", freq, 0.25f);
    // One vector is enough whatever the frequency, as parsing does not require the two to match.
    // It also puts bytes after the norm, which the reader without vectors has to ignore.
    row.vectors.push_back(TermVector{1, {}, 1, 0, 3});
    const std::string value = row.Value();
    auto parsed = NewTermFrequencyRowKV(row.Key(), value);
    ASSERT_TRUE(parsed.ok()) << parsed.status().message();
    EXPECT_EQ(parsed->freq, freq);
    EXPECT_EQ(parsed->norm, 0.25f);
    EXPECT_EQ(parsed->vectors, row.vectors);

    testing::WriteRows(idx_->store(),
                       {{testing::PostingKey(1, "fig", "k1"), value}});
    for (bool vectors : {false, true}) {
      SCOPED_TRACE(vectors ? "with vectors" : "without vectors");
      auto r = Open();
      auto tfr = Terms(r.get(), "fig", "_all", vectors);
      TermFieldDoc doc;
      auto got = tfr->Next(&doc.Reset());
      ASSERT_TRUE(got.ok()) << got.status().message();
      ASSERT_EQ(*got, &doc);
      EXPECT_EQ(doc.Freq, freq);
      EXPECT_EQ(doc.Norm, 0.25);
      EXPECT_EQ(doc.Vectors.size(), vectors ? 1u : 0u);
      EXPECT_TRUE(tfr->Close().ok());
      EXPECT_TRUE(r->Close().ok());
    }
  }
}

// A text repeating one term 200 times, analysed and indexed as any document:
// the posting carries the whole count.
TEST_F(ReaderTest, AnIndexedTermRepeated200TimesKeepsItsFrequency) {
  std::string text;
  // 200 lies past the one-byte limit of 127, so the indexed posting carries a two-byte frequency,
  // c8 01.
  for (int i = 0; i < 200; ++i) text += "fig ";
  Index("rep", text);
  for (bool vectors : {false, true}) {
    SCOPED_TRACE(vectors ? "with vectors" : "without vectors");
    auto r = Open();
    auto tfr = Terms(r.get(), "fig", "_all", vectors);
    TermFieldDoc doc;
    auto got = tfr->Next(&doc.Reset());
    ASSERT_TRUE(got.ok()) << got.status().message();
    ASSERT_NE(*got, nullptr);
    EXPECT_EQ(doc.Freq, 200u);
    // Each occurrence has its own vector, so their number equals the frequency.
    EXPECT_EQ(doc.Vectors.size(), vectors ? 200u : 0u);
    EXPECT_TRUE(tfr->Close().ok());
    EXPECT_TRUE(r->Close().ok());
  }
}

TEST_F(ReaderTest, VisitFieldTermsWalksTheDictionaryByPrefix) {
  Index("a", "apple apricot banana");
  // "apple" occurs twice here but adds one to its dictionary count, which counts documents; hence
  // 2 for "apple" below and not 3.
  Index("b", "apple application apple");
  Index("c", "grape");
  // If the row for "grape" stays behind with count 0, the walk must skip it, so the prefix "gr"
  // finds nothing either way.
  ASSERT_TRUE(idx_->Delete("c").ok());
  auto r = Open();
  using Terms = std::vector<std::pair<std::string, uint64_t>>;
  auto visit = [&](std::string_view field, std::string_view prefix,
                   size_t stop_after = 100) {
    Terms seen;
    errors::Status st = r->VisitFieldTerms(
        field, prefix, [&](std::string_view term, uint64_t count) {
          // The term is a view into the iterator's current key, so it is copied before the walk
          // moves on.
          seen.emplace_back(std::string(term), count);
          // With stop_after 2 the first call returns true (1 < 2) and the second false, so the
          // second term is still recorded. The default of 100 exceeds the number of terms and
          // never stops a walk.
          return seen.size() < stop_after;
        });
    EXPECT_TRUE(st.ok()) << st.message();
    return seen;
  };
  struct Case {
    const char* name;
    std::string field;
    std::string prefix;
    size_t stop_after;
    Terms want;
  };
  const Case cases[] = {
      {"prefix, bytewise order, document counts",
       "_all",
       "ap",
       100,
       {{"apple", 2}, {"application", 1}, {"apricot", 1}}},
      {"whole term is its own prefix", "_all", "apple", 100, {{"apple", 2}}},
      {"longer than every term", "_all", "apples", 100, {}},
      {"empty prefix: every live term",
       "_all",
       "",
       100,
       {{"apple", 2}, {"application", 1}, {"apricot", 1}, {"banana", 1}}},
      {"the visitor ends the scan",
       "_all",
       "ap",
       2,
       {{"apple", 2}, {"application", 1}}},
      {"a deleted document's terms are gone", "_all", "gr", 100, {}},
      {"unknown field", "nope", "ap", 100, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(visit(c.field, c.prefix, c.stop_after), c.want);
  }
  EXPECT_TRUE(r->Close().ok());
  // After Close the walk reports an error, unlike an unknown field on an open reader, which
  // succeeds and visits nothing.
  EXPECT_FALSE(r->VisitFieldTerms("_all", "", [](std::string_view, uint64_t) {
                  return true;
                }).ok());
}

TEST(TermFieldDocTest, ResetKeepsStorage) {
  TermFieldDoc doc;
  doc.Term = "t";
  // Longer than common std::string implementations keep inside the object, so the pointer taken
  // below is to a heap buffer that Reset could lose.
  doc.ID.Assign(std::string(100, 'x'));
  doc.Freq = 3;
  doc.Norm = 0.5;
  doc.Vectors.resize(4);
  const char* id_storage = doc.ID.data();
  size_t vectors_capacity = doc.Vectors.capacity();
  doc.Reset();
  EXPECT_TRUE(doc.Term.empty());
  EXPECT_TRUE(doc.ID.empty());
  EXPECT_EQ(doc.Freq, 0u);
  EXPECT_EQ(doc.Norm, 0.0);
  EXPECT_TRUE(doc.Vectors.empty());
  doc.ID.Append("k1");
  // The same address shows that the short id went into the kept buffer without a new allocation,
  // which is what lets a caller reuse one record for every posting.
  EXPECT_EQ(doc.ID.data(), id_storage);
  EXPECT_EQ(doc.Vectors.capacity(), vectors_capacity);

  IndexInternalID a("a"), b("b"), ab("ab");
  EXPECT_LT(a.Compare(b), 0);
  // An id that is a prefix of another sorts first, as the store's keys do.
  EXPECT_LT(a.Compare(ab), 0);
  EXPECT_GT(b.Compare(ab), 0);
  EXPECT_EQ(a.Compare(IndexInternalID("a")), 0);
  EXPECT_TRUE(a.Equals(IndexInternalID("a")));
  EXPECT_FALSE(a.Equals(ab));
  // Bytes compare as unsigned. As signed chars, 0x80 would be -128 and sort before 0x7f, against
  // the bytewise order of the postings.
  EXPECT_LT(IndexInternalID("\x7f"), IndexInternalID("\x80"));
}

}  // namespace
}  // namespace trovix::index::upsidedown
