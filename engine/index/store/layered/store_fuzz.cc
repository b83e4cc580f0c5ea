// Drives the in-memory store with operations decoded from the input and
// checks every answer against a std::map model: batches of sets, deletes and
// summing merges (some of which cannot be folded), snapshots kept across
// batches, gets, prefix and range iterators with seeks, and compactions.
// The map's limits are tiny, so that a few operations flush the mutable
// levels, merge runs and leave tombstones over older runs.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/index/store/layered/layered_map.h"
#include "engine/index/store/layered/layered_store.h"
#include "engine/index/store/testing/model.h"
#include "engine/index/store/testing/sum_merge.h"

namespace {

using trovix::index::store::KVBatch;
using trovix::index::store::KVIterator;
using trovix::index::store::KVReader;
using trovix::index::store::Value;
using trovix::index::store::testutil::Bounds;
using trovix::index::store::testutil::EncodeCount;
using trovix::index::store::testutil::FirstFrom;
using trovix::index::store::testutil::Model;
using trovix::index::store::testutil::ModelBatch;
using trovix::index::store::testutil::StepWithModel;

// Tiny limits, so that a few dozen operations reach every level.
trovix::index::store::layered::Options TinyLimits() {
  trovix::index::store::layered::Options o;
  o.limits.recent_entries = 6;
  o.limits.recent_bytes = 512;
  o.limits.merged_entries = 5;
  o.limits.fan_in = 2;
  o.limits.compaction_part_entries = 4;
  o.limits.background_flush_entries = 0;  // every level written out as a job
  o.split_minimum = 4;
  return o;
}

#define CHECK(cond) \
  do {              \
    if (!(cond)) {  \
      std::abort(); \
    }               \
  } while (0)

class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  bool done() const { return p_ == end_; }
  uint8_t Byte() { return p_ == end_ ? 0 : *p_++; }
  // A short byte string; lengths above 8 grow large to reach out-of-line
  // items and long separators.
  std::string Bytes() {
    uint8_t n = Byte();
    size_t len = n < 200 ? n % 9 : (n - 200) * 64;
    std::string s;
    for (size_t i = 0; i < len; ++i)
      s += static_cast<char>(i < 8 ? Byte() : 'x');
    return s;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

void CheckIterator(Input& in, const KVReader& reader, const Model& m) {
  Bounds b;
  std::unique_ptr<KVIterator> it;
  if (in.Byte() % 2 == 0) {
    b.prefix = in.Bytes();
    it = reader.PrefixIterator(*b.prefix);
  } else {
    uint8_t flags = in.Byte();
    if (flags & 1) b.start = in.Bytes();
    if (flags & 2) b.end = in.Bytes();
    it = reader.RangeIterator(b.start, b.end);
  }
  std::optional<std::string> want = FirstFrom(m, b, "");
  for (int step = in.Byte() % 16; step >= 0; --step) {
    CHECK(it->Valid() == want.has_value());
    if (want) {
      CHECK(it->Key() == *want);
      CHECK(it->Value() == m.at(*want));
    }
    std::optional<std::string> seek_to;
    if (in.Byte() % 4 == 0) seek_to = in.Bytes();
    want = StepWithModel(*it, m, b, want, seek_to);
  }
  CHECK(it->Close().ok());
}

struct Snapshot {
  std::unique_ptr<KVReader> reader;
  Model model;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  static const trovix::index::store::layered::Options options = TinyLimits();
  auto made = trovix::index::store::layered::NewWithOptions(
      std::make_shared<trovix::index::store::testutil::SumMerge>(),
      {{"path", ""}}, options);
  CHECK(made.ok());
  auto store = std::move(made).value();
  auto writer = std::move(store->Writer()).value();
  Model model;
  std::vector<Snapshot> snapshots;
  while (!in.done()) {
    switch (in.Byte() % 4) {
      case 0: {  // a batch
        auto batch = writer->NewBatch();
        ModelBatch recorded(*batch);
        for (int n = in.Byte() % 32; n > 0; --n) {
          uint8_t kind = in.Byte() % 3;
          std::string k = in.Bytes();
          if (kind == 0) {
            recorded.Delete(k);
          } else if (kind == 1) {
            uint8_t d = in.Byte();
            recorded.Merge(k, d == 255 ? "bad" : EncodeCount(d % 7 - 3));
          } else {
            recorded.Set(k,
                         in.Byte() % 2 ? EncodeCount(in.Byte()) : in.Bytes());
          }
        }
        std::optional<Model> next = recorded.After(model);
        auto st = writer->ExecuteBatch(batch.get());
        CHECK(st.ok() == next.has_value());
        if (next) model = std::move(*next);
        break;
      }
      case 1: {  // a snapshot, drop one, or compact
        const uint8_t what = in.Byte() % 3;
        if (what == 2) {
          auto* m = dynamic_cast<trovix::index::store::KVStoreMaintenance*>(
              store.get());
          CHECK(m != nullptr && m->Compact().ok());
        } else if (what == 0 || snapshots.empty()) {
          snapshots.push_back({std::move(store->Reader()).value(), model});
        } else {
          snapshots.erase(snapshots.begin() + in.Byte() % snapshots.size());
        }
        break;
      }
      case 2: {  // a get on the latest state or a snapshot
        std::string k = in.Bytes();
        const Snapshot* s = snapshots.empty()
                                ? nullptr
                                : &snapshots[in.Byte() % snapshots.size()];
        std::unique_ptr<KVReader> fresh;
        if (s == nullptr) fresh = std::move(store->Reader()).value();
        const KVReader& reader = s ? *s->reader : *fresh;
        const Model& m = s ? s->model : model;
        auto got = reader.Get(k);
        CHECK(got.ok());
        auto want = m.find(k);
        CHECK(*got == (want == m.end() ? Value() : Value(want->second)));
        break;
      }
      default: {  // an iterator walk
        if (snapshots.empty()) {
          auto reader = std::move(store->Reader()).value();
          CheckIterator(in, *reader, model);
        } else {
          const Snapshot& s = snapshots[in.Byte() % snapshots.size()];
          CheckIterator(in, *s.reader, s.model);
        }
      }
    }
  }
  return 0;
}
