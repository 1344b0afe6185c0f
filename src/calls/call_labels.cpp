#include "calls/call_labels.h"

#include <cstdint>
#include <utility>

namespace tavrel::calls {

std::shared_ptr<const CallLabels> LabelSets::Share(const CallLabels& l) {
  // Each value with its length in front, so that no two label sets share a key.
  std::string key;
  for (const std::string* v : {&l.src_ip, &l.dst_ip, &l.from_domain, &l.to_domain}) {
    const auto n = static_cast<uint32_t>(v->size());
    key.append(reinterpret_cast<const char*>(&n), sizeof n).append(*v);
  }
  std::weak_ptr<const CallLabels>& known = sets_[std::move(key)];
  if (auto shared = known.lock()) return shared;
  auto shared = std::make_shared<const CallLabels>(l);
  known = shared;
  return shared;
}

void LabelSets::Sweep() {
  std::erase_if(sets_, [](const auto& e) { return e.second.expired(); });
}

}  // namespace tavrel::calls
