#include "sys/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

namespace tidelark {

void logLine(std::string_view message)
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    const size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    std::string line(stamp, n);
    line += message;
    line += '\n';
    // One write keeps lines from different tasks whole.
    while (::write(STDERR_FILENO, line.data(), line.size()) < 0 && errno == EINTR) {
    }
}

} // namespace tidelark
