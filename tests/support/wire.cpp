/*
 * Builds 9P2000 frames as byte strings, low byte first: le32(0x01020304) gives 04 03 02 01.
 */
#include "wire.h"

namespace tidelark::testing {

std::string le16(uint16_t v)
{
    return {static_cast<char>(v), static_cast<char>(v >> 8)};
}

std::string le32(uint32_t v)
{
    return le16(static_cast<uint16_t>(v)) + le16(static_cast<uint16_t>(v >> 16));
}

std::string frame(uint32_t size, uint8_t type, uint16_t tag, const std::string& fields)
{
    return le32(size) + static_cast<char>(type) + le16(tag) + fields;
}

std::string framed(uint8_t type, const std::string& fields, uint16_t tag)
{
    // The size counts itself, 4 bytes, the type, 1, and the tag, 2.
    return frame(static_cast<uint32_t>(7 + fields.size()), type, tag, fields);
}

} // namespace tidelark::testing
