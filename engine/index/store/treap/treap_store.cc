#include "engine/index/store/treap/treap_store.h"

#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/index/store/emulated_batch.h"
#include "engine/index/store/multiget.h"
#include "engine/index/store/treap/persistent_map.h"
#include "engine/registry/registry.h"

namespace trovix::index::store::treap {
namespace {

// What a store, its writers and its readers' origin share. Writers hold it
// by shared_ptr, so a writer stays usable even if the store object goes
// first.
struct State {
  explicit State(std::shared_ptr<const MergeOperator> merge_operator)
      : mo(std::move(merge_operator)) {}

  // Set at construction.
  const std::shared_ptr<const MergeOperator> mo;

  // Held for the whole of a batch and for the instant a reader copies the
  // current version.
  std::mutex mu;
  PersistentMap current;  // guarded by mu
};

// The prefix's successor: the smallest key above every key that begins with
// `prefix` (cut after the last byte that is not 0xFF, that byte plus one).
// Empty when every byte is 0xFF, where no key lies above all such keys.
std::string PrefixSuccessor(std::string_view prefix) {
  std::string s(prefix);
  while (!s.empty() && static_cast<unsigned char>(s.back()) == 0xFF) {
    s.pop_back();
  }
  if (!s.empty()) s.back() = static_cast<char>(s.back() + 1);
  return s;
}

// A cursor over the version its reader pinned, standing on the item it
// yields; the range bounds decide when it turns invalid. Once past the range
// it stays invalid until re-positioned, since keys only grow along the walk.
class Iterator final : public KVIterator {
 public:
  Iterator(const PersistentMap& version, std::optional<std::string_view> prefix,
           std::optional<std::string_view> start,
           std::optional<std::string_view> end)
      : cursor_(version) {
    if (prefix) prefix_.emplace(*prefix);
    if (start) start_.emplace(*start);
    if (end) end_.emplace(*end);
  }

  errors::Status Close() override {
    cursor_.Release();
    valid_ = false;
    closed_ = true;
    return errors::Status();
  }

  KVEntry Current() const override {
    if (!valid_) return KVEntry{};
    return KVEntry{cursor_.key(), cursor_.value(), true};
  }
  std::string_view Key() const override {
    return valid_ ? cursor_.key() : std::string_view();
  }
  std::string_view Value() const override {
    return valid_ ? cursor_.value() : std::string_view();
  }
  bool Valid() const override { return valid_; }

  void Next() override {
    if (!valid_) return;
    cursor_.Next();
    Settle();
  }

  void Seek(std::string_view key) override {
    if (closed_) return;
    std::string target;
    if (start_ && key < *start_) key = *start_;
    if (prefix_ && !key.starts_with(*prefix_)) {
      if (key < *prefix_) {
        key = *prefix_;
      } else {
        target = PrefixSuccessor(*prefix_);
        // An all-0xFF prefix has no successor, but no key above it lacks
        // the prefix either; keep the key.
        if (!target.empty()) key = target;
      }
    }
    Restart(key);
  }

  // Positions the walk on the first item >= key.
  void Restart(std::string_view key) {
    cursor_.Seek(key);
    Settle();
  }

 private:
  void Settle() {
    valid_ = false;
    if (!cursor_.Valid()) return;
    std::string_view k = cursor_.key();
    if (prefix_ && !k.starts_with(*prefix_)) return;
    if (end_ && k >= *end_) return;
    valid_ = true;
  }

  PersistentMap::Cursor cursor_;
  std::optional<std::string> prefix_;
  std::optional<std::string> start_;
  std::optional<std::string> end_;
  bool valid_ = false;
  bool closed_ = false;
};

class Reader final : public KVReader {
 public:
  explicit Reader(PersistentMap version) : version_(std::move(version)) {}

  errors::Status Close() override { return errors::Status(); }

  errors::Result<store::Value> Get(std::string_view key) const override {
    std::optional<std::string_view> v = version_.Lookup(key);
    if (!v) return store::Value();
    return store::Value(std::string(*v));
  }

  errors::Result<std::vector<store::Value>> MultiGet(
      std::span<const std::string_view> keys) const override {
    return store::MultiGet(*this, keys);
  }

  std::unique_ptr<KVIterator> PrefixIterator(
      std::string_view prefix) const override {
    auto it = std::make_unique<Iterator>(version_, prefix, std::nullopt,
                                         std::nullopt);
    it->Restart(prefix);
    return it;
  }

