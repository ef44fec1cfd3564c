#include "workers/giveback.h"

#include <malloc.h>

#include <system_error>

#include "sys/log.h"

namespace tidelark::workers {
namespace {

// Freed memory is given back once this much has been released.
constexpr size_t giveBackThreshold = size_t{1} << 20;
// How long after the threshold the trim runs, for all freed meanwhile.
constexpr std::chrono::milliseconds quietTime{100};

// The thread: waits for the threshold, then a little, then trims all that
// was freed meanwhile. Holds mu but while it trims.
void trimWhenFreed(GiveBack& g)
{
    std::unique_lock lock(g.mu);
    for (;;) {
        g.wanted.wait(lock, [&] { return g.stopping || g.released.load() >= giveBackThreshold; });
        if (g.stopping) return;
        if (g.wanted.wait_for(lock, quietTime, [&] { return g.stopping; })) return;
        g.released.store(0);
        lock.unlock();
#ifdef __GLIBC__
        ::malloc_trim(0);
#endif
        lock.lock();
    }
}

} // namespace

std::string startGiveBack(GiveBack& g)
{
    try {
        g.thread = std::thread([&g, sink = threadLogSink()] {
            const ScopedLogSink logTo(sink);
            trimWhenFreed(g);
        });
    } catch (const std::system_error& failure) {
        return std::string("workers: cannot start a thread: ") + failure.what();
    }
    return {};
}

void released(GiveBack& g, size_t bytes)
{
    if (bytes == 0) return;
    const size_t before = g.released.fetch_add(bytes);
    if (before < giveBackThreshold && before + bytes >= giveBackThreshold) {
        std::lock_guard lock(g.mu);
        g.wanted.notify_one();
    }
}

void stopGiveBack(GiveBack& g)
{
    {
        std::lock_guard lock(g.mu);
        g.stopping = true;
        g.wanted.notify_one();
    }
    if (g.thread.joinable()) g.thread.join();
}

} // namespace tidelark::workers
