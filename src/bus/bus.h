#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bus/queue.h"
#include "sys/rwlock.h"

namespace tidelark::bus {

struct Subscription {
    std::shared_ptr<EventQueue> queue;
    std::string filter;
};

// Told when a filter text gains its first subscription (interested = true) or
// loses its last (false). Equal filter texts count once. Calls come one at a
// time and in the order of the changes they report, after the bus lock is
// released (hand over hand: interestMu is taken before the bus lock is let go
// and held while the callback runs), so the callback must be quick and must
// not block, nor call into the bus: a subscribe that waits for the interest
// mutex holds the bus lock, which a publish from the callback would wait for.
using InterestFn = void (*)(void* context, std::string_view filter, bool interested);

struct Bus {
    // Written for one insertion or removal; read across a whole fan-out.
    SharedMutex subsMu;
    // In no order; each queue knows its slot, so a removal is O(1).
    std::vector<Subscription> subs;

    // Set before the first subscription and left alone after it.
    InterestFn onInterest = nullptr;
    void* interestContext = nullptr;
    // Orders the calls of onInterest as the changes they report.
    std::mutex interestMu;
    // Subscriptions per filter text, kept only while onInterest is set; guarded by subsMu.
    std::unordered_map<std::string, size_t> filterCounts;

    BusCounters counters;
};

// A new open, empty queue, registered under the filter as given.
std::shared_ptr<EventQueue> subscribe(Bus& bus, std::string filter);

// Removes the registration, then closes the queue; by then no fan-out can still offer to it.
void unsubscribe(Bus& bus, const std::shared_ptr<EventQueue>& queue);

// Offers the event to every subscription whose filter matches the topic; never
// waits. Each owner of takers that got the event is woken once, for all of them.
void publish(Bus& bus, std::string_view topic, std::string_view payload);

// Offers the event only to the subscriptions whose filter text equals
// `filter`, by the same queue rules as publish.
void publishTo(Bus& bus, std::string_view filter, std::string_view topic, std::string_view payload);

size_t subscriptionCount(Bus& bus);

} // namespace tidelark::bus
