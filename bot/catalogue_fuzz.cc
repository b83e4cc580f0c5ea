// Differential check of the catalogue decoders on arbitrary bytes, against
// the tree decoder as the reference: whenever the one-pass decoder accepts,
// the reference accepts the same records field by field; the event decoder
// gives the reference's answer (the same records, or the same error
// message); DecodeCatalogue gives the event decoder's answer. Nothing may
// crash or throw.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

#include "bot/catalogue.h"
#include "bot/catalogue_internal.h"
#include "bot/testing/catalogue_tree.h"

namespace {

using quotebot::Quote;
using Answer = trovix::errors::Result<std::vector<Quote>>;

// The reference copies its tree recursively, which a sanitised build's
// stack cannot follow for long; deeper inputs skip the reference.
constexpr int kReferenceDepth = 400;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "catalogue decoders disagree: %s\n", what);
  __builtin_trap();
}

void ExpectSameQuotes(const std::vector<Quote>& got,
                      const std::vector<Quote>& want) {
  if (got.size() != want.size()) Fail("record count");
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i].Quote != want[i].Quote) Fail("quote text");
    if (got[i].YoutubeKey != want[i].YoutubeKey) Fail("youtube key");
  }
}

void ExpectSameAnswer(const Answer& got, const Answer& want) {
  if (got.ok() != want.ok()) Fail("verdict");
  if (want.ok()) {
    ExpectSameQuotes(*got, *want);
  } else if (got.status().message() != want.status().message()) {
    Fail("error message");
  }
}

// The deepest nesting of brackets outside strings (an estimate on
// malformed input, which is all it needs to be).
int NestingDepth(std::string_view bytes) {
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Answer events =
      quotebot::catalogue_internal::DecodeCatalogueFromEvents(bytes);
  std::vector<Quote> fast;
  const bool fast_ok =
      quotebot::catalogue_internal::DecodeCatalogueFast(bytes, fast);

  if (NestingDepth(bytes) <= kReferenceDepth) {
    Answer tree = quotebot::catalogue_internal::DecodeCatalogueWithTree(bytes);
    if (fast_ok) {
      if (!tree.ok())
        Fail("one-pass decoder accepted what the reference rejects");
      ExpectSameQuotes(fast, *tree);
    }
    ExpectSameAnswer(events, tree);
  } else if (fast_ok) {
    if (!events.ok())
      Fail("one-pass decoder accepted what the event decoder rejects");
    ExpectSameQuotes(fast, *events);
  }

  ExpectSameAnswer(quotebot::DecodeCatalogue(bytes), events);
  return 0;
}
