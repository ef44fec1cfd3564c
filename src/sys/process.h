#pragma once

#include <cstddef>

namespace tidelark {

// Descriptors kept free beside the connections, for what else the process opens.
inline constexpr size_t descriptorReserve = 64;

// The most connections to serve at once: `wanted`, but no more than the
// descriptor limit leaves beside those open now and the reserve.
size_t connectionMaximum(size_t wanted);

// Raises the soft limit on open descriptors to the hard one, so that the
// machine's limit and not the default decides how many clients fit.
void raiseDescriptorLimit();

// Has the allocator give large blocks and the free end of every thread's heap
// back to the system as they are freed. Left to itself it raises both
// thresholds after the first large block is freed, and then a crowd of large
// messages leaves its memory resident for good; and small blocks merge with
// the free end as they are freed, not in fast bins that malloc_trim merges into
// a worker's heap without shrinking it. Process-wide; once is enough.
void returnFreedMemory();

// Opens /dev/null on any closed standard descriptor. Otherwise its number
// would go to the next descriptor opened, such as a client's socket, which
// would then receive what is meant for standard output or error.
void openStandardDescriptors();

} // namespace tidelark