  std::unique_ptr<KVIterator> RangeIterator(
      std::optional<std::string_view> start,
      std::optional<std::string_view> end) const override {
    auto it = std::make_unique<Iterator>(version_, std::nullopt, start, end);
    it->Restart(start.value_or(std::string_view()));
    return it;
  }

 private:
  const PersistentMap version_;
};

class Writer final : public KVWriter {
 public:
  explicit Writer(std::shared_ptr<State> state)
      : state_(std::move(state)), mo_(state_->mo) {}

  errors::Status Close() override {
    state_.reset();
    return errors::Status();
  }

  std::unique_ptr<KVBatch> NewBatch() override { return NewEmulatedBatch(mo_); }

  errors::Result<KVBatchEx> NewBatchEx(const KVBatchOptions& options) override {
    if (options.TotalBytes < 0) {
      return errors::Errorf("invalid batch buffer size {}", options.TotalBytes);
    }
    KVBatchEx out;
    try {
      out.buffer.assign(static_cast<size_t>(options.TotalBytes), 0);
    } catch (const std::bad_alloc&) {
      return errors::Errorf("cannot allocate a batch buffer of {} bytes",
                            options.TotalBytes);
    } catch (const std::length_error&) {
      return errors::Errorf("cannot allocate a batch buffer of {} bytes",
                            options.TotalBytes);
    }
    out.batch = NewEmulatedBatch(mo_);
    return out;
  }

  errors::Status ExecuteBatch(KVBatch* batch) override {
    auto* emulated = dynamic_cast<EmulatedBatch*>(batch);
    if (emulated == nullptr) return errors::New("wrong type of batch");
    if (state_ == nullptr) return errors::New("writer is closed");
    State& s = *state_;
    std::lock_guard<std::mutex> lock(s.mu);
    // Every merge is folded before anything is written, so a failing merge
    // leaves the store exactly as it was: a batch is applied entirely or not
    // at all.
    const auto& merges = emulated->Merger.Merges;
    merged_.clear();
    merged_.reserve(merges.size());
    for (const auto& [key, operands] : merges) {
      std::string value;
      if (s.mo == nullptr ||
          !s.mo->FullMerge(key, s.current.Lookup(key), operands, &value)) {
        merged_.clear();
        return errors::New("merge operator returned failure");
      }
      merged_.emplace_back(&key, std::move(value));
    }
    for (const auto& [key, value] : merged_) s.current.Upsert(*key, value);
    merged_.clear();
    for (const op& o : emulated->Ops) {
      if (o.V) {
        s.current.Upsert(o.K, *o.V);
      } else {
        s.current.Erase(o.K);
      }
    }
    return errors::Status();
  }

 private:
  std::shared_ptr<State> state_;  // cleared by Close
  const std::shared_ptr<const MergeOperator> mo_;
  // Folded merge results of the batch being executed; kept to reuse its room.
  std::vector<std::pair<const std::string*, std::string>> merged_;
};

class Store final : public KVStore {
 public:
  explicit Store(std::shared_ptr<const MergeOperator> mo)
      : state_(std::make_shared<State>(std::move(mo))) {}

  errors::Status Close() override { return errors::Status(); }

  errors::Result<std::unique_ptr<KVReader>> Reader() override {
    PersistentMap version;
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      version = state_->current;
    }
    return std::unique_ptr<KVReader>(
        std::make_unique<treap::Reader>(std::move(version)));
  }

  errors::Result<std::unique_ptr<KVWriter>> Writer() override {
    return std::unique_ptr<KVWriter>(std::make_unique<treap::Writer>(state_));
  }

 private:
  const std::shared_ptr<State> state_;
};

}  // namespace

errors::Result<std::unique_ptr<KVStore>> New(
    std::shared_ptr<const MergeOperator> mo, const KVStoreConfig& config) {
  if (!config.is_object()) return errors::New("must specify path");
  auto path = config.find("path");
  if (path == config.end() || !path->is_string()) {
    return errors::New("must specify path");
  }
  if (!path->get_ref<const std::string&>().empty()) {
    return errors::New("invalid argument");
  }
  return std::unique_ptr<KVStore>(std::make_unique<Store>(std::move(mo)));
}

void RegisterTreapStore() {
  static std::once_flag once;
  std::call_once(once, [] { registry::RegisterKVStore(kName, &New); });
}

}  // namespace trovix::index::store::treap
