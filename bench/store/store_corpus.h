// The store benchmarks' corpus: rows shaped like the index's (posting keys
// 't', a 2-byte field, a term from a Zipf-distributed vocabulary, 0xFF, an
// 11-byte document id, with 12-byte values; dictionary keys 'd', field, term,
// updated by merges), one "document" being one batch of 40 posting sets and
// 30 dictionary merges; the index's dictionary merge operator; and a loader
// that fills a store over a given map type to a number of rows.
//
// Everything here is deterministic: a Corpus yields the same documents in the
// same order in every process. One thread at a time per Corpus and Loaded.
#ifndef TROVIX_BENCH_STORE_STORE_CORPUS_H_
#define TROVIX_BENCH_STORE_STORE_CORPUS_H_

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/index/store/kvstore.h"
#include "engine/index/store/layered/store_impl.h"

namespace trovix::bench {

// The index's dictionary merge: a varint count plus 8-byte deltas.
class CountMerge : public index::store::MergeOperator {
 public:
  bool FullMerge(std::string_view, std::optional<std::string_view> existing,
                 std::span<const std::string> operands,
                 std::string* out) const override {
    uint64_t count = 0;
    if (existing && !existing->empty()) {
      int shift = 0;
      for (unsigned char c : *existing) {
        count |= uint64_t(c & 0x7f) << shift;
        shift += 7;
        if ((c & 0x80) == 0) break;
      }
    }
    for (const std::string& o : operands) {
      if (o.size() < 8) return false;
      int64_t delta;
      std::memcpy(&delta, o.data(), 8);
      count += static_cast<uint64_t>(delta);
    }
    out->clear();
    do {
      char c = static_cast<char>(count & 0x7f);
      count >>= 7;
      if (count != 0) c = static_cast<char>(c | 0x80);
      out->push_back(c);
    } while (count != 0);
    return true;
  }
  bool PartialMerge(std::string_view, std::string_view left,
                    std::string_view right, std::string* out) const override {
    if (left.size() < 8 || right.size() < 8) return false;
    int64_t a, b;
    std::memcpy(&a, left.data(), 8);
    std::memcpy(&b, right.data(), 8);
    int64_t sum = static_cast<int64_t>(uint64_t(a) + uint64_t(b));
    out->assign(10, '\0');
    std::memcpy(out->data(), &sum, 8);
    return true;
  }
  std::string Name() const override { return "count"; }
};

inline constexpr int kVocabulary = 50000;
inline constexpr int kTermsPerDoc = 20;
inline constexpr int kMergedTerms = 15;  // x 2 fields = 30 merges per batch
inline constexpr int kRowsPerDoc = 2 * kTermsPerDoc;

// Documents: 20 distinct Zipf-drawn terms, posted in two fields.
class Corpus {
 public:
  Corpus() : rng_(7) {
    std::uniform_int_distribution<int> len(3, 12), letter('a', 'z');
    for (int i = 0; i < kVocabulary; ++i) {
      std::string t;
      for (int j = len(rng_); j > 0; --j) t += static_cast<char>(letter(rng_));
      terms_.push_back(t + std::to_string(i));  // distinct
    }
    double sum = 0;
    for (int i = 1; i <= kVocabulary; ++i) {
      sum += 1.0 / i;
      cdf_.push_back(sum);
    }
    for (double& c : cdf_) c /= sum;
  }

  struct Doc {
    std::vector<std::string> postings;    // 40 keys
    std::vector<std::string> dictionary;  // 30 keys
  };

  Doc Next() {
    Doc d;
    std::string id;
    for (int i = 0; i < 11; ++i) id += kIdChars[rng_() % 64];
    std::vector<int> chosen;
    std::uniform_real_distribution<double> u(0, 1);
    while (chosen.size() < kTermsPerDoc) {
      int t = static_cast<int>(
          std::lower_bound(cdf_.begin(), cdf_.end(), u(rng_)) - cdf_.begin());
      t = std::min(t, kVocabulary - 1);
      if (std::find(chosen.begin(), chosen.end(), t) == chosen.end()) {
        chosen.push_back(t);
      }
    }
    for (uint16_t field = 0; field < 2; ++field) {
      for (size_t i = 0; i < chosen.size(); ++i) {
        std::string prefix(1, 'd');
        prefix += static_cast<char>(field & 0xff);
        prefix += static_cast<char>(field >> 8);
        prefix += terms_[chosen[i]];
        std::string posting = prefix;
        posting[0] = 't';
        posting += '\xff';
        posting += id;
        d.postings.push_back(std::move(posting));
        if (i < kMergedTerms) d.dictionary.push_back(std::move(prefix));
      }
    }
    return d;
  }

  std::mt19937_64& rng() { return rng_; }

 private:
  static constexpr char kIdChars[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::mt19937_64 rng_;
  std::vector<std::string> terms_;
  std::vector<double> cdf_;
};

// A store with its corpus and a sample of the posting keys written.
struct Loaded {
  std::unique_ptr<index::store::KVStore> store;
  Corpus corpus;
  std::vector<std::string> sample;
  size_t rows = 0;

  void Apply(const Corpus::Doc& d) {
    auto writer = std::move(store->Writer()).value();
    std::unique_ptr<index::store::KVBatch> batch = writer->NewBatch();
    char value[12] = {1, 0, 0, 0, 0x3f, static_cast<char>(0x80),
                      0, 0, 1, 2, 3,    4};
    for (const std::string& k : d.postings)
      batch->Set(k, {value, sizeof value});
    std::string operand(10, '\0');
    operand[0] = 1;
    for (const std::string& k : d.dictionary) batch->Merge(k, operand);
    if (!writer->ExecuteBatch(batch.get()).ok()) std::abort();
    (void)batch->Close();
    (void)writer->Close();
  }
};

// A store over Map loaded with documents until it holds at least `rows`
// posting rows; about one document in four gives a posting key to `sample`.
template <class Map>
std::unique_ptr<Loaded> Load(size_t rows, Map empty = Map()) {
  auto l = std::make_unique<Loaded>();
  l->store = index::store::layered_impl::NewStoreOver<Map>(
      std::make_shared<CountMerge>(), {}, std::move(empty));
  while (l->rows < rows) {
    Corpus::Doc d = l->corpus.Next();
    l->Apply(d);
    l->rows += kRowsPerDoc;
    if (l->sample.size() < 100000 && l->corpus.rng()() % 4 == 0) {
      l->sample.push_back(d.postings[l->corpus.rng()() % d.postings.size()]);
    }
  }
  return l;
}

}  // namespace trovix::bench

#endif  // TROVIX_BENCH_STORE_STORE_CORPUS_H_
