#pragma once

// What tests and fuzzers look at inside a bus and its queues, past what the
// server itself asks of them.

#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "bus/bus.h"
#include "bus/index.h"
#include "bus/queue.h"

namespace tidelark::bus {

// Takes the queue's mutex.
inline size_t queuedCount(EventQueue& q)
{
    std::lock_guard lock(q.mu);
    return q.count + (q.handed ? 1 : 0);
}

// Each takes the bus lock shared.

// Nodes besides the root: none once every subscription is gone.
inline size_t indexNodeCount(Bus& bus)
{
    std::shared_lock lock(bus.subsMu);
    return bus.index.nodes;
}

// Empty when not subscribed.
inline std::string subscribedFilter(Bus& bus, const EventQueue& queue)
{
    std::shared_lock lock(bus.subsMu);
    return queue.place.group ? queue.place.group->filter : std::string();
}

// Every one, in no order.
inline std::vector<std::shared_ptr<EventQueue>> subscribedQueues(Bus& bus)
{
    std::shared_lock lock(bus.subsMu);
    std::vector<std::shared_ptr<EventQueue>> queues;
    forEachGroup(bus.index, [&](const FilterGroup& group) {
        queues.insert(queues.end(), group.members.begin(), group.members.end());
    });
    return queues;
}

} // namespace tidelark::bus
