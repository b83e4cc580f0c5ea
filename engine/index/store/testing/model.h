// The oracle that store tests and fuzzers check a store against: a std::map
// of its contents, the effect a batch must have on it, and the keys a prefix
// or range iterator must yield from it. Batches merge with SumMerge
// (sum_merge.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/index/store/kvstore.h"
#include "engine/index/store/testing/sum_merge.h"

namespace trovix::index::store::testutil {

// A store's contents.
using Model = std::map<std::string, std::string>;

// Records each operation into a store's batch and beside it, so that After
// can tell what the store must hold once the batch is executed.
class ModelBatch {
 public:
  explicit ModelBatch(KVBatch& batch) : batch_(batch) {}

  void Set(const std::string& k, const std::string& v) {
    batch_.Set(k, v);
    ops_.emplace_back(k, v);
  }
  void Delete(const std::string& k) {
    batch_.Delete(k);
    ops_.emplace_back(k, std::nullopt);
  }
  void Merge(const std::string& k, const std::string& operand) {
    batch_.Merge(k, operand);
    merges_[k].push_back(operand);
  }

  // The contents after the batch over `before`: every key's merges folded
  // onto its old value first, then the sets and deletes in order. Nullopt
  // when a fold fails (a value or an operand that is not a count): the store
  // must then refuse the batch and change nothing.
  std::optional<Model> After(const Model& before) const {
    Model next = before;
    for (const auto& [k, operands] : merges_) {
      uint64_t sum = 0;
      if (auto old = before.find(k); old != before.end()) {
        std::optional<int64_t> v = DecodeCount(old->second);
        if (!v) return std::nullopt;
        sum = static_cast<uint64_t>(*v);
      }
      for (const std::string& o : operands) {
        std::optional<int64_t> v = DecodeCount(o);
        if (!v) return std::nullopt;
        sum += static_cast<uint64_t>(*v);
      }
      next[k] = EncodeCount(static_cast<int64_t>(sum));
    }
    for (const auto& [k, v] : ops_) {
      if (v) {
        next[k] = *v;
      } else {
        next.erase(k);
      }
    }
    return next;
  }

 private:
  KVBatch& batch_;
  std::vector<std::pair<std::string, std::optional<std::string>>> ops_;
  std::map<std::string, std::vector<std::string>> merges_;
};

// The bounds of a prefix iterator (prefix) or a range iterator (start
// inclusive, end exclusive; either may be absent).
struct Bounds {
  std::optional<std::string> prefix, start, end;

  bool Yields(const std::string& k) const {
    if (prefix && !k.starts_with(*prefix)) return false;
    if (start && k < *start) return false;
    if (end && k >= *end) return false;
    return true;
  }
};

// The first key at or after `from` that an iterator with bounds `b` yields
// from `m`.
inline std::optional<std::string> FirstFrom(const Model& m, const Bounds& b,
                                            const std::string& from) {
  for (auto it = m.lower_bound(from); it != m.end(); ++it) {
    if (b.Yields(it->first)) return it->first;
    // Past the range: nothing later is yielded.
    if (b.end && it->first >= *b.end) break;
    if (b.prefix && it->first > *b.prefix &&
        !it->first.starts_with(*b.prefix)) {
      break;
    }
  }
  return std::nullopt;
}

// One step of a walk checked against the model: a Seek to `seek_to` when it
// is given, else a Next when `it` stands on `want` (the key the model expects
// it on). Returns the key the model expects afterwards; none past the end.
inline std::optional<std::string> StepWithModel(
    KVIterator& it, const Model& m, const Bounds& b,
    const std::optional<std::string>& want,
    const std::optional<std::string>& seek_to) {
  if (seek_to) {
    it.Seek(*seek_to);
    return FirstFrom(m, b, *seek_to);
  }
  if (!want) return want;
  it.Next();
  return FirstFrom(m, b, *want + '\0');
}

}  // namespace trovix::index::store::testutil
