// An in-memory stand-in for an index snapshot, for tests of searchers and
// collectors: fixed postings per (field, term), a document count, and
// switches that make operations fail. Header-only; tests only.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/errors/status.h"
#include "engine/index/index.h"

namespace trovix::search::testing {

// The id is the sort key of a posting list and also the bytes a reader writes into the ID of its
// result.
struct FakePosting {
  std::string id;
  uint64_t freq = 1;
  double norm = 1.0;
};

// Shared between an index and its readers so a test can inspect what
// happened after the readers are gone.
struct FakeIndexLog {
  // Raised by the reader's constructor, so an opening that fails is not counted.
  int opened = 0;
  // Counts calls of Close, not readers: closing twice adds two, and destroying a reader without
  // Close adds nothing.
  int closed = 0;
  // Advance does not count here.
  int next_calls = 0;
};

// A cursor over an immutable list that several readers may share. pos_ is the posting to return
// next; Next and Advance differ in how they set it, and both finish in Emit.
class FakeTermFieldReader final : public index::TermFieldReader {
 public:
  // Requires: `postings` sorted by id.
  FakeTermFieldReader(std::shared_ptr<const std::vector<FakePosting>> postings,
                      std::shared_ptr<FakeIndexLog> log,
                      std::optional<size_t> fail_at, errors::Status close_err)
      : postings_(std::move(postings)),
        log_(std::move(log)),
        fail_at_(fail_at),
        close_err_(std::move(close_err)) {
    ++log_->opened;
  }

  static std::shared_ptr<const std::vector<FakePosting>> Sorted(
      std::vector<FakePosting> postings) {
    // Postings with equal ids end up in no particular order among themselves, since std::sort is
    // not stable.
    std::sort(
        postings.begin(), postings.end(),
        [](const FakePosting& a, const FakePosting& b) { return a.id < b.id; });
    return std::make_shared<const std::vector<FakePosting>>(
        std::move(postings));
  }

  errors::Result<index::TermFieldDoc*> Next(
      index::TermFieldDoc* pre_alloc) override {
    ++log_->next_calls;
    return Emit(pre_alloc);
  }

  errors::Result<index::TermFieldDoc*> Advance(
      const index::IndexInternalID& id,
      index::TermFieldDoc* pre_alloc) override {
    // Finds the first posting whose id is not below the target, searching from the start, so it
    // can also move backwards. With ids a, c, e, advancing to b returns c and the following Next
    // returns e. A target past the last id leaves pos_ at the end, and Emit then returns null.
    pos_ = std::lower_bound(postings_->begin(), postings_->end(), id.view(),
                            [](const FakePosting& p, std::string_view v) {
                              return std::string_view(p.id) < v;
                            }) -
           postings_->begin();
    return Emit(pre_alloc);
  }

  errors::Status Close() override {
    // The call is counted even when close_err_ reports a failure.
    ++log_->closed;
    return close_err_;
  }
  // The length of the whole list, whatever has been read already.
  uint64_t Count() const override { return postings_->size(); }
  size_t Size() const override { return sizeof(*this); }

 private:
  errors::Result<index::TermFieldDoc*> Emit(index::TermFieldDoc* pre_alloc) {
    // Tested before the end of the list, so with two postings a fail_at_ of 2 returns both and
    // then fails instead of ending, while 3 never takes effect. pos_ stays put on failure, so a
    // repeated Next fails again.
    if (fail_at_ && pos_ >= *fail_at_) {
      return errors::New("fake postings are unreadable");
    }
    if (pos_ >= postings_->size()) {
      return static_cast<index::TermFieldDoc*>(nullptr);
    }
    index::TermFieldDoc* out = pre_alloc ? pre_alloc : &own_;
    // Only own_ is reset. The id is appended below, so a caller that reuses pre_alloc has to clear
    // it between calls. A result in own_ lasts until the next call without pre_alloc, and no
    // longer than the reader.
    if (!pre_alloc) own_.Reset();
    const FakePosting& p = (*postings_)[pos_++];
    out->ID.Append(p.id);
    out->Freq = p.freq;
    out->Norm = p.norm;
    return out;
  }

  std::shared_ptr<const std::vector<FakePosting>> postings_;
  size_t pos_ = 0;
  std::shared_ptr<FakeIndexLog> log_;
  std::optional<size_t> fail_at_;
  errors::Status close_err_;
  index::TermFieldDoc own_;
};

// Postings keyed by (field, term). Terms not added have no postings.
class FakeIndexReader final : public index::IndexReader {
 public:
  explicit FakeIndexReader(uint64_t doc_count) : doc_count_(doc_count) {}

