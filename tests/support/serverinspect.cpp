/*
 * Answers tests' questions about a running server by reaching through stateOf into its pool and
 * its bus. The counts over queues copy the list of subscribed queues first and then lock one queue
 * at a time, so they are tallies made in passing, not a snapshot of one moment.
 */
#include "serverinspect.h"

#include <mutex>

#include "bus/queue.h"
#include "businspect.h"
#include "serverstate.h"
#include "workers/worker.h"

namespace tidelark::testing {

// Under the state's mutex, which a stop takes to let the pool go.
size_t incompleteBytesHeld(Server& server)
{
    ServerState& state = stateOf(server);
    std::lock_guard lock(state.mu);
    return state.pool ? state.pool->budget.held.load() : 0;
}

size_t fullQueueCount(Server& server)
{
    size_t full = 0;
    for (const auto& queue : bus::subscribedQueues(stateOf(server).bus))
        if (bus::queuedCount(*queue) == bus::eventQueueCapacity) ++full;
    return full;
}

size_t waitingReadCount(Server& server)
{
    size_t waiting = 0;
    // The copied shared pointers keep each queue alive even if its subscription ends during the
    // count.
    for (const auto& queue : bus::subscribedQueues(stateOf(server).bus)) {
        std::lock_guard lock(queue->mu);
        if (queue->waiter) ++waiting;
    }
    return waiting;
}

workers::Pool& workersOf(Server& server)
{
    return *stateOf(server).pool;
}

PhaseFairMutex& busLockOf(Server& server)
{
    return stateOf(server).bus.subsMu;
}

} // namespace tidelark::testing
