// Fuzz target: lower-casing any bytes stays inside the term (or its new
// buffer), never grows in place, and on valid UTF-8 yields the simple
// lower-case mapping of every code point (final sigma at the very end, when
// worked in place).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/analysis/token/lowercase/lower_case_filter.h"
#include "engine/unicode/properties.h"
#include "engine/unicode/utf8.h"

namespace {

using trovix::unicode::DecodeRune;
using trovix::unicode::kReplacementCharacter;
using trovix::unicode::SimpleLowerCase;

std::vector<char32_t> Decode(const char* p, size_t n, bool* valid) {
  std::vector<char32_t> out;
  *valid = true;
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n;) {
    const auto r = DecodeRune(b + i, n - i);
    if (r.code_point == kReplacementCharacter && r.width == 1) *valid = false;
    out.push_back(r.code_point);
    i += r.width;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string term(reinterpret_cast<const char*>(data), size);
  trovix::analysis::TokenStream storage;
  const std::span<char> out =
      trovix::analysis::token::lowercase::LowerCaseTerm(term, storage);
  const bool in_place = out.data() == term.data() || out.empty();
  if (in_place && out.size() > size) std::abort();

  bool valid;
  const std::vector<char32_t> in =
      Decode(reinterpret_cast<const char*>(data), size, &valid);
  if (!valid) return 0;
  bool out_valid;
  const std::vector<char32_t> got = Decode(out.data(), out.size(), &out_valid);
  if (!out_valid || got.size() != in.size()) std::abort();
  for (size_t k = 0; k < in.size(); ++k) {
    char32_t want = SimpleLowerCase(in[k]);
    if (want == 0x03C3 && in[k] != 0x03C3 && k + 1 == in.size() && in_place) {
      want = 0x03C2;
    }
    if (got[k] != want) std::abort();
  }
  return 0;
}
