/*
 * Reads this process's resident memory in KiB from its proc status text, giving 0 when no such
 * entry is found.
 */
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

} // namespace tidelark::testing
