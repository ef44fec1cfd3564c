#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host.h"
#include "sys/process.h"

namespace tidelark::testing {

using host::residentKiB;

} // namespace tidelark::testing
