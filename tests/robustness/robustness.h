#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sys/process.h"

namespace tidelark::testing {

// The resident set of this process in KiB, from /proc/self/status.
size_t residentKiB();

// A frame of the given size field, type and tag followed by the fields as given,
// whether or not they agree with the size.
std::string frame(uint32_t size, uint8_t type, uint16_t tag, const std::string& fields);
std::string le16(uint16_t v);
std::string le32(uint32_t v);

} // namespace tidelark::testing
