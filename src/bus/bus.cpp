#include "bus/bus.h"

#include <algorithm>
#include <array>
#include <new>
#include <shared_mutex>
#include <utility>
#include <vector>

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

// A publishing thread keeps its latest events a while: by the time it lets go
// of one, its readers have mostly done with it, so the thread that made the
// event frees it into its own heap, not a worker into the publisher's arena.
// Large events are not kept, so that what is held stays small.
constexpr size_t keptEvents = 256;
constexpr size_t keptEventBytes = 1024;

struct RecentEvents {
    std::array<SharedEvent, keptEvents> slots;
    size_t next = 0;
};

// Called with no lock held: the event it displaces may be freed here.
void keep(SharedEvent event, size_t bytes)
{
    if (!event || bytes > keptEventBytes) return;
    thread_local RecentEvents recent;
    recent.slots[recent.next] = std::move(event);
    recent.next = (recent.next + 1) % keptEvents;
}

// Caller holds the bus lock shared, and keeps it until the wakes are done: no
// owner can be gone before its takers are unsubscribed.
// Offers `event`, or one made at the first match when it is null; returns
// the event, when any reader was offered it or it was given.
SharedEvent deliver(const std::vector<const FilterGroup*>& groups, std::string_view topic, std::string_view payload,
                    SharedEvent event)
{
    thread_local std::vector<WakeGroup> woken;
    // Out of memory, the event reaches fewer readers, but every reader it was
    // handed to is still woken.
    try {
        for (const FilterGroup* group : groups) {
            for (const std::shared_ptr<EventQueue>& queue : group->members) {
                // Made once, at the first match, and shared by every queue.
                if (!event) event = std::make_shared<const Event>(Event{std::string(topic), std::string(payload)});
                std::optional<Waiter> waiter;
                offer(*queue, event, &waiter);
                if (!waiter) continue;
                try {
                    note(woken, *waiter);
                } catch (const std::bad_alloc&) {
                    // The event is that reader's already: it is woken alone, now.
                    waiter->wake(waiter->owner, &waiter->id, 1);
                    throw;
                }
            }
        }
    } catch (const std::bad_alloc&) {
    }
    for (WakeGroup& g : woken) {
        if (g.ids.empty()) continue;
        g.wake(g.owner, g.ids.data(), g.ids.size());
        g.ids.clear();
    }
    if (woken.size() > maxWakeGroups) woken.clear(); // owners of servers long gone
    return event;
}

// Caller holds the bus lock exclusively through `lock`; lets it go with the
// interest mutex held, so that the calls keep the order of the changes.
void tellInterest(Bus& bus, std::unique_lock<PhaseFairMutex>& lock, std::string_view filter, bool interested)
{
    std::lock_guard interest(bus.interestMu);
    lock.unlock();
    bus.onInterest(bus.interestContext, filter, interested);
}

} // namespace

std::shared_ptr<EventQueue> subscribe(Bus& bus, std::string filter, Replay* replay)
{
    auto queue = std::make_shared<EventQueue>(&bus.counters, &bus.queueBounds);
    std::vector<std::shared_ptr<EventQueue>> outgrown; // freed after the lock is let go
    PreparedFilter prepared = prepareFilter(filter);   // with what the index did not take
    const HeldFrees heldFrees;                         // and what the index's tables let go of
    if (replay) prepareReplay(*replay, filter);
    {
        std::unique_lock lock(bus.subsMu);
        const bool first = addSubscription(bus.index, prepared, queue, &outgrown);
        if (replay) beginReplay(bus.retained, *replay);
        if (first && bus.onInterest) tellInterest(bus, lock, filter, true);
    }
    return queue;
}

void unsubscribe(Bus& bus, const std::shared_ptr<EventQueue>& queue)
{
    Removed removed; // freed after the lock is let go
    {
        std::unique_lock lock(bus.subsMu);
        removed = removeSubscription(bus.index, *queue);
        if (removed.group && bus.onInterest) tellInterest(bus, lock, removed.group->filter, false);
    }
    close(*queue);
}

void unsubscribe(Bus& bus, std::span<const std::shared_ptr<EventQueue>> queues)
{
    while (!queues.empty()) {
        const size_t most = std::min(queues.size(), removalStep);
        std::array<Removed, removalStep> removed; // freed after the lock is let go
        size_t n = 0;
        {
            std::unique_lock lock(bus.subsMu);
            bool lost = false; // some filter lost its last subscription
            for (size_t walked = 0; n < most && walked < removalSegments; ++n) {
                removed[n] = removeSubscription(bus.index, *queues[n]);
                walked += removed[n].segments;
                lost = lost || removed[n].group;
            }
            if (lost && bus.onInterest) {
                std::unique_lock interest(bus.interestMu);
                lock.unlock();
                for (size_t i = 0; i < n; ++i)
                    if (removed[i].group) bus.onInterest(bus.interestContext, removed[i].group->filter, false);
            }
        }
        for (size_t i = 0; i < n; ++i) close(*queues[i]);
        queues = queues.subspan(n);
    }
}

