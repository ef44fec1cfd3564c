#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bus/queue.h"
#include "sys/rwlock.h"

namespace tidelark::bus {

struct Subscription {
    std::shared_ptr<EventQueue> queue;
    std::string filter;
};

struct Bus {
    // Written for one insertion or removal; read across a whole fan-out.
    SharedMutex subsMu;
    // In no order; each queue knows its slot, so a removal is O(1).
    std::vector<Subscription> subs;
};

// A new open, empty queue, registered under the filter as given.
std::shared_ptr<EventQueue> subscribe(Bus& bus, std::string filter);

// Removes the registration, then closes the queue; by then no fan-out can still offer to it.
void unsubscribe(Bus& bus, const std::shared_ptr<EventQueue>& queue);

// Offers the event to every subscription whose filter matches the topic; never
// waits. Each owner of takers that got the event is woken once, for all of them.
void publish(Bus& bus, std::string_view topic, std::string_view payload);

size_t subscriptionCount(Bus& bus);

} // namespace tidelark::bus
