// Helpers shared by the open-addressing tables with linear probing (BlockMap, U64Map).
#pragma once

#include <cstddef>

namespace tavrel::base {

// Backward-shift removal: with a hole at slot hole, whether the entry at slot j, whose home slot
// is home, is still reached from its home (home lies cyclically in (hole, j]). When it is not,
// the entry moves into the hole, which moves to j.
inline bool ReachableAcrossHole(size_t hole, size_t j, size_t home) {
  return hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
}

}  // namespace tavrel::base
