/*
 * Converts the index record to and from JSON text, reporting failures as error results; neither
 * direction checks that the names are registered.
 */
#include "engine/facade/index_meta.h"

#include "engine/errors/status.h"

namespace trovix {

errors::Result<std::string> indexMeta::ToJSON() const {
  try {
    // The ordered type keeps keys in the order assigned here; a plain json object would sort them
    // and put "config" first.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["storage"] = Storage;
    out["index_type"] = IndexType;
    if (Config.is_object() && !Config.empty()) out["config"] = Config;
    // dump() throws on strings that are not valid UTF-8, which the catch below turns into an error
    // result.
    return out.dump();
  } catch (const nlohmann::json::exception& e) {
    return errors::Errorf("error encoding index meta: {}", e.what());
  }
}

errors::Result<indexMeta> indexMeta::FromJSON(std::string_view json) {
  auto parsed =
      nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    return errors::New("error decoding index meta: not a JSON object");
  }
  indexMeta meta;
  // An absent or null key leaves `out` as it was, so {"storage": null} succeeds with an empty
  // Storage, while {"storage": 7} fails.
  auto text = [&](const char* key, std::string& out) -> errors::Status {
    auto it = parsed.find(key);
    if (it == parsed.end() || it->is_null()) return {};
    if (!it->is_string()) {
      return errors::Errorf("error decoding index meta: \"{}\" is not a string",
                            key);
    }
    out = it->get<std::string>();
    return {};
  };
  TROVIX_RETURN_IF_ERROR(text("storage", meta.Storage));
  TROVIX_RETURN_IF_ERROR(text("index_type", meta.IndexType));
  if (auto it = parsed.find("config"); it != parsed.end() && !it->is_null()) {
    if (!it->is_object()) {
      return errors::New(
          "error decoding index meta: \"config\" is not an object");
    }
    meta.Config = *it;
  }
  return meta;
}

}  // namespace trovix
