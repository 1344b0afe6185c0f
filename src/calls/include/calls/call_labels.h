// CallLabels: the four labels every per-call family starts with, and LabelSets, which lets the
// calls that carry the same four share one copy of them.
//
// Thread-safety: LabelSets is not synchronised; its owner locks around it.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

namespace tavrel::calls {

struct CallLabels {
  std::string src_ip;
  std::string dst_ip;
  std::string from_domain;
  std::string to_domain;
};

// The label sets in use, by their four values, held weakly: a flood of calls between the same
// peers holds one copy, and a set goes when its last call does (at the next Sweep).
class LabelSets {
 public:
  // The shared copy of l, made when there is none.
  std::shared_ptr<const CallLabels> Share(const CallLabels& l);
  // Forgets the sets nobody holds any more.
  void Sweep();

 private:
  std::unordered_map<std::string, std::weak_ptr<const CallLabels>> sets_;
};

}  // namespace tavrel::calls
