/*
 * Builds an in-memory store from a configuration and registers its constructor. New turns the
 * tuning keys into Options and passes them to NewWithOptions, which checks the path and puts a
 * LayeredMap under the store made by NewStoreOver. Tuning is parsed first, so a configuration with
 * both a bad tuning key and a bad path reports the tuning key.
 */
#include "engine/index/store/layered/layered_store.h"

#include <cstdint>
#include <limits>
#include <mutex>
#include <string>

#include "engine/index/store/layered/layered_map.h"
#include "engine/index/store/layered/store_impl.h"
#include "engine/registry/registry.h"

namespace trovix::index::store::layered {

errors::Result<Options> OptionsFromConfig(const KVStoreConfig& config) {
  Options options;
  // A non-object is not an error here: New goes on to NewWithOptions, which answers it with "must
  // specify path".
  if (!config.is_object()) return options;
  struct Field {
    const char* name;
    size_t* value;
    uint64_t minimum;
  };
  const Field fields[] = {
      {"recent_entries", &options.limits.recent_entries, 1},
      {"recent_bytes", &options.limits.recent_bytes, 0},
      {"merged_entries", &options.limits.merged_entries, 0},
      {"fan_in", &options.limits.fan_in, 2},
      {"compaction_part_entries", &options.limits.compaction_part_entries, 1},
      {"background_flush_entries", &options.limits.background_flush_entries, 0},
      {"split_minimum", &options.split_minimum, 1},
  };
  for (const Field& f : fields) {
    auto it = config.find(f.name);
    if (it == config.end()) continue;
    // JSON keeps a non-negative literal as a signed or an unsigned integer.
    const bool whole = it->is_number_unsigned() ||
                       (it->is_number_integer() && it->get<int64_t>() >= 0);
    const uint64_t v = whole ? it->get<uint64_t>() : 0;
    // A negative or fractional number leaves v at 0, so whole must be tested too, or it would pass
    // where the minimum is 0. The upper bound keeps the cast from truncating where size_t is
    // narrower than 64 bits.
    if (!whole || v < f.minimum || v > std::numeric_limits<size_t>::max()) {
      return errors::Errorf("invalid {}", f.name);
    }
    *f.value = static_cast<size_t>(v);
  }
  if (auto it = config.find("packed_first_bytes"); it != config.end()) {
    if (!it->is_string()) return errors::New("invalid packed_first_bytes");
    // Each byte becomes a one-byte prefix of its own: "bs" adds "b" and "s", not "bs".
    for (const char c : it->get_ref<const std::string&>()) {
      options.run_format.packed.Add(std::string_view(&c, 1));
    }
  }
  return options;
}

errors::Result<std::unique_ptr<KVStore>> New(
    std::shared_ptr<const MergeOperator> mo, const KVStoreConfig& config) {
  auto options = OptionsFromConfig(config);
  if (!options.ok()) return options.status();
  return NewWithOptions(std::move(mo), config, *options);
}

errors::Result<std::unique_ptr<KVStore>> NewWithOptions(
    std::shared_ptr<const MergeOperator> mo, const KVStoreConfig& config,
    const Options& options) {
  if (!config.is_object()) return errors::New("must specify path");
  auto path = config.find("path");
  if (path == config.end() || !path->is_string()) {
    return errors::New("must specify path");
  }
  if (!path->get_ref<const std::string&>().empty()) {
    return errors::New("invalid argument");
  }
  layered_impl::StoreOptions store;
  store.executor = options.executor;
  store.split_minimum = options.split_minimum;
  return layered_impl::NewStoreOver<LayeredMap>(
      std::move(mo), store,
      LayeredMap(options.limits, options.executor, options.run_format));
}

void RegisterLayeredStore() {
  static std::once_flag once;
  std::call_once(once, [] { registry::RegisterKVStore(kName, &New); });
}

}  // namespace trovix::index::store::layered
