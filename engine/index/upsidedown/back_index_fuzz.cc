// Fuzzes the back-index message decoder: no crash, every failure a known
// message, and a decoded message encodes to exactly Size() bytes that decode
// to the same message.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "engine/index/upsidedown/back_index.h"
#include "engine/index/upsidedown/fuzz_messages.h"

using namespace trovix::index::upsidedown;

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  BackIndexRowValue msg;
  trovix::errors::Status st = msg.Unmarshal(in);
  if (!st.ok()) {
    Check(fuzzing::IsKnownMessage(st.message()), "known message");
    return 0;
  }
  auto bytes = msg.Marshal();
  Check(bytes.ok(), "a decoded message encodes");
  Check(bytes->size() == msg.Size(), "Size is exact");
  BackIndexRowValue back;
  Check(back.Unmarshal(*bytes).ok(), "re-encoded message decodes");
  Check(back.termsEntries == msg.termsEntries, "terms entries stable");
  Check(back.storedEntries == msg.storedEntries, "store entries stable");
  Check(back.unrecognized == msg.unrecognized, "unknown fields stable");
  return 0;
}
