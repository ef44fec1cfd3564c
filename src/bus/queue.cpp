#include "bus/queue.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstddef>

namespace tidelark::bus {
namespace {

// The ring starts small and doubles, so most readers, who keep up, hold a few slots.
constexpr size_t firstRingSize = 4;

const QueueBounds defaultBounds;

const QueueBounds& boundsOf(const EventQueue& q)
{
    return q.bounds ? *q.bounds : defaultBounds;
}

size_t rankOf(size_t bytes)
{
    return static_cast<size_t>(std::bit_width(bytes));
}

// The highest rank any queue holds; 0 when none holds anything.
size_t topRank(const BusCounters& counters)
{
    for (size_t rank = heldRanks - 1; rank > 0; --rank)
        if (counters.queuesOfRank[rank].load(std::memory_order_relaxed) > 0) return rank;
    return 0;
}

// The queue's held bytes become `held`, and its events change by `events`.
void account(EventQueue& q, size_t held, ptrdiff_t events)
{
    if (q.counters) {
        BusCounters& c = *q.counters;
        if (held > q.held) c.queuedBytes.fetch_add(held - q.held, std::memory_order_relaxed);
        if (held < q.held) c.queuedBytes.fetch_sub(q.held - held, std::memory_order_relaxed);
        if (events > 0) c.queuedEvents.fetch_add(static_cast<size_t>(events), std::memory_order_relaxed);
        if (events < 0) c.queuedEvents.fetch_sub(static_cast<size_t>(-events), std::memory_order_relaxed);
        // The ranks serve only the budget's choice of whom to drop; without a
        // budget, bounds fixed for the queue's life, they are not kept.
        const size_t was = rankOf(q.held), now = rankOf(held);
        if (was != now && boundsOf(q).budget != SIZE_MAX) {
            if (was > 0) c.queuesOfRank[was].fetch_sub(1, std::memory_order_relaxed);
            if (now > 0) c.queuesOfRank[now].fetch_add(1, std::memory_order_relaxed);
        }
    }
    q.held = held;
}

void resize(EventQueue& q, size_t size)
{
    std::vector<SharedEvent> ring(size);
    for (size_t i = 0; i < q.count; ++i) ring[i] = std::move(q.ring[(q.head + i) % q.ring.size()]);
    q.ring = std::move(ring);
    q.head = 0;
}

void grow(EventQueue& q)
{
    resize(q, std::min(boundsOf(q).events, std::max(firstRingSize, 2 * q.ring.size())));
}

// A reader that caught up, or is catching up, gives its slots back.
void shrink(EventQueue& q)
{
    if (q.count == 0 && q.ring.size() > firstRingSize) {
        q.ring = std::vector<SharedEvent>();
        q.head = 0;
    } else if (q.ring.size() > 4 * firstRingSize && q.count < q.ring.size() / 4) {
        resize(q, q.ring.size() / 2);
    }
}

// Takes the ring's first event; the caller accounts for it.
SharedEvent unqueueHead(EventQueue& q)
{
    SharedEvent event = std::move(q.ring[q.head]);
    q.head = (q.head + 1) % q.ring.size();
    --q.count;
    return event;
}

SharedEvent popHead(EventQueue& q)
{
    SharedEvent event = unqueueHead(q);
    account(q, q.held - heldCost(*event), -1);
    return event;
}

SharedEvent takeHanded(EventQueue& q)
{
    SharedEvent event = std::move(q.handed);
    account(q, q.held - heldCost(*event), -1);
    return event;
}

// An event leaves for its reader.
void delivered(EventQueue& q)
{
    if (q.counters) q.counters->delivered.add(1);
}

void countDrop(EventQueue& q, DropReason reason)
{
    ++q.droppedSinceLook;
    q.dropped.store(q.dropped.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (!q.counters) return;
    BusCounters& c = *q.counters;
    c.dropped.add(1);
    c.droppedFor[static_cast<size_t>(reason)].fetch_add(1, std::memory_order_relaxed);
    const uint64_t period = c.period.load(std::memory_order_relaxed);
    if (q.dropPeriod != period) {
        q.dropPeriod = period;
        if (c.droppers.fetch_add(1, std::memory_order_relaxed) == 0 && c.dropBell >= 0) {
            // Never blocks: the eventfd is non-blocking, and a counter already
            // set says as much as a second write would.
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = ::write(c.dropBell, &one, sizeof one);
        }
    }
}

} // namespace

size_t heldCost(const Event& event)
{
    return event.Topic.size() + (event.Payload.empty() ? 0 : 1 + event.Payload.size()) + 1 + sizeof(SharedEvent);
}

EventQueue::EventQueue(BusCounters* counters, const QueueBounds* bounds) : counters(counters), bounds(bounds) {}

EventQueue::~EventQueue()
{
    account(*this, 0, -static_cast<ptrdiff_t>(count + (handed ? 1 : 0)));
}

std::optional<DropReason> dropReason(const EventQueue& q, size_t cost, bool handing)
{
    const QueueBounds& bounds = boundsOf(q);
    if (!handing && q.count >= bounds.events) return DropReason::events;
    if (q.held > 0 && q.held + cost > bounds.bytes) return DropReason::bytes;
    if (!q.counters || bounds.budget == SIZE_MAX) return std::nullopt;
    const size_t after = q.counters->queuedBytes.load(std::memory_order_relaxed) + cost;
    if (after <= bounds.budget) return std::nullopt;
    if (after - bounds.budget > bounds.budget / 8) return DropReason::budget;
    if (q.held > 0 && rankOf(q.held) >= topRank(*q.counters)) return DropReason::budget;
    return std::nullopt;
}

bool offer(EventQueue& q, SharedEvent event, std::optional<Waiter>* woken)
{
    std::lock_guard lock(q.mu);
    const bool handing = q.waiter && !q.handed;
    const size_t cost = heldCost(*event);
    if (const std::optional<DropReason> reason = dropReason(q, cost, handing)) {
        countDrop(q, *reason);
        return false;
    }
    account(q, q.held + cost, 1);
    if (handing) {
        q.handed = std::move(event);
        if (woken) *woken = q.waiter;
        q.waiter.reset();
        return true;
    }
    if (q.count == q.ring.size()) grow(q);
    q.ring[(q.head + q.count) % q.ring.size()] = std::move(event);
    ++q.count;
    return true;
}

TakeResult take(EventQueue& q, const Waiter* waiter)
{
    std::lock_guard lock(q.mu);
    if (q.handed) {
        delivered(q);
        return {TakeStatus::event, takeHanded(q)};
    }
    if (q.count > 0) {
        delivered(q);
        SharedEvent event = popHead(q);
        shrink(q);
        return {TakeStatus::event, std::move(event)};
    }
    if (q.closed) return {TakeStatus::closed, nullptr};
    if (waiter) q.waiter = *waiter;
    return {TakeStatus::waiting, nullptr};
}

TakeEachResult takeEach(EventQueue& q, const Waiter* waiter, TakeFn use, void* context, std::vector<SharedEvent>& taken)
{
    const size_t before = taken.size();
    TakeEachResult result;
    std::lock_guard lock(q.mu);
    bool more = true;
    if (q.handed) {
        taken.push_back(takeHanded(q));
        more = use(context, *taken.back());
    }
    // The bus's counters are shared by every queue: one update for the run.
    size_t freed = 0;
    ptrdiff_t events = 0;
    while (more && q.count > 0) {
        taken.push_back(unqueueHead(q));
        freed += heldCost(*taken.back());
        ++events;
        more = use(context, *taken.back());
    }
    if (events > 0) account(q, q.held - freed, -events);
    if (taken.size() > before && q.counters) q.counters->delivered.add(taken.size() - before);
    shrink(q);
    if (!more) {
        result.status = TakeStatus::event;
    } else if (q.closed) {
        result.status = TakeStatus::closed;
    } else {
        if (waiter) q.waiter = *waiter;
        result.status = TakeStatus::waiting;
    }
    return result;
}

void holdUnsent(EventQueue& q, size_t bytes)
{
    std::lock_guard lock(q.mu);
    account(q, q.held - q.unsent + bytes, 0);
    q.unsent = bytes;
}

void close(EventQueue& q)
{
    std::optional<Waiter> woken;
    {
        std::lock_guard lock(q.mu);
        q.closed = true;
        // Taken out under the mutex, so that no offer can wake it too.
        std::swap(woken, q.waiter);
    }
    if (woken) woken->wake(woken->owner, &woken->id, 1);
}

void ShardedCount::add(uint64_t n)
{
    static std::atomic<size_t> threadsSeen{0};
    // Constant-initialized, so that a lookup costs no guard: 0 until the thread's first add.
    thread_local size_t mine = 0;
    // Shards are dealt in turn: the 17th thread gets 1 + 16 % 16 = 1, sharing with the first.
    if (mine == 0) mine = 1 + threadsSeen.fetch_add(1, std::memory_order_relaxed) % shardCount;
    shards[mine - 1].n.fetch_add(n, std::memory_order_relaxed);
}

uint64_t ShardedCount::total() const
{
    uint64_t sum = 0;
    for (const Shard& shard : shards) sum += shard.n.load(std::memory_order_relaxed);
    return sum;
}

uint64_t takeDroppers(BusCounters& counters)
{
    // A drop between the two may count in this period or the next, never in neither.
    counters.period.fetch_add(1, std::memory_order_relaxed);
    return counters.droppers.exchange(0, std::memory_order_relaxed);
}

} // namespace tidelark::bus
