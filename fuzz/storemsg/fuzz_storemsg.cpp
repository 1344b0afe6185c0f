// Decoding of every cluster message and stored record from arbitrary bytes: each decoder returns
// a value or an error, never throws or crashes, and a decoded value survives a round trip
// through its encoder unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "store/store.h"

#include "dialog_record.h"

namespace {

template <typename T, typename Decode>
void RoundTrip(std::string_view in, Decode decode) {
  auto first = decode(in);
  if (!first) return;
  auto second = decode(tavrel::store::ToJSON(*first));
  if (!second || !(*second == *first)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrel::store;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // One decoder per input, picked by the input's length: every decoder parses the whole text,
  // and five parses of each input made this target five times slower than one. A length is the
  // easiest thing for the fuzzer to change, so every decoder still sees every kind of text.
  switch (size % 5) {
    case 0:
      RoundTrip<PortsNewMsg>(in, PortsNewMsgFromJSON);
      break;
    case 1:
      RoundTrip<CallStateMsg>(in, CallStateMsgFromJSON);
      break;
    case 2:
      RoundTrip<CallEndedMsg>(in, CallEndedMsgFromJSON);
      break;
    case 3:
      RoundTrip<RTPMeta>(in, RTPMetaFromJSON);
      break;
    default:
      RoundTrip<DialogDTO>(in, DialogDTOFromJSON);
      break;
  }
  return 0;
}
