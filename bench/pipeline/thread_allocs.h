// Counts heap allocations per thread: this benchmark replaces the global operator new.
#pragma once

#include <cstdint>

// Allocations made so far by the calling thread.
uint64_t ThreadAllocations();
