#pragma once

#include <cstddef>

// libcurl's memory functions, counting every allocation and failing the one
// numbered `fail_at` (1 for the first after installation; 0 fails none).
// Returns false when libcurl would not take them.
bool install_failing_allocator(std::size_t fail_at);

// How many allocations libcurl asked for since installation, and whether the
// one to fail came up.
std::size_t allocations_made();
bool failure_was_hit();
