/*
 * Checks the configuration before building a store over LayeredMap; New passes default Options to
 * NewWithOptions, and New is what RegisterTreapStore registers, so a store made through the
 * registry gets the default tuning.
 */
#include "engine/index/store/treap/treap_store.h"

#include <mutex>
#include <string>

#include "engine/index/store/treap/layered_map.h"
#include "engine/index/store/treap/store_impl.h"
#include "engine/registry/registry.h"

namespace trovix::index::store::treap {

errors::Result<std::unique_ptr<KVStore>> New(
    std::shared_ptr<const MergeOperator> mo, const KVStoreConfig& config) {
  return NewWithOptions(std::move(mo), config, Options());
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
  treap_impl::StoreOptions store;
  store.executor = options.executor;
  store.split_minimum = options.split_minimum;
  // The map gets the same executor as the store, so one option places the work of both.
  return treap_impl::NewStoreOver<LayeredMap>(std::move(mo), store,
                                              LayeredMap(options.limits, options.executor));
}

void RegisterTreapStore() {
  static std::once_flag once;
  // Concurrent callers wait here until the first has finished, so New is registered when any call
  // returns.
  std::call_once(once, [] { registry::RegisterKVStore(kName, &New); });
}

}  // namespace trovix::index::store::treap
