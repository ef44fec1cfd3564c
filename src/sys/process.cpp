#include "sys/process.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

namespace tidelark {

void raiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

namespace {

// glibc's own defaults, held fixed.
constexpr int mmapThreshold = 128 * 1024;
constexpr int trimThreshold = 128 * 1024;
// No fast bins: a small block freed past the thread's cache then merges at
// once, and a worker's heap shrinks its free end as it grows. Held in a fast
// bin next to the free end, it kept all freed below it from merging until
// malloc_trim, which shrinks the free end of the main heap alone: each
// worker's heap kept up to a megabyte or more for good.
constexpr int fastBinLimit = 0;

size_t openDescriptors()
{
    std::error_code ec;
    size_t n = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
}

} // namespace

size_t connectionMaximum(size_t wanted)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
    const size_t inUse = openDescriptors() + descriptorReserve;
    const size_t room = limit.rlim_cur > inUse ? static_cast<size_t>(limit.rlim_cur) - inUse : 0;
    return std::max<size_t>(1, std::min(wanted, room));
}

void returnFreedMemory()
{
#ifdef __GLIBC__
    ::mallopt(M_MMAP_THRESHOLD, mmapThreshold);
    ::mallopt(M_TRIM_THRESHOLD, trimThreshold);
    ::mallopt(M_MXFAST, fastBinLimit);
#endif
}

void openStandardDescriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) ::close(opened);
    }
}

} // namespace tidelark
