// The JSON library's side of the catalogue decoders: the wording of their
// errors, shared by the event decoder (bot/catalogue.cc) and the reference
// tree decoder (bot/testing/catalogue_tree.h), which must give the same
// messages. Stateless functions; safe from any thread.
#pragma once

#include <exception>

#include <nlohmann/json.hpp>

#include "engine/errors/status.h"

namespace quotebot::catalogue_internal {

using Json = nlohmann::ordered_json;

// How an error names a value of this kind: "an object", "a number", "null"...
const char* KindName(Json::value_t type);

// The error for a document the JSON library rejects, from its exception:
// "invalid JSON: " and the library's message without its tag.
trovix::errors::Status InvalidJson(const std::exception& e);

}  // namespace quotebot::catalogue_internal
