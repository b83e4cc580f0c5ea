/*
 * Calls Get once per key, in sequence and with no deduplication, so a key given twice is read
 * twice and fills two slots.
 */
#include "engine/index/store/multiget.h"

namespace trovix::index::store {

errors::Result<std::vector<Value>> MultiGet(
    const KVReader& reader, std::span<const std::string_view> keys) {
  std::vector<Value> values;
  values.reserve(keys.size());
  for (std::string_view key : keys) {
    errors::Result<Value> value = reader.Get(key);
    if (!value.ok()) return value.status();
    values.push_back(std::move(value).value());
  }
  return values;
}

}  // namespace trovix::index::store
