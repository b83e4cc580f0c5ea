// Differential check of the catalogue decoders on arbitrary bytes: whenever
// the one-pass decoder accepts, the tree decoder must accept too and give
// the same records field by field; DecodeCatalogue must give the tree
// decoder's answer (the same records, or the same error message); nothing
// may crash or throw.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

#include "bot/catalogue.h"
#include "bot/catalogue_internal.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "catalogue decoders disagree: %s\n", what);
  __builtin_trap();
}

void ExpectSameQuotes(const std::vector<quotebot::Quote>& got,
                      const std::vector<quotebot::Quote>& want) {
  if (got.size() != want.size()) Fail("record count");
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i].Quote != want[i].Quote) Fail("quote text");
    if (got[i].YoutubeKey != want[i].YoutubeKey) Fail("youtube key");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto tree = quotebot::catalogue_internal::DecodeCatalogueWithTree(bytes);

  std::vector<quotebot::Quote> fast;
  if (quotebot::catalogue_internal::DecodeCatalogueFast(bytes, fast)) {
    if (!tree.ok()) Fail("fast decoder accepted what the tree decoder rejects");
    ExpectSameQuotes(fast, *tree);
  }

  auto combined = quotebot::DecodeCatalogue(bytes);
  if (combined.ok() != tree.ok()) Fail("verdict");
  if (tree.ok()) {
    ExpectSameQuotes(*combined, *tree);
  } else if (combined.status().message() != tree.status().message()) {
    Fail("error message");
  }
  return 0;
}
