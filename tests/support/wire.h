#pragma once

#include <cstdint>
#include <string>

namespace tidelark::testing {

// Little-endian integers as 9P2000 puts them on the wire.
std::string le16(uint16_t v);
std::string le32(uint32_t v);

// A frame of the given size field, type and tag followed by the fields as given,
// whether or not they agree with the size.
std::string frame(uint32_t size, uint8_t type, uint16_t tag, const std::string& fields);

// A frame whose size field counts exactly the fields given.
std::string framed(uint8_t type, const std::string& fields, uint16_t tag = 1);

} // namespace tidelark::testing