  void Add(std::string field, std::string term,
           std::vector<FakePosting> postings) {
    // Adding the same pair again replaces its list; readers already open keep the old one through
    // their shared pointer.
    postings_[{std::move(field), std::move(term)}] =
        FakeTermFieldReader::Sorted(std::move(postings));
  }
  // The term's reader fails once it reaches posting `at`.
  void FailReadingAt(std::string field, std::string term, size_t at) {
    // Affects readers opened afterwards, as an open reader holds its own copy of the position. The
    // pair need not have been added: with `at` 0, even a term without postings fails on its first
    // read.
    fail_at_[{std::move(field), std::move(term)}] = at;
  }
  // Matches the term in whatever field it is opened; a second call replaces the first term.
  void FailOpening(std::string term) { fail_open_ = std::move(term); }
  void FailDocCount(bool fail) { fail_doc_count_ = fail; }
  // Passed to readers opened from now on; closing the index itself still succeeds.
  void FailClosing(errors::Status err) { close_err_ = std::move(err); }
  void FailExternalID(std::string id) { fail_external_id_ = std::move(id); }

  const FakeIndexLog& log() const { return *log_; }

  errors::Status Close() override { return errors::Status(); }
  errors::Result<uint64_t> DocCount() const override {
    if (fail_doc_count_) return errors::New("fake doc count failed");
    return doc_count_;
  }
  errors::Result<std::unique_ptr<index::DocValueReader>> DocValueReader(
      std::vector<std::string>) override {
    // Success with a null pointer: there are no doc values to read.
    return std::unique_ptr<index::DocValueReader>();
  }
  errors::Result<std::string> ExternalID(
      const index::IndexInternalID& id) const override {
    if (fail_external_id_ && *fail_external_id_ == id.view()) {
      return errors::New("fake external id failed");
    }
    // Internal and external ids are the same bytes, so this and InternalID undo each other.
    // Neither checks that the document exists.
    return id.bytes();
  }
  errors::Result<std::vector<std::string>> Fields() const override {
    return std::vector<std::string>{};
  }
  errors::Result<std::optional<std::string>> GetInternal(
      std::string_view) const override {
    return std::optional<std::string>();
  }
  errors::Result<index::IndexInternalID> InternalID(
      std::string_view id) const override {
    return index::IndexInternalID(id);
  }
  errors::Result<std::unique_ptr<index::TermFieldReader>> TermFieldReader(
      std::string_view term, std::string_view field, bool, bool,
      bool) override {
    // Checked before a reader is made, so this failure leaves the log untouched.
    if (fail_open_ && *fail_open_ == term) {
      return errors::New("fake postings cannot be opened");
    }
    // The key is (field, term), the reverse of the parameter order.
    std::pair<std::string, std::string> key{std::string(field),
                                            std::string(term)};
    // An unknown term gets this shared empty list rather than a null pointer, because the reader
    // dereferences its list without a check. It is never destroyed, so it does not depend on the
    // order of destruction at exit.
    static const auto* const kNone =
        new std::shared_ptr<const std::vector<FakePosting>>(
            std::make_shared<const std::vector<FakePosting>>());
    std::shared_ptr<const std::vector<FakePosting>> postings = *kNone;
    if (auto it = postings_.find(key); it != postings_.end()) {
      postings = it->second;
    }
    std::optional<size_t> fail_at;
    if (auto it = fail_at_.find(key); it != fail_at_.end()) {
      fail_at = it->second;
    }
    return std::unique_ptr<index::TermFieldReader>(
        std::make_unique<FakeTermFieldReader>(std::move(postings), log_,
                                              fail_at, close_err_));
  }
  // The added terms of `field` that begin with `prefix` and have postings,
  // in bytewise order, each with its number of postings.
  errors::Status VisitFieldTerms(std::string_view field,
                                 std::string_view prefix,
                                 const TermVisitor& visit) override {
    // The map sorts by field, then term, so the matches form one run starting at the lower bound.
    // With terms ab, abc and b, the prefix ab visits the first two and stops at b.
    for (auto it =
             postings_.lower_bound({std::string(field), std::string(prefix)});
         it != postings_.end() && it->first.first == field &&
         it->first.second.starts_with(prefix);
         ++it) {
      // A term added with an empty list still has a key in the map.
      if (it->second->empty()) continue;
      // A visitor that answers false ends the walk early, and the status is still success.
      if (!visit(it->first.second, it->second->size())) break;
    }
    return errors::Status();
  }

 private:
  // Taken as given, not derived from the postings.
  uint64_t doc_count_;
  std::map<std::pair<std::string, std::string>,
           std::shared_ptr<const std::vector<FakePosting>>>
      postings_;
  std::map<std::pair<std::string, std::string>, size_t> fail_at_;
  std::optional<std::string> fail_open_;
  std::optional<std::string> fail_external_id_;
  bool fail_doc_count_ = false;
  errors::Status close_err_;
  // One log for all readers of this index, so its counts are sums over them.
  std::shared_ptr<FakeIndexLog> log_ = std::make_shared<FakeIndexLog>();
};

}  // namespace trovix::search::testing
