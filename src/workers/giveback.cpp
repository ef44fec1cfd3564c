#include "workers/giveback.h"

#include <malloc.h>

#include <system_error>

#include "sys/log.h"

namespace tidelark::workers {
namespace {

// Freed memory is given back once this much has been released.
constexpr size_t giveBackThreshold = size_t{1} << 20;
// How long nothing more must be freed before the trim runs.
constexpr std::chrono::milliseconds quietTime{100};
// Frees that never stop still get their trim after this long.
constexpr std::chrono::seconds longestWait{2};

// The thread: waits for the threshold, then until the frees stop, then trims
// all that was freed meanwhile. A trim holds each heap's lock in turn, so one
// run while a crowd leaves would hold every worker that frees into that heap.
// Holds mu but while it trims.
void trimWhenFreed(GiveBack& g)
{
    std::unique_lock lock(g.mu);
    for (;;) {
        g.wanted.wait(lock, [&] { return g.stopping || g.released.load() >= giveBackThreshold; });
        if (g.stopping) return;
        const auto latest = std::chrono::steady_clock::now() + longestWait;
        for (;;) {
            const uint64_t before = g.frees.load();
            if (g.wanted.wait_for(lock, quietTime, [&] { return g.stopping; })) return;
            if (g.frees.load() == before || std::chrono::steady_clock::now() >= latest) break;
        }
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
    g.frees.fetch_add(1, std::memory_order_relaxed);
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
