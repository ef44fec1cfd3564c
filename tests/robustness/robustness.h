#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sys/process.h"

namespace tidelark::testing {

// The resident set of this process in KiB, from /proc/self/status.
size_t residentKiB();

} // namespace tidelark::testing
