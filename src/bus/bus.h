#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bus/index.h"
#include "bus/queue.h"
#include "bus/retain.h"
#include "sys/refusals.h"
#include "sys/rwlock.h"

namespace tidelark::bus {

// Told when a filter text gains its first subscription (interested = true) or
// loses its last (false). Equal filter texts count once. Calls come one at a
// time and in the order of the changes they report, after the bus lock is
// released (hand over hand: interestMu is taken before the bus lock is let go
// and held while the callback runs), so the callback must be quick and must
// not block, nor call into the bus: a subscribe that waits for the interest
// mutex holds the bus lock, which a publish from the callback would wait for.
using InterestFn = void (*)(void* context, std::string_view filter, bool interested);

struct Bus {
    // Shared by fan-outs, each for as long as its matched set takes; held
    // exclusively for one insertion or removal, O(segments of its filter).
    PhaseFairMutex subsMu;
    SubjectIndex index;
    // Set before the first subscription and left alone after it.
    InterestFn onInterest = nullptr;
    void* interestContext = nullptr;
    // Orders the calls of onInterest as the changes they report; taken under
    // subsMu, never the other way round.
    std::mutex interestMu;

    // The last event of each topic its filters select; its lock is taken
    // inside subsMu, never the other way round.
    RetainStore retained;

    BusCounters counters;
    QueueBounds queueBounds; // set before the first subscription
    Refusals refusals;       // of every layer of the server, counted here
};

// A new open, empty queue, registered under the filter as given. Takes the bus
// lock exclusively once, waiting at most for the fan-outs under way; what the
// filter needs in the index is made before, and what it did not use freed
// after. With a replay, that lock also marks where the retained events end
// and the live ones begin: takeReplayed hands out the first, the queue the
// second.
std::shared_ptr<EventQueue> subscribe(Bus& bus, std::string filter, Replay* replay = nullptr);

// The reader's next retained event, or null once its replay is over and its
// live events come from the queue, or once `steps` steps of the walk found
// none (replaying then still says so); see nextReplayed. `filter` is the one
// it subscribed with. Takes no bus lock.
SharedEvent takeReplayed(Bus& bus, Replay& replay, std::string_view filter, size_t steps = SIZE_MAX);

// Forgets the topic's retained event; false when none was kept. Takes no bus lock.
bool forgetRetained(Bus& bus, std::string_view topic);

// Removes the registration, then closes the queue; by then no fan-out can
// still offer to it. Takes the bus lock exclusively once, for O(segments of
// its filter); what it frees is freed after the lock is let go.
void unsubscribe(Bus& bus, const std::shared_ptr<EventQueue>& queue);

// The same for many at once, as when a connection ends: the lock is taken
// exclusively for up to removalStep of them at a time, and a step ends early
// once its removals have walked removalSegments filter segments (long filters),
// so that a publisher waits at most for one such short step.
constexpr size_t removalStep = 64;
constexpr size_t removalSegments = 4096;
void unsubscribe(Bus& bus, std::span<const std::shared_ptr<EventQueue>> queues);

// Offers the event to every subscription whose filter matches the topic, and
// keeps it when a retain filter selects the topic; never waits for a reader. Each owner of takers that got the event is woken once,
// for all of them. Holds the bus lock shared while it walks the nodes the
// topic selects and offers to their subscriptions.
void publish(Bus& bus, std::string_view topic, std::string_view payload);

// Offers the event only to the subscriptions whose filter text equals
// `filter`, by the same queue rules as publish; O(segments) to find them.
// Kept as publish keeps it.
void publishTo(Bus& bus, std::string_view filter, std::string_view topic, std::string_view payload);

// What the subscriptions of one filter dropped.
struct FilterDrops {
    std::string filter;
    uint64_t events = 0; // since the previous takeFilterDrops
    size_t queues = 0;   // of its subscriptions, those that dropped any since then
    uint64_t total = 0;  // since the filter's first subscription, by those still there and those gone
};

// Every filter whose subscriptions dropped events since the previous call, the
// most first, and a new count begun. Holds the bus lock shared while it walks
// every subscription, taking each queue's mutex in turn, as publish does.
std::vector<FilterDrops> takeFilterDrops(Bus& bus);

// The `most` filters of the largest totals, the most first, none of them 0;
// begins no new count. Holds the bus lock shared while it walks every
// subscription, taking no queue's mutex.
std::vector<FilterDrops> worstFilters(Bus& bus, size_t most);

// Each takes the bus lock shared.
size_t subscriptionCount(Bus& bus);

} // namespace tidelark::bus
