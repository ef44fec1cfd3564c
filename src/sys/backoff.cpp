/*
 * Works out an accept loop's wait from its arguments alone; the caller carries the last wait over.
 */
#include "sys/backoff.h"

#include <algorithm>
#include <cerrno>

namespace tidelark {
namespace {

constexpr std::chrono::milliseconds firstDelay{5};
constexpr std::chrono::milliseconds longestDelay{1000};

} // namespace

std::chrono::milliseconds nextAcceptDelay(int errorNumber, std::chrono::milliseconds previous)
{
    switch (errorNumber) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        // From 0 the waits run 5, 10, 20 up to 640 ms, then 1280 is cut to 1000.
        return previous < firstDelay ? firstDelay : std::min(previous * 2, longestDelay);
    default:
        return std::chrono::milliseconds{0};
    }
}

} // namespace tidelark
