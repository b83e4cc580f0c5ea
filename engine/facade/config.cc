#include "engine/facade/config.h"

#include <ctime>

#include <nlohmann/json.hpp>

#include "engine/facade/builtins.h"
#include "engine/facade/index_stats.h"
#include "engine/index/analysis.h"
#include "engine/index/store/layered/layered_store.h"
#include "engine/index/upsidedown/upside_down.h"
#include "engine/registry/cache.h"
#include "engine/sync/mutex.h"

namespace trovix {

namespace {

constexpr char kDefaultHighlighter[] = "html";
// No store of this engine lives on disk, so the disk default names none
// that is registered: creating an index on disk fails as an unknown
// storage type rather than silently keeping it in memory.
constexpr char kDefaultDiskKVStore[] = "disk";

configuration* BuildConfig() {
  // The registries must be complete before anything looks a name up.
  RegisterBuiltins();
  // Created before timing starts, as the published map and logger are.
  Published();
  logger();

  const auto start = std::chrono::steady_clock::now();
  auto* config = new configuration();
  config->Cache = registry::NewCache();
  config->analysisQueue = index::NewAnalysisQueue();
  config->DefaultHighlighter = kDefaultHighlighter;
  config->DefaultKVStore = "";
  config->DefaultMemKVStore = std::string(index::store::layered::kName);
  config->DefaultIndexType = std::string(index::upsidedown::kName);

  const auto boot = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - start);
  Published().AddInt("bootDuration", boot.count());
  indexStats();
  Published().SetFunc("indexes", [] { return indexStats().String(); });

  config->DefaultKVStore = kDefaultDiskKVStore;
  return config;
}

// Builds the configuration (and with it the registries and the analysis
// queue) during static initialisation, before main.
[[maybe_unused]] const bool kConfigBuiltAtStart = (Config(), true);

}  // namespace

configuration& Config() {
  // Never destroyed: indexes may use the analysis queue until the process
  // ends.
  static configuration* const config = BuildConfig();
  return *config;
}

void Logger::Write(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string line = prefix_;
  line += fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ",
                      local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                      local.tm_hour, local.tm_min, local.tm_sec);
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  sync::MutexLock lock(mu_);
  sink_->write(line.data(), static_cast<std::streamsize>(line.size()));
}

Logger& logger() {
  static Logger* const log = new Logger("trovix", nullptr);
  return *log;
}

void PublishedMap::SetFunc(const std::string& name,
                           std::function<std::string()> text) {
  sync::MutexLock lock(mu_);
  ints_.erase(name);
  funcs_[name] = std::move(text);
}

void PublishedMap::AddInt(const std::string& name, int64_t delta) {
  sync::MutexLock lock(mu_);
  funcs_.erase(name);
  ints_[name] += delta;
}

std::string PublishedMap::Get(const std::string& name) const {
  std::function<std::string()> func;
  {
    sync::MutexLock lock(mu_);
    if (auto it = ints_.find(name); it != ints_.end()) {
      return std::to_string(it->second);
    }
    auto it = funcs_.find(name);
    if (it == funcs_.end()) return "";
    func = it->second;
  }
  // Produced outside the lock: the producer may take locks of its own.
  return func();
}

std::string PublishedMap::String() const {
  std::map<std::string, std::string> texts;
  std::map<std::string, std::function<std::string()>> funcs;
  {
    sync::MutexLock lock(mu_);
    for (const auto& [name, value] : ints_) texts[name] = std::to_string(value);
    funcs = funcs_;
  }
  for (const auto& [name, func] : funcs) texts[name] = func();
  std::string out = "{";
  bool first = true;
  for (const auto& [name, text] : texts) {
    if (!first) out += ", ";
    first = false;
    out += nlohmann::json(name).dump();
    out += ": ";
    // A producer's text that is not JSON is shown as a JSON string.
    out += nlohmann::json::accept(text) ? text : nlohmann::json(text).dump();
  }
  out += '}';
  return out;
}

PublishedMap& Published() {
  static PublishedMap* const published = new PublishedMap();
  return *published;
}

}  // namespace trovix
