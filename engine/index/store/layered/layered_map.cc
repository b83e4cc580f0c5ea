#include "engine/index/store/layered/layered_map.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace trovix::index::store::layered {

namespace {

constexpr char kTombstoneTag = 0;
constexpr char kValueTag = 1;
// How far past their bounds the mutable levels grow while a level is being
// written out in the background.
constexpr size_t kBacklog = 4;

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
                                          size_t expected_entries,
                                          const SortedRun::Format& format) {
  SortedRun::Builder builder(expected_entries, format);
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
  for (size_t bound = base * fan_in * 3 / 4; entries >= bound;
       bound *= fan_in) {
    ++tier;
  }
  return tier;
}

using RunList = std::vector<std::shared_ptr<const SortedRun>>;

// Writes `recent` and `merged` (disjoint; either may be empty) out as a new
// run over `runs`, then merges the newest runs while fan_in of them share a
// size tier (see Limits::fan_in). The resulting run list, newest first, or
// null when nothing is left. Throws std::bad_alloc.
std::shared_ptr<const RunList> BuildRuns(
    const PersistentMap& recent, const PersistentMap& merged,
    const std::shared_ptr<const RunList>& older, size_t expected_entries,
    size_t fan_in, size_t base, const SortedRun::Format& format) {
  MergeWalk walk;
  if (!merged.empty())
    walk.sources.push_back(MapSource(merged, Source::kMerged));
  if (!recent.empty())
    walk.sources.push_back(MapSource(recent, Source::kRecent));
  std::shared_ptr<const SortedRun> fresh =
      WriteRun(walk, !older, expected_entries, format);
  walk.sources.clear();

  auto runs = std::make_shared<RunList>();
  if (fresh) runs->push_back(std::move(fresh));
  if (older) runs->insert(runs->end(), older->begin(), older->end());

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
    std::shared_ptr<const SortedRun> merged_run =
        WriteRun(walk, fan_in == runs->size(), expected, format);
    walk.sources.clear();
    auto next = std::make_shared<RunList>();
    if (merged_run) next->push_back(std::move(merged_run));
    next->insert(next->end(), runs->begin() + fan_in, runs->end());
    runs = std::move(next);
  }
  if (runs->empty()) return nullptr;
  return runs;
}

}  // namespace

// A level being written out as a job of the map's executor. Its inputs are
// copies of the frozen maps and of the run list they lie over, so the job
// shares no object with the writer; its outcome is read after Wait, which
// copies of a version may call from several threads at once.
struct LayeredMap::FlushJob final : sync::Job {
  PersistentMap recent{kRecentSplit};
  PersistentMap merged{kMergedSplit};
  std::shared_ptr<const RunList> runs;
  size_t expected_entries = 0;
  size_t fan_in = 2;
  size_t base = 1;
  SortedRun::Format format;

  std::shared_ptr<const RunList> result;
  std::exception_ptr failure;  // the job's own failure; the installer retries

