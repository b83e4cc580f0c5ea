/*
 * Ranks hits clause by clause and falls back to the hit number when no clause decides. A caller
 * takes the flag lists from CacheIsScore and CacheDescending once, then passes them to Compare for
 * many pairs of hits. SortOrder::Value fills hit.Sort, which Compare reads for clauses that are
 * not scores, so with such clauses it has to run first. The flag lists are snapshots: after Add or
 * Reverse they have to be taken again.
 */
#include "engine/search/sort.h"

#include "engine/search/document_match.h"

namespace trovix::search {

std::unique_ptr<SearchSort> SortScore::Copy() const {
  return std::make_unique<SortScore>(Desc);
}

std::string SortScore::Value(const DocumentMatch&) const { return "_score"; }

std::string SortScore::ToJSON() const {
  return Desc ? "\"-_score\"" : "\"_score\"";
}

SortOrder& SortOrder::operator=(const SortOrder& other) {
  if (this == &other) return *this;
  // The clones go into a local list first, so a Copy that throws leaves clauses_ as it was.
  std::vector<std::unique_ptr<SearchSort>> copy;
  copy.reserve(other.clauses_.size());
  for (const auto& c : other.clauses_) copy.push_back(c->Copy());
  clauses_ = std::move(copy);
  return *this;
}

SortOrder SortOrder::ByScoreDescending() {
  SortOrder order;
  order.Add(std::make_unique<SortScore>(true));
  return order;
}

void SortOrder::Value(DocumentMatch& hit) const {
  // Appends without clearing: entry x belongs to clause x only if hit.Sort was empty before.
  for (const auto& c : clauses_) hit.Sort.push_back(c->Value(hit));
}

int SortOrder::Compare(const std::vector<bool>& cached_scoring,
                       const std::vector<bool>& cached_desc,
                       const DocumentMatch& i, const DocumentMatch& j) const {
  for (size_t x = 0; x < clauses_.size(); ++x) {
    int c = 0;
    if (cached_scoring[x]) {
      // NaN compares neither less nor greater: equal to everything.
      if (i.Score < j.Score) {
        c = -1;
      } else if (i.Score > j.Score) {
        c = 1;
      }
    } else {
      int r = i.Sort[x].compare(j.Sort[x]);
      c = r < 0 ? -1 : (r > 0 ? 1 : 0);
    }
    // Scores 2 and 1 give c = 1, which a descending clause turns into -1: the higher score ranks
    // first.
    if (c != 0) return cached_desc[x] ? -c : c;
  }
  // No descending flag applies here, so ties keep ascending hit numbers even after Reverse.
  if (i.HitNumber == j.HitNumber) return 0;
  return i.HitNumber > j.HitNumber ? 1 : -1;
}

std::vector<bool> SortOrder::CacheIsScore() const {
  std::vector<bool> out;
  out.reserve(clauses_.size());
  for (const auto& c : clauses_) out.push_back(c->RequiresScoring());
  return out;
}

std::vector<bool> SortOrder::CacheDescending() const {
  std::vector<bool> out;
  out.reserve(clauses_.size());
  for (const auto& c : clauses_) out.push_back(c->Descending());
  return out;
}

bool SortOrder::RequiresScore() const {
  for (const auto& c : clauses_) {
    if (c->RequiresScoring()) return true;
  }
  return false;
}

bool SortOrder::RequiresDocID() const {
  for (const auto& c : clauses_) {
    if (c->RequiresDocID()) return true;
  }
  return false;
}

std::vector<std::string> SortOrder::RequiredFields() const {
  std::vector<std::string> out;
  for (const auto& c : clauses_) {
    // A field that two clauses need is listed twice.
    for (std::string& f : c->RequiresFields()) out.push_back(std::move(f));
  }
  return out;
}

void SortOrder::Reverse() {
  for (auto& c : clauses_) c->Reverse();
}

void SortOrder::UpdateVisitor(std::string_view field, std::string_view term) {
  for (auto& c : clauses_) c->UpdateVisitor(field, term);
}

}  // namespace trovix::search
