// The runtime collector: what the C++ runtime of this process can tell about itself.
//
//   cxx_info{compiler,libc,libstdcxx}  gauge 1: the toolchain and library versions
//   cxx_threads                        gauge: OS threads of the process
//   cxx_malloc_arena_bytes             gauge: bytes malloc holds from the system in its arenas
//   cxx_malloc_mmap_bytes              gauge: bytes in blocks malloc mapped on their own
//   cxx_malloc_in_use_bytes            gauge: bytes handed out by malloc and not yet freed
//   cxx_malloc_free_bytes              gauge: free bytes kept inside malloc's arenas
//   cxx_malloc_releasable_bytes        gauge: bytes at the top of the main arena that could be
//                                      returned to the system
//
// The malloc figures come from glibc's mallinfo2 (which briefly locks every arena). Stateless;
// safe to collect from any thread.
#pragma once

#include <memory>

#include "metrics/registry.h"

namespace tavrel::metrics {

std::shared_ptr<const Collector> NewRuntimeCollector();

}  // namespace tavrel::metrics
