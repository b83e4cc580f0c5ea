/*
 * Walks several posting readers in step, each slot holding the posting its reader currently stands
 * on, or null once that reader is exhausted. Next loads the slots on its first call and Advance
 * reloads them at a given id; both then let Emit pick the winner and step the slots past that
 * document, so the slots already stand on later documents when a call returns.
 */
#include "engine/search/query/prefix_postings.h"

#include <cassert>
#include <cmath>

#include "engine/search/scorer/term_query_scorer.h"

namespace trovix::search::query::internal {
namespace {

double SqrtFreq(uint64_t freq) {
  return freq < static_cast<uint64_t>(scorer::MaxSqrtCache)
             ? scorer::SqrtCache[freq]
             : std::sqrt(static_cast<double>(freq));
}

}  // namespace

PrefixPostings::PrefixPostings(std::vector<Part> parts) {
  assert(!parts.empty());
  // Sized once and never grown, so pointers kept in `current` stay valid even when they point into
  // a slot's own `doc`.
  slots_.resize(parts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    count_ += parts[i].reader->Count();
    slots_[i].part = std::move(parts[i]);
  }
}

PrefixPostings::~PrefixPostings() {
  if (!closed_) (void)Close();
}

errors::Status PrefixPostings::Close() {
  if (closed_) return errors::Status();
  // Set before the loop, so a second call, including the destructor's, returns OK without closing
  // a reader twice.
  closed_ = true;
  errors::Status first;
  for (Slot& s : slots_) {
    errors::Status st = s.part.reader->Close();
    if (first.ok() && !st.ok()) first = std::move(st);
  }
  return first;
}

size_t PrefixPostings::Size() const {
  size_t size = sizeof(*this) + own_.Size();
  for (const Slot& s : slots_) size += s.part.reader->Size() + s.doc.Size();
  return size;
}

errors::Result<index::TermFieldDoc*> PrefixPostings::Next(
    index::TermFieldDoc* pre_alloc) {
  if (closed_) return static_cast<index::TermFieldDoc*>(nullptr);
  if (!started_) {
    started_ = true;
    for (Slot& s : slots_) {
      auto posting = s.part.reader->Next(&s.doc.Reset());
      if (!posting.ok()) return posting.status();
      s.current = *posting;
    }
  }
  return Emit(pre_alloc);
}

errors::Result<index::TermFieldDoc*> PrefixPostings::Advance(
    const index::IndexInternalID& id, index::TermFieldDoc* pre_alloc) {
  if (closed_) return static_cast<index::TermFieldDoc*>(nullptr);
  // Keeps a following Next from loading the slots again, which would skip the postings found here.
  started_ = true;
  for (Slot& s : slots_) {
    auto posting = s.part.reader->Advance(id, &s.doc.Reset());
    if (!posting.ok()) return posting.status();
    s.current = *posting;
  }
  return Emit(pre_alloc);
}

errors::Result<index::TermFieldDoc*> PrefixPostings::Emit(
    index::TermFieldDoc* pre_alloc) {
  Slot* best = nullptr;
  double best_value = 0;
  for (Slot& s : slots_) {
    if (s.current == nullptr) continue;
    // With no best yet, -1 lets the first live slot win whatever its value.
    const int order =
        best == nullptr ? -1 : s.current->ID.Compare(best->current->ID);
    if (order > 0) continue;
    // With norm 1, weight 1 and freq 1 give 1, while weight 0.5 and freq 9 give 1.5 and win.
    const double value =
        s.part.weight * s.current->Norm * SqrtFreq(s.current->Freq);
    if (order < 0 || value > best_value) {
      best = &s;
      best_value = value;
    }
  }
  if (best == nullptr) return static_cast<index::TermFieldDoc*>(nullptr);
  index::TermFieldDoc* out = pre_alloc;
  if (out == nullptr) out = &own_.Reset();
  // Refers to the winning slot's record, which the stepping loop refills, so everything needed is
  // copied out first.
  const index::TermFieldDoc& chosen = *best->current;
  out->ID.Append(chosen.ID.view());
  out->Freq = chosen.Freq;
  out->Norm = chosen.Norm * best->part.weight;
  if (!chosen.Vectors.empty()) out->Vectors = chosen.Vectors;
  // Every part on the document steps past it; `out` holds the id now.
  for (Slot& s : slots_) {
    if (s.current == nullptr || !s.current->ID.Equals(out->ID)) continue;
    auto posting = s.part.reader->Next(&s.doc.Reset());
    if (!posting.ok()) return posting.status();
    s.current = *posting;
  }
  return out;
}

}  // namespace trovix::search::query::internal
