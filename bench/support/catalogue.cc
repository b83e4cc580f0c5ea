/*
 * Reads the two benchmark inputs from files named by environment variables, each into a
 * function-local static that a lambda fills on the first call, so later calls return the same
 * vector.
 */
#include "bench/support/catalogue.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace trovix::bench {

const std::vector<CatalogueRecord>& Catalogue() {
  static const std::vector<CatalogueRecord> records = [] {
    std::vector<CatalogueRecord> out;
    const char* path = std::getenv("TROVIX_CATALOGUE");
    if (path == nullptr || *path == '\0') return out;
    std::ifstream in(path, std::ios::binary);
    if (!in) return out;
    std::stringstream buf;
    buf << in.rdbuf();
    // The false turns parse exceptions off: malformed text gives a discarded value, which fails
    // the is_array test.
    nlohmann::json j = nlohmann::json::parse(buf.str(), nullptr, false);
    if (!j.is_array()) return out;
    for (const auto& r : j) {
      if (!r.is_object()) continue;
      auto quote = r.find("quote");
      if (quote == r.end() || !quote->is_string()) continue;
      auto key = r.find("youtube_key");
      // A record {"quote": "a", "youtube_key": 5} is kept, with an empty key.
      out.push_back(CatalogueRecord{key != r.end() && key->is_string()
                                        ? key->get<std::string>()
                                        : std::string(),
                                    quote->get<std::string>()});
    }
    return out;
  }();
  return records;
}

const std::vector<std::string>& Queries() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out;
    const char* path = std::getenv("TROVIX_QUERIES");
    if (path == nullptr || *path == '\0') return out;
    std::ifstream in(path, std::ios::binary);
    // An empty line is kept as an empty query; if the open failed, the first getline fails too.
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }();
  return lines;
}

}  // namespace trovix::bench
