// MultiGet on top of a reader's Get, for any store.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "engine/errors/result.h"
#include "engine/index/store/kvstore.h"

namespace trovix::index::store {

// One value (or absent) per key, in the order of `keys`. The first failing
// Get fails the whole call with its error and no partial result. An empty
// `keys` gives an empty list without touching the reader.
errors::Result<std::vector<Value>> MultiGet(
    const KVReader& reader, std::span<const std::string_view> keys);

}  // namespace trovix::index::store
