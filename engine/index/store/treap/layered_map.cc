#include "engine/index/store/treap/layered_map.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>
#include <thread>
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
std::atomic<size_t> g_fan_in{LayeredMap::Limits().fan_in};
std::atomic<size_t> g_part_entries{LayeredMap::Limits().compaction_part_entries};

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

// Writes every entry of `walk` to a new run, without tombstones when
// `drop_tombstones`; null when nothing is left. `expected_entries`, about
// how many entries the sources hold, sizes the run's key filter.
std::shared_ptr<const SortedRun> WriteRun(MergeWalk& walk, bool drop_tombstones,
                                          size_t expected_entries) {
  SortedRun::Builder builder(expected_entries);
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

// Adds to `builder` every entry of `walk` from `from` on and below `to`
// (to the end when `to` is null), without tombstones.
void WriteRange(MergeWalk& walk, std::string_view from, const std::string* to,
                SortedRun::Builder* builder) {
  for (walk.Seek(from); walk.Valid(); walk.Next()) {
    const Source& s = walk.top();
    if (to != nullptr && s.key() >= *to) break;
    if (!s.tombstone()) builder->Add(s.key(), s.value());
  }
}

// The size tier of a run of `entries` entries: 0 below 3/4 of base * fan_in,
// then one more for each further factor of fan_in. The bounds lie between
// the sizes a tier's runs have, so that fan_in runs whose keys overlap a
// little still merge into a run of the next tier.
size_t TierOf(size_t entries, size_t base, size_t fan_in) {
  size_t tier = 0;
  for (size_t bound = base * fan_in * 3 / 4; entries >= bound; bound *= fan_in) {
    ++tier;
  }
  return tier;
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
  l.fan_in = g_fan_in.load(std::memory_order_relaxed);
  l.compaction_part_entries = g_part_entries.load(std::memory_order_relaxed);
  return l;
}

void LayeredMap::SetDefaultLimits(const Limits& limits) {
  g_recent_entries.store(limits.recent_entries, std::memory_order_relaxed);
  g_recent_bytes.store(limits.recent_bytes, std::memory_order_relaxed);
  g_merged_entries.store(limits.merged_entries, std::memory_order_relaxed);
  g_fan_in.store(std::max<size_t>(2, limits.fan_in), std::memory_order_relaxed);
  g_part_entries.store(limits.compaction_part_entries, std::memory_order_relaxed);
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
  std::shared_ptr<const SortedRun> fresh = WriteRun(
      walk, !runs_, recent_ops_ + (with_merged ? merged_count_ : 0));
  walk.sources.clear();

  auto runs = std::make_shared<RunList>();
  if (fresh) runs->push_back(std::move(fresh));
  if (runs_) runs->insert(runs->end(), runs_->begin(), runs_->end());

  // Size-tiered: while the newest fan_in runs share a tier, they become one.
  const size_t fan_in = g_fan_in.load(std::memory_order_relaxed);
  const size_t base = std::max<size_t>(1, g_recent_entries.load(std::memory_order_relaxed));
  while (runs->size() >= fan_in) {
    const size_t tier = TierOf((*runs)[0]->entries(), base, fan_in);
    size_t expected = 0;
    bool one_tier = true;
    for (size_t i = 0; i < fan_in && one_tier; ++i) {
      one_tier = TierOf((*runs)[i]->entries(), base, fan_in) == tier;
      expected += (*runs)[i]->entries();
    }
    if (!one_tier) break;
    for (size_t i = 0; i < fan_in; ++i) {
      walk.sources.push_back(RunSource((*runs)[i].get()));
    }
    std::shared_ptr<const SortedRun> merged =
        WriteRun(walk, fan_in == runs->size(), expected);
    walk.sources.clear();
    auto next = std::make_shared<RunList>();
    if (merged) next->push_back(std::move(merged));
    next->insert(next->end(), runs->begin() + fan_in, runs->end());
    runs = std::move(next);
  }

  if (runs->empty()) {
    runs_.reset();
  } else {
    runs_ = std::move(runs);
  }
  recent_ = PersistentMap(kRecentSplit);
  recent_first_ = FirstBytes();
  recent_ops_ = 0;
  recent_bytes_ = 0;
  if (with_merged) {
    merged_ = PersistentMap(kMergedSplit);
    merged_first_ = FirstBytes();
    merged_count_ = 0;
  }
}

void LayeredMap::Compact() {
  if (mutable_empty() && run_count() <= 1 &&
      (!runs_ || (*runs_)[0]->tombstones() == 0)) {
    return;
  }
  std::shared_ptr<const SortedRun> all = CompactInParts();
  std::shared_ptr<const RunList> runs;
  if (all) runs = std::make_shared<const RunList>(RunList{std::move(all)});
  runs_ = std::move(runs);
  recent_ = PersistentMap(kRecentSplit);
  merged_ = PersistentMap(kMergedSplit);
  recent_first_ = FirstBytes();
  merged_first_ = FirstBytes();
  recent_ops_ = recent_bytes_ = merged_count_ = 0;
}

// Compaction splits the key space at block boundaries of the largest run
// into parts of about Limits::compaction_part_entries entries, writes each
// part on its own thread (at most kMaxCompactionThreads) and joins the
// parts' blocks into one run. Each part walks every source from its first
// key, so parts need no coordination; the joined run has no key filter,
// since a lookup searches a single run once anyway.
constexpr size_t kMaxCompactionThreads = 8;

std::vector<std::string> LayeredMap::PartBoundaries() const {
  std::vector<std::string> bounds;
  if (!runs_) return bounds;
  const SortedRun* largest = nullptr;
  size_t total = merged_count_ + recent_ops_;
  for (const auto& run : *runs_) {
    total += run->entries();
    if (largest == nullptr || run->entries() > largest->entries()) largest = run.get();
  }
  const size_t per_part =
      std::max<size_t>(1, g_part_entries.load(std::memory_order_relaxed));
  size_t parts = std::min(kMaxCompactionThreads, total / per_part);
  const unsigned cores = std::thread::hardware_concurrency();
  if (cores > 0) parts = std::min<size_t>(parts, cores);
  const size_t blocks = largest->block_count();
  if (parts < 2 || blocks < parts) return bounds;
  for (size_t i = 1; i < parts; ++i) {
    bounds.emplace_back(largest->block_last_key(blocks * i / parts - 1));
  }
  // Boundaries must rise strictly: drop repeats (blocks of one long key).
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  return bounds;
}

std::shared_ptr<const SortedRun> LayeredMap::CompactInParts() const {
  auto sources = [this] {
    MergeWalk walk;
    if (!merged_.empty()) walk.sources.push_back(MapSource(merged_, Source::kMerged));
    if (!recent_.empty()) walk.sources.push_back(MapSource(recent_, Source::kRecent));
    if (runs_) {
      for (const auto& run : *runs_) walk.sources.push_back(RunSource(run.get()));
    }
    return walk;
  };
  const std::vector<std::string> bounds = PartBoundaries();
  const size_t parts = bounds.size() + 1;
  std::vector<std::unique_ptr<SortedRun::Builder>> builders(parts);
  std::vector<std::exception_ptr> failures(parts);
  auto write_part = [&](size_t i) {
    try {
      MergeWalk walk = sources();
      auto builder = std::make_unique<SortedRun::Builder>();
      WriteRange(walk, i == 0 ? std::string_view() : std::string_view(bounds[i - 1]),
                 i + 1 < parts ? &bounds[i] : nullptr, builder.get());
      builders[i] = std::move(builder);
    } catch (...) {
      failures[i] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  for (size_t i = 1; i < parts; ++i) {
    try {
      threads.emplace_back(write_part, i);
    } catch (const std::system_error&) {
      write_part(i);  // no thread to be had: write it here
    }
  }
  write_part(0);
  for (std::thread& t : threads) t.join();
  for (const std::exception_ptr& f : failures) {
    if (f) std::rethrow_exception(f);
  }
  SortedRun::Builder& all = *builders[0];
  for (size_t i = 1; i < parts; ++i) all.Append(std::move(*builders[i]));
  if (all.entries() == 0) return nullptr;
  return all.Finish();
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