SharedEvent takeReplayed(Bus& bus, Replay& replay, std::string_view filter, size_t steps)
{
    SharedEvent event = nextReplayed(bus.retained, replay, filter, steps);
    if (event) bus.counters.delivered.add(1);
    return event;
}

bool forgetRetained(Bus& bus, std::string_view topic)
{
    return forget(bus.retained, topic);
}

namespace {

constexpr size_t maxKeptDisplaced = 1024;

// Null out of memory: the event is then made at its first match, as when it is not kept.
SharedEvent makeEvent(std::string_view topic, std::string_view payload)
{
    try {
        return std::make_shared<const Event>(Event{std::string(topic), std::string(payload)});
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Offers the event to the groups `collect` finds, all under one read lock; a
// retained topic keeps it first, so that no subscribe falls between the two.
template <typename Collect>
void offerToGroups(Bus& bus, std::string_view topic, std::string_view payload, Collect&& collect)
{
    bus.counters.published.add(1);
    thread_local std::vector<const FilterGroup*> matched;
    SharedEvent event;
    // A kept event is made before any lock is taken, and what the store let
    // go of for it freed after every lock is let go.
    if (retains(bus.retained, topic)) event = makeEvent(topic, payload);
    std::vector<SharedEvent>& displaced = displacedEvents();
    {
        std::shared_lock lock(bus.subsMu);
        if (event) event = retainEvent(bus.retained, std::move(event), displaced);
        matched.clear();
        try {
            collect(matched);
        } catch (const std::bad_alloc&) {
            // The groups found so far still get the event.
        }
        event = deliver(matched, topic, payload, std::move(event));
        matched.clear();
    }
    displaced.clear();
    if (displaced.capacity() > maxKeptDisplaced) displaced.shrink_to_fit();
    keep(std::move(event), topic.size() + payload.size());
}

} // namespace

void publish(Bus& bus, std::string_view topic, std::string_view payload)
{
    offerToGroups(bus, topic, payload, [&](std::vector<const FilterGroup*>& matched) {
        collectMatches(bus.index, topic, matched);
    });
}

void publishTo(Bus& bus, std::string_view filter, std::string_view topic, std::string_view payload)
{
    offerToGroups(bus, topic, payload, [&](std::vector<const FilterGroup*>& matched) {
        if (const FilterGroup* group = findGroup(bus.index, filter)) matched.push_back(group);
    });
}

size_t subscriptionCount(Bus& bus)
{
    std::shared_lock lock(bus.subsMu);
    return bus.index.subscriptions;
}

std::vector<FilterDrops> takeFilterDrops(Bus& bus)
{
    std::vector<FilterDrops> drops;
    {
        std::shared_lock lock(bus.subsMu);
        forEachGroup(bus.index, [&](const FilterGroup& group) {
            FilterDrops filter;
            filter.total = group.droppedByGone;
            for (const std::shared_ptr<EventQueue>& queue : group.members) {
                std::lock_guard queueLock(queue->mu);
                filter.total += queue->dropped.load(std::memory_order_relaxed);
                if (queue->droppedSinceLook == 0) continue;
                filter.events += std::exchange(queue->droppedSinceLook, 0);
                ++filter.queues;
            }
            if (filter.events > 0) {
                filter.filter = group.filter;
                drops.push_back(std::move(filter));
            }
        });
    }
    std::sort(drops.begin(), drops.end(), [](const FilterDrops& a, const FilterDrops& b) {
        return a.events != b.events ? a.events > b.events : a.filter < b.filter;
    });
    return drops;
}

std::vector<FilterDrops> worstFilters(Bus& bus, size_t most)
{
    std::vector<FilterDrops> worst;
    if (most == 0) return worst;
    const auto more = [](const FilterDrops& a, const FilterDrops& b) {
        return a.total != b.total ? a.total > b.total : a.filter < b.filter;
    };
    std::shared_lock lock(bus.subsMu);
    // A heap of the worst so far, its least at the front.
    forEachGroup(bus.index, [&](const FilterGroup& group) {
        uint64_t total = group.droppedByGone;
        for (const std::shared_ptr<EventQueue>& queue : group.members) total += queue->dropped.load(std::memory_order_relaxed);
        if (total == 0) return;
        if (worst.size() == most) {
            if (!more(FilterDrops{group.filter, 0, 0, total}, worst.front())) return;
            std::pop_heap(worst.begin(), worst.end(), more);
            worst.pop_back();
        }
        worst.push_back(FilterDrops{group.filter, 0, 0, total});
        std::push_heap(worst.begin(), worst.end(), more);
    });
    std::sort_heap(worst.begin(), worst.end(), more);
    return worst;
}

} // namespace tidelark::bus
