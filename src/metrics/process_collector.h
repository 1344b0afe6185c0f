// The process collector: the operating system's figures for this process, read from /proc at
// every scrape, under the standard Prometheus names (process_cpu_seconds_total,
// process_open_fds, process_max_fds, process_virtual_memory_bytes,
// process_virtual_memory_max_bytes, process_resident_memory_bytes, process_start_time_seconds,
// process_network_receive_bytes_total, process_network_transmit_bytes_total).
//
// A figure that cannot be read makes the collection report an error (the scrape fails), the
// others are still reported. Stateless; safe to collect from any thread.
#pragma once

#include <memory>
#include <string>

#include "metrics/registry.h"

namespace tavrel::metrics {

// proc_root is the directory of the process's /proc entry and its parent /proc (for tests).
std::shared_ptr<const Collector> NewProcessCollector(std::string proc_self = "/proc/self",
                                                     std::string proc_root = "/proc");

}  // namespace tavrel::metrics
