// Fuzzes ParseFromKeyValue: the first input byte gives the key length, the
// key follows, the rest is the value. No crash, every failure a known
// message, and a parsed row re-encodes within its reported sizes to bytes
// that parse back to the same encoding.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/index/upsidedown/fuzz_messages.h"
#include "engine/index/upsidedown/row.h"

using namespace trovix::index::upsidedown;

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

std::string Encode(const UpsideDownVoskRow& row, bool key) {
  std::string buf(key ? row.KeySize() : row.ValueSize(), '\0');
  auto n = key ? row.KeyTo(reinterpret_cast<uint8_t*>(buf.data()))
               : row.ValueTo(reinterpret_cast<uint8_t*>(buf.data()));
  Check(n.ok(), "encoding a parsed row");
  Check(*n <= buf.size(), "encoding within the reported size");
  buf.resize(*n);
  return buf;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t key_len = static_cast<uint8_t>(in[0]);
  in.remove_prefix(1);
  if (key_len > in.size()) key_len = in.size();
  std::string key(in.substr(0, key_len));
  std::string value(in.substr(key_len));

  auto row = ParseFromKeyValue(key, value);
  if (!row.ok()) {
    Check(fuzzing::IsKnownMessage(row.status().message()), "known message");
    return 0;
  }
  std::string k1 = Encode(**row, true);
  std::string v1 = Encode(**row, false);
  auto again = ParseFromKeyValue(k1, v1);
  Check(again.ok(), "re-encoded row parses");
  Check(Encode(**again, true) == k1, "key stable");
  Check(Encode(**again, false) == v1, "value stable");
  return 0;
}
