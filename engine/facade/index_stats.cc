/*
 * Encodes search counters as JSON and keeps the locked registry of names, whose String reaches
 * each index's own statistics through ToJSON.
 */
#include "engine/facade/index_stats.h"

#include "engine/sync/mutex.h"

namespace trovix {

nlohmann::json IndexStat::ToJSON() const {
  nlohmann::json out = nlohmann::json::object();
  out["index"] = inner_ ? inner_() : nlohmann::json::object();
  // The counters are loaded one after the other, so a search finishing in between can show in
  // search_time but not in searches.
  out["searches"] = searches();
  out["search_time"] = search_time();
  return out;
}

void IndexStats::Register(const std::string& name, const IndexStat* stat) {
  sync::WriterLock lock(mu_);
  indexStats_[name] = stat;
}

void IndexStats::UnRegister(const std::string& name, const IndexStat* stat) {
  sync::WriterLock lock(mu_);
  auto it = indexStats_.find(name);
  if (it != indexStats_.end() && it->second == stat) indexStats_.erase(it);
}

const IndexStat* IndexStats::Find(const std::string& name) const {
  sync::SharedLock lock(mu_);
  auto it = indexStats_.find(name);
  return it == indexStats_.end() ? nullptr : it->second;
}

std::string IndexStats::String() const {
  sync::SharedLock lock(mu_);
  try {
    nlohmann::json out = nlohmann::json::object();
    // The shared lock makes UnRegister wait until encoding ends, so the pointers stay valid; an
    // inner statistics function must therefore not register or unregister.
    for (const auto& [name, stat] : indexStats_) out[name] = stat->ToJSON();
    return out.dump();
  } catch (const nlohmann::json::exception&) {
    // Invalid UTF-8 in a name or a statistics value cannot be encoded.
    return "error marshaling stats";
  }
}

IndexStats& indexStats() {
  // Without destruction, handles closed during process exit can still unregister.
  static IndexStats* stats = new IndexStats();  // never destroyed
  return *stats;
}

}  // namespace trovix
