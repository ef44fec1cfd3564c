#include "bus/bus.h"

#include <mutex>
#include <new>
#include <shared_mutex>

#include "bus/topic.h"

namespace tidelark::bus {
namespace {

// The takers one fan-out woke, grouped by owner; kept per thread so that a
// publish allocates nothing once it has run.
struct WakeGroup {
    WakeFn wake = nullptr;
    void* owner = nullptr;
    std::vector<uint64_t> ids;
};

void note(std::vector<WakeGroup>& groups, const Waiter& w)
{
    for (WakeGroup& g : groups) {
        if (g.owner == w.owner && g.wake == w.wake) {
            g.ids.push_back(w.id);
            return;
        }
    }
    groups.push_back(WakeGroup{w.wake, w.owner, {w.id}});
}

constexpr size_t maxWakeGroups = 64;

// Counts one subscription more (+1) or less (-1) of the filter text under the
// bus's write lock; true when that makes it the filter's first or ends its last.
bool countFilter(Bus& bus, const std::string& filter, int change)
{
    if (!bus.onInterest) return false;
    if (change > 0) return ++bus.filterCounts[filter] == 1;
    auto it = bus.filterCounts.find(filter);
    if (it == bus.filterCounts.end() || --it->second > 0) return false;
    bus.filterCounts.erase(it);
    return true;
}

// Hand over hand: the interest mutex is taken before the bus lock is let go,
// so that the calls come in the order of the changes, and the callback runs
// without the bus lock, holding up no publisher.
void reportInterest(Bus& bus, std::unique_lock<SharedMutex>& busLock, std::string_view filter, bool interested)
{
    std::lock_guard interest(bus.interestMu);
    busLock.unlock();
    bus.onInterest(bus.interestContext, filter, interested);
}

// Offers the event to each subscription `selects` accepts; see publish.
template <typename Selects>
void fanOut(Bus& bus, std::string_view topic, std::string_view payload, Selects selects)
{
    thread_local std::vector<WakeGroup> woken;
    SharedEvent event;
    std::shared_lock lock(bus.subsMu);
    // Out of memory, the event reaches fewer readers, but every reader it was
    // handed to is still woken.
    try {
        for (const Subscription& sub : bus.subs) {
            if (!selects(sub.filter)) continue;
            // Made once, at the first match, and shared by every queue.
            if (!event) event = std::make_shared<const Event>(Event{std::string(topic), std::string(payload)});
            std::optional<Waiter> waiter;
            offer(*sub.queue, event, &waiter);
            if (waiter) note(woken, *waiter);
        }
    } catch (const std::bad_alloc&) {
    }
    // Still under the read lock: no owner can be gone before its takers are unsubscribed.
    for (WakeGroup& g : woken) {
        if (g.ids.empty()) continue;
        g.wake(g.owner, g.ids.data(), g.ids.size());
        g.ids.clear();
    }
    if (woken.size() > maxWakeGroups) woken.clear(); // owners of servers long gone
}

} // namespace

std::shared_ptr<EventQueue> subscribe(Bus& bus, std::string filter)
{
    auto queue = std::make_shared<EventQueue>();
    queue->counters = &bus.counters;
    // The subscription may be gone as soon as the bus lock is let go, so the
    // filter told of is a copy of its own.
    const std::string told = bus.onInterest ? filter : std::string();
    Subscription sub{queue, std::move(filter)};
    std::unique_lock lock(bus.subsMu);
    queue->slot = bus.subs.size();
    bus.subs.push_back(std::move(sub));
    bool first = false;
    try {
        first = countFilter(bus, told, +1);
    } catch (const std::bad_alloc&) {
        bus.subs.pop_back();
        throw;
    }
    if (first) reportInterest(bus, lock, told, true);
    return queue;
}

void unsubscribe(Bus& bus, const std::shared_ptr<EventQueue>& queue)
{
    Subscription removed; // its filter is freed after the lock is released
    {
        std::unique_lock lock(bus.subsMu);
        const size_t slot = queue->slot;
        if (slot < bus.subs.size() && bus.subs[slot].queue == queue) {
            removed = std::move(bus.subs[slot]);
            if (slot + 1 != bus.subs.size()) {
                bus.subs[slot] = std::move(bus.subs.back());
                bus.subs[slot].queue->slot = slot;
            }
            bus.subs.pop_back();
            if (countFilter(bus, removed.filter, -1)) reportInterest(bus, lock, removed.filter, false);
        }
    }
    close(*queue);
}

void publish(Bus& bus, std::string_view topic, std::string_view payload)
{
    bus.counters.published.fetch_add(1, std::memory_order_relaxed);
    fanOut(bus, topic, payload, [topic](const std::string& filter) { return matchTopic(filter, topic); });
}

void publishTo(Bus& bus, std::string_view filter, std::string_view topic, std::string_view payload)
{
    bus.counters.published.fetch_add(1, std::memory_order_relaxed);
    fanOut(bus, topic, payload, [filter](const std::string& own) { return own == filter; });
}

size_t subscriptionCount(Bus& bus)
{
    std::shared_lock lock(bus.subsMu);
    return bus.subs.size();
}

} // namespace tidelark::bus
