// The catalogue and queries a benchmark runs over: the quotes.json named by
// the environment variable TROVIX_CATALOGUE and the query file named by
// TROVIX_QUERIES, typically a pair made by
//   python3 tools/gen_catalogue.py 100000 1 q1e5.json q1e5.txt
// Each is read once, on first use; not thread-safe before that.
#pragma once

#include <string>
#include <vector>

namespace trovix::bench {

struct CatalogueRecord {
  std::string key;   // "youtube_key"; empty when absent or not a text
  std::string text;  // "quote"
};

// The records that are objects with a text "quote", in file order; read once,
// on first use. Empty when TROVIX_CATALOGUE is unset or names no readable
// JSON array (a benchmark then skips itself with kNoCatalogue).
const std::vector<CatalogueRecord>& Catalogue();

// The lines of the query file, in file order; empty when TROVIX_QUERIES is
// unset or names no readable file.
const std::vector<std::string>& Queries();

inline constexpr char kNoCatalogue[] =
    "no catalogue: set TROVIX_CATALOGUE to a quotes.json made by "
    "tools/gen_catalogue.py";

}  // namespace trovix::bench