  std::shared_ptr<const RunList> Build() const {
    return BuildRuns(recent, merged, runs, expected_entries, fan_in, base,
                     format);
  }
  void Run() noexcept override {
    try {
      result = Build();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  ~FlushJob() override { Wait(); }
};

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

LayeredMap::LayeredMap(const Limits& limits, sync::Executor* executor,
                       const SortedRun::Format& format)
    : limits_(limits), executor_(executor), format_(format) {
  limits_.fan_in = std::max<size_t>(2, limits_.fan_in);
  limits_.recent_entries = std::max<size_t>(1, limits_.recent_entries);
  limits_.compaction_part_entries =
      std::max<size_t>(1, limits_.compaction_part_entries);
}

sync::Executor& LayeredMap::executor() const {
  return executor_ != nullptr ? *executor_ : sync::Executor::Shared();
}

size_t LayeredMap::AllocatedBytes() {
  return PersistentMap::AllocatedBytes() + SortedRun::AllocatedBytes();
}

std::optional<std::string_view> LayeredMap::LookupOlder(
    std::string_view key) const {
  if (frozen_first_.MayHold(key)) {
    if (auto v = frozen_merged_.Lookup(key)) return v;
    if (auto v = frozen_recent_.Lookup(key)) {
      if ((*v)[0] == kTombstoneTag) return std::nullopt;
      return v->substr(1);
    }
  }
  return LookupRuns(key);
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
  return LookupOlder(key);
}

void LayeredMap::InstallFinishedFlush() {
  if (job_ && job_->done()) FinishFlush();
}

void LayeredMap::FinishFlush() {
  if (!job_) return;
  job_->Wait();
  // A job that failed (out of memory on its thread) is done again here,
  // where a failure throws before anything changed.
  std::shared_ptr<const RunList> runs =
      job_->failure ? job_->Build() : job_->result;
  runs_ = std::move(runs);
  frozen_recent_ = PersistentMap(kRecentSplit);
  frozen_merged_ = PersistentMap(kMergedSplit);
  frozen_first_ = FirstBytes();
  job_.reset();
}

void LayeredMap::Upsert(std::string_view key, std::string_view value) {
  InstallFinishedFlush();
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
  InstallFinishedFlush();
  if (merged_first_.MayHold(key) && merged_.Lookup(key)) {
    merged_.Erase(key);
    --merged_count_;
  }
  if (!runs_ && !job_) {
    recent_.Erase(key);
    return;
  }
  // An older level may hold the key: shadow it.
  const char tombstone = kTombstoneTag;
  recent_.Upsert(key, std::string_view(&tombstone, 1));
  recent_first_.Add(key);
  recent_tombstones_ = true;
  ++recent_ops_;
  recent_bytes_ += key.size();
  MaybeFlush();
}

// Folds onto the merged level's value of the key or, when it has none, onto
// the older levels' value; keeps what the merged level held in `undo` when
// there is one.
struct LayeredMap::FoldOverOlder {
  const LayeredMap* map;
  std::string_view key;
  Fold fold;
  void* context;
  SplitUndo* undo;
  bool fresh = false;  // the key was not in the merged level

  static bool Call(void* c, std::optional<std::string_view> existing,
                   std::string* out) {
    auto* f = static_cast<FoldOverOlder*>(c);
    if (f->undo != nullptr) f->undo->Keep(existing);
    if (!existing) {
      f->fresh = true;
      existing = f->map->LookupOlder(f->key);
    }
    return f->fold(f->context, existing, out);
  }
};

bool LayeredMap::FoldIntoMerged(std::string_view key, Fold fold, void* context,
                                std::string* out, SplitUndo* undo) {
  FoldOverOlder f{this, key, fold, context, undo};
  if (!merged_.UpsertFolded(key, &FoldOverOlder::Call, &f, out)) return false;
  if (f.fresh) {
    merged_first_.Add(key);
    ++merged_count_;
  }
  return true;
}

bool LayeredMap::UpsertFolded(std::string_view key, Fold fold, void* context,
                              std::string* out) {
  InstallFinishedFlush();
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
  if (!FoldIntoMerged(key, fold, context, out, nullptr)) return false;
  MaybeFlush();
  return true;
}

std::optional<LayeredMap::SplitState> LayeredMap::BeginSplit(
    const FirstBytes& fold_keys, const FirstBytes& set_keys) {
  InstallFinishedFlush();
  if (fold_keys.Overlaps(set_keys) || fold_keys.Overlaps(recent_first_) ||
      set_keys.Overlaps(merged_first_)) {
    return std::nullopt;
  }
  SplitState st;
  st.recent_first = recent_first_;
  st.merged_first = merged_first_;
  st.recent_ops = recent_ops_;
  st.recent_bytes = recent_bytes_;
  st.merged_count = merged_count_;
  st.recent_tombstones = recent_tombstones_;
  return st;
}

bool LayeredMap::SplitFold(std::string_view key, Fold fold, void* context,
                           std::string* out, SplitUndo* undo) {
  // UpsertFolded without its look into the recent level, which the key
  // cannot be in, and without flushing.
  undo->key = key;
  return FoldIntoMerged(key, fold, context, out, undo);
}

void LayeredMap::SplitSet(std::string_view key, std::string_view value,
                          SplitUndo* undo) {
  // Upsert without its look into the merged level, which the key cannot be
  // in, and without flushing; one descent both stores and records.
  struct Recording {
    std::string_view tagged;
    SplitUndo* undo;
    static bool Call(void* c, std::optional<std::string_view> existing,
                     std::string* out) {
      auto* r = static_cast<Recording*>(c);
      r->undo->Keep(existing);
      out->assign(r->tagged);
      return true;
    }
  };
  static thread_local std::string tagged;
  static thread_local std::string stored;
  tagged.clear();
  tagged.push_back(kValueTag);
  tagged.append(value);
  undo->key = key;
  Recording r{tagged, undo};
  recent_.UpsertFolded(key, &Recording::Call, &r, &stored);
  recent_first_.Add(key);
  ++recent_ops_;
  recent_bytes_ += key.size() + value.size();
}

void LayeredMap::EndSplit() { MaybeFlush(); }

void LayeredMap::AbortSplit(const SplitState& state,
                            std::span<const SplitUndo> folds,
                            std::span<const SplitUndo> sets) {
  for (auto u = sets.rbegin(); u != sets.rend(); ++u) {
    if (u->had) {
      recent_.Upsert(u->key, u->old);
    } else {
      recent_.Erase(u->key);
    }
  }
  for (auto u = folds.rbegin(); u != folds.rend(); ++u) {
    if (u->had) {
      merged_.Upsert(u->key, u->old);
    } else {
      merged_.Erase(u->key);
    }
  }
  recent_first_ = state.recent_first;
  merged_first_ = state.merged_first;
  recent_ops_ = state.recent_ops;
  recent_bytes_ = state.recent_bytes;
  merged_count_ = state.merged_count;
  recent_tombstones_ = state.recent_tombstones;
}

void LayeredMap::MaybeFlush() {
  // While the previous level is still being written out in the background,
  // the mutable levels take up to kBacklog times their bounds rather than
  // make the writer wait for it.
  const size_t over = job_ && !job_->done() ? kBacklog : 1;
  if (merged_count_ >= over * limits_.merged_entries) {
    Flush(true);
  } else if (recent_ops_ >= over * limits_.recent_entries ||
             recent_bytes_ >= over * limits_.recent_bytes) {
    Flush(false);
  }
}

void LayeredMap::Flush(bool with_merged) {
  // One level is frozen at a time.
  FinishFlush();
  // Everything is built aside and installed at the end, so that a failed
  // allocation leaves the map as it was.
  auto job = std::make_shared<FlushJob>();
  job->recent = recent_;
  if (with_merged) job->merged = merged_;
  job->runs = runs_;
  job->expected_entries = recent_ops_ + (with_merged ? merged_count_ : 0);
  job->fan_in = limits_.fan_in;
  job->base = limits_.recent_entries;
  job->format = format_;
  // Without a worker (one CPU, or none to be had) the level is written out
  // here: a job that only this thread could run would just be run later.
  if (job->expected_entries < limits_.background_flush_entries ||
      !executor().Submit(job.get())) {
    runs_ = job->Build();
    ClearMutable(with_merged);
    return;
  }
  frozen_recent_ = recent_;
  frozen_first_ = recent_first_;
  if (with_merged) {
    frozen_merged_ = merged_;
    frozen_first_.AddAll(merged_first_);
  }
  ClearMutable(with_merged);
  job_ = std::move(job);
}

void LayeredMap::ClearMutable(bool with_merged) {
  recent_ = PersistentMap(kRecentSplit);
  recent_first_ = FirstBytes();
  recent_ops_ = 0;
  recent_bytes_ = 0;
  recent_tombstones_ = false;
  if (with_merged) {
    merged_ = PersistentMap(kMergedSplit);
    merged_first_ = FirstBytes();
    merged_count_ = 0;
  }
}

void LayeredMap::Compact() {
  FinishFlush();
  if (mutable_empty() && run_count() <= 1 &&
      (!runs_ || (*runs_)[0]->tombstones() == 0)) {
    return;
  }
  std::shared_ptr<const SortedRun> all = CompactInParts();
  std::shared_ptr<const RunList> runs;
  if (all) runs = std::make_shared<const RunList>(RunList{std::move(all)});
  runs_ = std::move(runs);
  ClearMutable(true);
}

void LayeredMap::ReplaceWithRun(std::shared_ptr<const SortedRun> run) {
  FinishFlush();
  std::shared_ptr<const RunList> runs;
  if (run) runs = std::make_shared<const RunList>(RunList{std::move(run)});
  runs_ = std::move(runs);
  ClearMutable(true);
}

// Compaction splits the key space at block boundaries of the largest run
// into parts of about Limits::compaction_part_entries entries, writes the
// parts in parallel on the map's executor (at most kMaxCompactionParts, and
// no more than it runs at once: each extra part walks every source again)
// and joins the parts' blocks into one run. Each part walks every source
// from its first key, so parts need no coordination; the joined run has no
// key filter, since a lookup searches a single run once anyway.
constexpr size_t kMaxCompactionParts = 8;

std::vector<std::string> LayeredMap::PartBoundaries() const {
  std::vector<std::string> bounds;
  if (!runs_) return bounds;
  const SortedRun* largest = nullptr;
  size_t total = merged_count_ + recent_ops_;
  for (const auto& run : *runs_) {
    total += run->entries();
    if (largest == nullptr || run->entries() > largest->entries())
      largest = run.get();
  }
  size_t parts =
      std::min(kMaxCompactionParts, total / limits_.compaction_part_entries);
  parts =
      std::min<size_t>(parts, static_cast<size_t>(executor().parallelism()));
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
    if (!merged_.empty())
      walk.sources.push_back(MapSource(merged_, Source::kMerged));
    if (!recent_.empty())
      walk.sources.push_back(MapSource(recent_, Source::kRecent));
    if (runs_) {
      for (const auto& run : *runs_)
        walk.sources.push_back(RunSource(run.get()));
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
      auto builder = std::make_unique<SortedRun::Builder>(0, format_);
      WriteRange(walk,
                 i == 0 ? std::string_view() : std::string_view(bounds[i - 1]),
                 i + 1 < parts ? &bounds[i] : nullptr, builder.get());
      builders[i] = std::move(builder);
    } catch (...) {
      failures[i] = std::current_exception();
    }
  };
  executor().ParallelFor(parts, write_part);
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
  const bool frozen = !v.frozen_recent_.empty() || !v.frozen_merged_.empty();
  if (runs == 0 && !frozen && v.mutable_empty()) {
    mode_ = Mode::kEmpty;
  } else if (runs == 1 && !frozen && v.mutable_empty() &&
             (*v.runs_)[0]->tombstones() == 0) {
    mode_ = Mode::kOneRun;
    walk_.sources.push_back(RunSource((*v.runs_)[0].get()));
  } else if (runs == 0 && !frozen && !v.recent_tombstones_ &&
             (v.recent_.empty() || v.merged_.empty())) {
    mode_ = Mode::kOneMap;
    strip_tag_ = !v.recent_.empty();
    walk_.sources.push_back(strip_tag_ ? MapSource(v.recent_, Source::kRecent)
                                       : MapSource(v.merged_, Source::kMerged));
  } else {
    mode_ = Mode::kMerging;
    if (!v.merged_.empty())
      walk_.sources.push_back(MapSource(v.merged_, Source::kMerged));
    if (!v.recent_.empty())
      walk_.sources.push_back(MapSource(v.recent_, Source::kRecent));
    if (!v.frozen_merged_.empty()) {
      walk_.sources.push_back(MapSource(v.frozen_merged_, Source::kMerged));
    }
    if (!v.frozen_recent_.empty()) {
      walk_.sources.push_back(MapSource(v.frozen_recent_, Source::kRecent));
    }
    if (v.runs_) {
      for (const auto& run : *v.runs_)
        walk_.sources.push_back(RunSource(run.get()));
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

namespace {

// Whether `level` holds a key that begins with `prefix`.
bool HoldsPrefix(const PersistentMap& level, const FirstBytes& first,
                 std::string_view prefix) {
  if (level.empty()) return false;
  if (!prefix.empty() && !first.MayHold(prefix)) return false;
  PersistentMap::Cursor c(level);
  c.Seek(prefix);
  return c.Valid() && c.key().starts_with(prefix);
}

}  // namespace

std::shared_ptr<const SortedRun> LayeredMap::SoleRunUnder(
    std::string_view prefix) const {
  if (run_count() != 1 || job_ != nullptr || !frozen_recent_.empty() ||
      !frozen_merged_.empty()) {
    return nullptr;
  }
  if (HoldsPrefix(recent_, recent_first_, prefix) ||
      HoldsPrefix(merged_, merged_first_, prefix)) {
    return nullptr;
  }
  return (*runs_)[0];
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

}  // namespace trovix::index::store::layered
