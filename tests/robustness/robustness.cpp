#include "robustness.h"

#include <fstream>

namespace tidelark::testing {

size_t residentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            size_t kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(1 << 16, '\n');
    }
    return 0;
}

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

} // namespace tidelark::testing
