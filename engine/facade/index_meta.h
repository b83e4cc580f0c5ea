// indexMeta: what an index is made of, its index type and its store with
// the store's settings. Kept in memory for an in-memory index; a disk index
// would save it as JSON in its directory.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "engine/errors/result.h"

namespace trovix {

// A plain record; one thread at a time.
struct indexMeta {
  std::string Storage;    // the store's registered name
  std::string IndexType;  // the index type's registered name
  // The store settings: a JSON object (string keys, any values).
  nlohmann::json Config = nlohmann::json::object();

  // {"storage": ..., "index_type": ..., "config": ...}, "config" left out
  // when empty.
  errors::Result<std::string> ToJSON() const;

  // Reads the form ToJSON writes; a missing "config" gives an empty one.
  static errors::Result<indexMeta> FromJSON(std::string_view json);
};

}  // namespace trovix
