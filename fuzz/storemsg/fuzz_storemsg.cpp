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
  RoundTrip<PortsNewMsg>(in, PortsNewMsgFromJSON);
  RoundTrip<CallStateMsg>(in, CallStateMsgFromJSON);
  RoundTrip<CallEndedMsg>(in, CallEndedMsgFromJSON);
  RoundTrip<RTPMeta>(in, RTPMetaFromJSON);
  RoundTrip<DialogDTO>(in, DialogDTOFromJSON);
  return 0;
}
