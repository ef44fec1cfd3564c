#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bus/queue.h"

namespace tidelark::bus {

struct Subscription {
    std::shared_ptr<EventQueue> queue;
    std::string filter;
};

struct Bus {
    // Written for one insertion or removal; read across a whole fan-out.
    std::shared_mutex subsMu;
    std::vector<Subscription> subs;
};

// The one bus of the running program.
Bus& processBus();

// A new open, empty queue, registered under the filter as given.
std::shared_ptr<EventQueue> subscribe(Bus& bus, std::string filter);

// Removes the registration, then closes the queue; by then no fan-out can still offer to it.
void unsubscribe(Bus& bus, const std::shared_ptr<EventQueue>& queue);

// Offers the event to every subscription whose filter matches the topic; never waits.
void publish(Bus& bus, std::string_view topic, std::string_view payload);

size_t subscriptionCount(Bus& bus);

} // namespace tidelark::bus
