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

} // namespace

std::shared_ptr<EventQueue> subscribe(Bus& bus, std::string filter)
{
    auto queue = std::make_shared<EventQueue>();
    Subscription sub{queue, std::move(filter)};
    std::unique_lock lock(bus.subsMu);
    queue->slot = bus.subs.size();
    bus.subs.push_back(std::move(sub));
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
        }
    }
    close(*queue);
}

void publish(Bus& bus, std::string_view topic, std::string_view payload)
{
    thread_local std::vector<WakeGroup> woken;
    SharedEvent event;
    std::shared_lock lock(bus.subsMu);
    // Out of memory, the event reaches fewer readers, but every reader it was
    // handed to is still woken.
    try {
        for (const Subscription& sub : bus.subs) {
            if (!matchTopic(sub.filter, topic)) continue;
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

size_t subscriptionCount(Bus& bus)
{
    std::shared_lock lock(bus.subsMu);
    return bus.subs.size();
}

} // namespace tidelark::bus
