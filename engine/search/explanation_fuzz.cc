// Fuzzes the JSON text of explanations: any value and any message bytes give
// either the error text (for values JSON cannot hold) or JSON that parses
// back to the same value, and to the same message when it was UTF-8.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/search/explanation.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "explanation JSON: %s\n", what);
    std::abort();
  }
}

bool IsUtf8(const std::string& s) {
  // nlohmann rejects invalid UTF-8 when dumping with the strict handler.
  try {
    (void)nlohmann::json(s).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using trovix::search::NewExplanation;
  double value = 0;
  if (size >= sizeof value) {
    std::memcpy(&value, data, sizeof value);
    data += sizeof value;
    size -= sizeof value;
  }
  std::string bytes(reinterpret_cast<const char*>(data), size);
  size_t cut = bytes.find('\0');
  std::string parent = bytes.substr(0, cut);
  std::string child = cut == std::string::npos ? "" : bytes.substr(cut + 1);

  auto root =
      NewExplanation(value, parent, {NewExplanation(1.5, child), nullptr});
  std::string text = root->String();
  if (!std::isfinite(value)) {
    Check(text.rfind("error serializing explanation to json: ", 0) == 0,
          "non-finite value without the error text");
    return 0;
  }
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  Check(!j.is_discarded(), "not JSON");
  Check(j.at("value").get<double>() == value, "value changed");
  Check(j.at("children").size() == 2, "children lost");
  Check(j.at("children")[1].is_null(), "null child");
  if (IsUtf8(parent)) {
    Check(j.at("message").get<std::string>() == parent, "message changed");
  }
  if (IsUtf8(child)) {
    Check(j.at("children")[0].at("message").get<std::string>() == child,
          "child message changed");
  }
  return 0;
}
