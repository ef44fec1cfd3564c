// Started afresh by the api tests: makes the program's own choices about the
// process, starts a server on the path given, tuned when asked, and tells by
// its exit status what it then sees of the process. A fresh process, since
// one that ran other tests may hand a large block out of memory it freed
// before, in place of mapping it, whatever the allocator's settings.
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include <tidelark/server.h>

#include "tuneprobe.h"

int main(int argc, char** argv)
{
    using namespace tidelark::testing::tuneprobe;
    if (argc != 3) return usageFailed;
    const bool tune = std::string_view(argv[2]) == tuneArgument;
    // The program's own choices: standard input closed, and blocks of up to 4 MiB taken from the heap.
    ::close(STDIN_FILENO);
#ifdef __GLIBC__
    ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
#endif
    tidelark::StartResult started = tidelark::start({.socketPath = argv[1], .tuneProcess = tune});
    if (!started) return startFailed;
    int seen = 0;
    char target[64] = {};
    if (::readlink("/proc/self/fd/0", target, sizeof target - 1) > 0 && std::string_view(target) == "/dev/null") {
        seen |= stdinOnDevNull;
    }
#ifdef __GLIBC__
    const size_t mappedBefore = ::mallinfo2().hblks;
    void* volatile block = std::malloc(1 << 20);
    if (::mallinfo2().hblks > mappedBefore) seen |= largeBlockMapped;
    std::free(block);
#endif
    started.server->stop();
    return seen;
}
