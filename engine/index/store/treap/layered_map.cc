#include "engine/index/store/treap/layered_map.h"

#include <atomic>
#include <utility>

namespace trovix::index::store::treap {

namespace {

constexpr char kTombstoneTag = 0;
constexpr char kValueTag = 1;

// The process-wide limits, read with relaxed loads on every change: tests set
// them before they build maps.
std::atomic<size_t> g_recent_entries{LayeredMap::Limits().recent_entries};
std::atomic<size_t> g_recent_bytes{LayeredMap::Limits().recent_bytes};
std::atomic<size_t> g_merged_entries{LayeredMap::Limits().merged_entries};
std::atomic<double> g_tier_ratio{LayeredMap::Limits().tier_ratio};

using layered_internal::MergeWalk;
using layered_internal::Source;

Source MapSource(const PersistentMap& m, Source::Kind kind) {
  Source s;
  s.kind = kind;
  s.map = std::make_unique<PersistentMap::Cursor>(m);
  return s;
}

Source RunSource(const SortedRun* run) {
  Source s;
  s.kind = Source::kRun;
  s.run = SortedRun::Cursor(run);
  return s;
}

// Writes every entry of `walk` (positioned at its start) to a new run,
// without tombstones when `drop_tombstones`; null when nothing is left.
std::shared_ptr<const SortedRun> WriteRun(MergeWalk& walk,
                                          bool drop_tombstones) {
  SortedRun::Builder builder;
  for (walk.Seek(std::string_view()); walk.Valid(); walk.Next()) {
    const Source& s = walk.top();
    if (s.tombstone()) {
      if (!drop_tombstones) builder.Add(s.key(), std::nullopt);
    } else {
      builder.Add(s.key(), s.value());
    }
  }
  if (builder.entries() == 0) return nullptr;
  return builder.Finish();
}

}  // namespace

namespace layered_internal {

bool Source::tombstone() const {
  switch (kind) {
    case kRecent:
      return map->value()[0] == kTombstoneTag;
    case kMerged:
      return false;
    default:
      return run.tombstone();
  }
}

std::string_view Source::value() const {
  switch (kind) {
    case kRecent:
      return map->value().substr(1);
    case kMerged:
      return map->value();
    default:
      return run.value();
  }
}

void MergeWalk::Pick() {
  valid_ = false;
  std::string_view best;
  for (size_t i = 0; i < sources.size(); ++i) {
    const Source& s = sources[i];
    if (!s.Valid()) continue;
    if (!valid_ || s.key() < best) {
      best = s.key();
      current_ = i;
      valid_ = true;
    }
  }
}

void MergeWalk::Next() {
  // Every other source stands on a key >= the current one; those on an equal
  // key (older entries of it) move on with it.
  const std::string_view k = sources[current_].key();
  for (size_t i = 0; i < sources.size(); ++i) {
    if (i == current_) continue;
    Source& s = sources[i];
    if (s.Valid() && s.key() == k) s.Next();
  }
  sources[current_].Next();
  Pick();
}

}  // namespace layered_internal

LayeredMap::Limits LayeredMap::DefaultLimits() {
  Limits l;
  l.recent_entries = g_recent_entries.load(std::memory_order_relaxed);
  l.recent_bytes = g_recent_bytes.load(std::memory_order_relaxed);
  l.merged_entries = g_merged_entries.load(std::memory_order_relaxed);
  l.tier_ratio = g_tier_ratio.load(std::memory_order_relaxed);
  return l;
}

void LayeredMap::SetDefaultLimits(const Limits& limits) {
  g_recent_entries.store(limits.recent_entries, std::memory_order_relaxed);
  g_recent_bytes.store(limits.recent_bytes, std::memory_order_relaxed);
  g_merged_entries.store(limits.merged_entries, std::memory_order_relaxed);
  g_tier_ratio.store(limits.tier_ratio, std::memory_order_relaxed);
}

size_t LayeredMap::AllocatedBytes() {
  return PersistentMap::AllocatedBytes() + SortedRun::AllocatedBytes();
}

std::optional<std::string_view> LayeredMap::LookupRuns(
    std::string_view key) const {
  if (!runs_) return std::nullopt;
  for (const auto& run : *runs_) {
    std::string_view v;
    switch (run->Lookup(key, &v)) {
      case SortedRun::Found::kValue:
        return v;
      case SortedRun::Found::kTombstone:
        return std::nullopt;
      case SortedRun::Found::kAbsent:
        break;
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> LayeredMap::Lookup(std::string_view key) const {
  if (merged_first_.MayHold(key)) {
    if (auto v = merged_.Lookup(key)) return v;
  }
  if (recent_first_.MayHold(key)) {
    if (auto v = recent_.Lookup(key)) {
      if ((*v)[0] == kTombstoneTag) return std::nullopt;
      return v->substr(1);
    }
  }
  return LookupRuns(key);
}

void LayeredMap::Upsert(std::string_view key, std::string_view value) {
  if (merged_first_.MayHold(key) && merged_.Lookup(key)) {
    merged_.Erase(key);
    --merged_count_;
  }
  static thread_local std::string tagged;
  tagged.clear();
  tagged.push_back(kValueTag);
  tagged.append(value);
  recent_.Upsert(key, tagged);
  recent_first_.Add(key);
  ++recent_ops_;
  recent_bytes_ += key.size() + value.size();
  MaybeFlush();
}

void LayeredMap::Erase(std::string_view key) {
  if (merged_first_.MayHold(key) && merged_.Lookup(key)) {
    merged_.Erase(key);
    --merged_count_;
  }
  if (!runs_) {
    recent_.Erase(key);
    return;
  }
  // A run may hold the key: shadow it.
  const char tombstone = kTombstoneTag;
  recent_.Upsert(key, std::string_view(&tombstone, 1));
  recent_first_.Add(key);
  ++recent_ops_;
  recent_bytes_ += key.size();
  MaybeFlush();
}

namespace {

struct FoldOverRuns {
  const LayeredMap* map;
  std::optional<std::string_view> (*lookup_runs)(const LayeredMap*,
                                                 std::string_view);
  std::string_view key;
  LayeredMap::Fold fold;
  void* context;
  bool fresh = false;  // the key was not in the merged level

  static bool Call(void* c, std::optional<std::string_view> existing,
                   std::string* out) {
    auto* f = static_cast<FoldOverRuns*>(c);
    if (!existing) {
      f->fresh = true;
      existing = f->lookup_runs(f->map, f->key);
    }
    return f->fold(f->context, existing, out);
  }
};

}  // namespace

bool LayeredMap::UpsertFolded(std::string_view key, Fold fold, void* context,
                              std::string* out) {
  if (recent_first_.MayHold(key)) {
    if (auto v = recent_.Lookup(key)) {
      // The key moves from the recent level to the merged one.
      std::optional<std::string_view> existing;
      if ((*v)[0] != kTombstoneTag) existing = v->substr(1);
      if (!fold(context, existing, out)) return false;
      merged_.Upsert(key, *out);
      merged_first_.Add(key);
      ++merged_count_;
      recent_.Erase(key);
      MaybeFlush();
      return true;
    }
  }
  FoldOverRuns f{this,
                 [](const LayeredMap* m, std::string_view k) {
                   return m->LookupRuns(k);
                 },
                 key, fold, context};
  if (!merged_.UpsertFolded(key, &FoldOverRuns::Call, &f, out)) return false;
  if (f.fresh) {
    merged_first_.Add(key);
    ++merged_count_;
  }
  MaybeFlush();
  return true;
}

void LayeredMap::MaybeFlush() {
  if (merged_count_ >= g_merged_entries.load(std::memory_order_relaxed)) {
    Flush(true);
  } else if (recent_ops_ >= g_recent_entries.load(std::memory_order_relaxed) ||
             recent_bytes_ >= g_recent_bytes.load(std::memory_order_relaxed)) {
    Flush(false);
  }
}

void LayeredMap::Flush(bool with_merged) {
  // Everything is built aside and installed at the end, so that a failed
  // allocation leaves the map as it was.
  MergeWalk walk;
  if (with_merged && !merged_.empty()) {
    walk.sources.push_back(MapSource(merged_, Source::kMerged));
  }
  if (!recent_.empty()) walk.sources.push_back(MapSource(recent_, Source::kRecent));
  std::shared_ptr<const SortedRun> fresh = WriteRun(walk, !runs_);
  walk.sources.clear();

  auto runs = std::make_shared<RunList>();
  if (fresh) runs->push_back(std::move(fresh));
  if (runs_) runs->insert(runs->end(), runs_->begin(), runs_->end());

  // Size-tiered: the newest runs are merged together while the next older
  // one is no larger than tier_ratio times their entries, so run sizes grow
  // geometrically and a version holds logarithmically many runs.
  const double ratio = g_tier_ratio.load(std::memory_order_relaxed);
  if (runs->size() > 1) {
    size_t taken = 1;
    double sum = static_cast<double>((*runs)[0]->entries());
    while (taken < runs->size() &&
           static_cast<double>((*runs)[taken]->entries()) <= sum * ratio) {
      sum += static_cast<double>((*runs)[taken]->entries());
      ++taken;
    }
    if (taken > 1) {
      for (size_t i = 0; i < taken; ++i) {
        walk.sources.push_back(RunSource((*runs)[i].get()));
      }
      std::shared_ptr<const SortedRun> merged =
          WriteRun(walk, taken == runs->size());
      walk.sources.clear();
      auto next = std::make_shared<RunList>();
      if (merged) next->push_back(std::move(merged));
      next->insert(next->end(), runs->begin() + taken, runs->end());
      runs = std::move(next);
    }
  }

  if (runs->empty()) {
    runs_.reset();
  } else {
    runs_ = std::move(runs);
  }
  recent_ = PersistentMap();
  recent_first_ = FirstBytes();
  recent_ops_ = 0;
  recent_bytes_ = 0;
  if (with_merged) {
    merged_ = PersistentMap();
    merged_first_ = FirstBytes();
    merged_count_ = 0;
  }
}

void LayeredMap::Compact() {
  if (mutable_empty() && run_count() <= 1 &&
      (!runs_ || (*runs_)[0]->tombstones() == 0)) {
    return;
  }
  MergeWalk walk;
  if (!merged_.empty()) walk.sources.push_back(MapSource(merged_, Source::kMerged));
  if (!recent_.empty()) walk.sources.push_back(MapSource(recent_, Source::kRecent));
  if (runs_) {
    for (const auto& run : *runs_) walk.sources.push_back(RunSource(run.get()));
  }
  std::shared_ptr<const SortedRun> all = WriteRun(walk, true);
  walk.sources.clear();
  std::shared_ptr<const RunList> runs;
  if (all) runs = std::make_shared<const RunList>(RunList{std::move(all)});
  runs_ = std::move(runs);
  recent_ = PersistentMap();
  merged_ = PersistentMap();
  recent_first_ = FirstBytes();
  merged_first_ = FirstBytes();
  recent_ops_ = recent_bytes_ = merged_count_ = 0;
}

// Cursor.

LayeredMap::Cursor::Cursor(LayeredMap version) : version_(std::move(version)) {
  const LayeredMap& v = version_;
  const size_t runs = v.run_count();
  if (runs == 0 && v.mutable_empty()) {
    mode_ = Mode::kEmpty;
  } else if (runs == 1 && v.mutable_empty() &&
             (*v.runs_)[0]->tombstones() == 0) {
    mode_ = Mode::kOneRun;
    walk_.sources.push_back(RunSource((*v.runs_)[0].get()));
  } else if (runs == 0 && (v.recent_.empty() || v.merged_.empty())) {
    // Without runs the recent level holds no tombstones.
    mode_ = Mode::kOneMap;
    strip_tag_ = !v.recent_.empty();
    walk_.sources.push_back(strip_tag_ ? MapSource(v.recent_, Source::kRecent)
                                       : MapSource(v.merged_, Source::kMerged));
  } else {
    mode_ = Mode::kMerging;
    if (!v.merged_.empty()) walk_.sources.push_back(MapSource(v.merged_, Source::kMerged));
    if (!v.recent_.empty()) walk_.sources.push_back(MapSource(v.recent_, Source::kRecent));
    if (v.runs_) {
      for (const auto& run : *v.runs_) walk_.sources.push_back(RunSource(run.get()));
    }
  }
}

void LayeredMap::Cursor::Seek(std::string_view key) {
  switch (mode_) {
    case Mode::kEmpty:
      valid_ = false;
      return;
    case Mode::kOneRun:
      walk_.sources[0].run.Seek(key);
      valid_ = walk_.sources[0].run.Valid();
      return;
    case Mode::kOneMap:
      walk_.sources[0].map->Seek(key);
      valid_ = walk_.sources[0].map->Valid();
      return;
    case Mode::kMerging:
      walk_.Seek(key);
      SkipTombstones();
      return;
  }
}

int LayeredMap::Cursor::RemainingInLeaf() const {
  switch (mode_) {
    case Mode::kOneRun:
      return walk_.sources[0].run.RemainingInBlock();
    case Mode::kOneMap:
      return walk_.sources[0].map->RemainingInLeaf();
    default:
      return 0;
  }
}

std::string_view LayeredMap::Cursor::LeafLastKey() const {
  switch (mode_) {
    case Mode::kOneRun:
      return walk_.sources[0].run.BlockLastKey();
    case Mode::kOneMap:
      return walk_.sources[0].map->LeafLastKey();
    default:
      return key();
  }
}

void LayeredMap::Cursor::Release() {
  walk_.sources.clear();
  version_ = LayeredMap();
  mode_ = Mode::kEmpty;
  valid_ = false;
}

}  // namespace trovix::index::store::treap
