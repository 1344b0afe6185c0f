// Counts heap allocations of the whole program: this benchmark replaces the global operator new.
#pragma once

#include <cstdint>

std::int64_t AllocationCount();
