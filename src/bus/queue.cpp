/*
 * Moves events from publishers to a queue's one reader, through a ring of slots or straight into
 * `handed` when the reader already waits. A take that finds an open queue empty registers its
 * waiter; the next offer fills `handed` and clears the waiter. Queue state changes under the
 * queue's own mutex, while the bus-wide counters are relaxed atomics. Waking happens outside that
 * mutex: offer passes the waiter to its caller, close calls it itself.
 */
#include "bus/queue.h"

#include <algorithm>

namespace tidelark::bus {
namespace {

// The ring starts small and doubles, so most readers, who keep up, hold a few slots.
constexpr size_t firstRingSize = 4;

// Needs the mutex held and count above 0: an unallocated ring would make the modulo divide by
// zero.
SharedEvent popHead(EventQueue& q)
{
    SharedEvent event = std::move(q.ring[q.head]);
    q.head = (q.head + 1) % q.ring.size();
    --q.count;
    return event;
}

void grow(EventQueue& q)
{
    std::vector<SharedEvent> bigger(std::min(eventQueueCapacity, std::max(firstRingSize, 2 * q.ring.size())));
    // Unrolls the ring oldest first: with 4 slots and head 3, slots 3, 0, 1, 2 become 0 to 3.
    for (size_t i = 0; i < q.count; ++i) bigger[i] = std::move(q.ring[(q.head + i) % q.ring.size()]);
    q.ring = std::move(bigger);
    q.head = 0;
}

// An event leaves for its reader.
void delivered(EventQueue& q)
{
    if (q.counters) q.counters->delivered.add(1);
}

} // namespace

bool offer(EventQueue& q, SharedEvent event, std::optional<Waiter>* woken)
{
    std::lock_guard lock(q.mu);
    // A waiter is registered only when nothing is held, so skipping the ring cannot overtake an
    // older event.
    if (q.waiter && !q.handed) {
        q.handed = std::move(event);
        if (woken) *woken = q.waiter;
        q.waiter.reset();
        return true;
    }
    if (q.count == eventQueueCapacity) {
        ++q.droppedSinceLook;
        if (q.counters) {
            q.counters->dropped.add(1);
            const uint64_t period = q.counters->period.load(std::memory_order_relaxed);
            // With period 1, a queue's first drop finds dropPeriod 0 and counts; its later ones in
            // that period do not.
            if (q.dropPeriod != period) {
                q.dropPeriod = period;
                q.counters->droppers.fetch_add(1, std::memory_order_relaxed);
            }
        }
        return false;
    }
    // Also true for an unallocated ring, 0 == 0, so the modulo below has a divisor.
    if (q.count == q.ring.size()) grow(q);
    q.ring[(q.head + q.count) % q.ring.size()] = std::move(event);
    ++q.count;
    return true;
}

TakeResult take(EventQueue& q, const Waiter* waiter)
{
    std::lock_guard lock(q.mu);
    // Handed over before anything now in the ring was queued, so it goes first.
    if (q.handed) {
        delivered(q);
        return {TakeStatus::event, std::move(q.handed)};
    }
    if (q.count > 0) {
        delivered(q);
        SharedEvent event = popHead(q);
        // A reader that caught up gives its slots back.
        if (q.count == 0 && q.ring.size() > firstRingSize) {
            q.ring = std::vector<SharedEvent>();
            q.head = 0;
        }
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
        taken.push_back(std::move(q.handed));
        // The event at which `use` declines is already taken and stays in `taken`.
        more = use(context, *taken.back());
    }
    while (more && q.count > 0) {
        taken.push_back(popHead(q));
        more = use(context, *taken.back());
    }
    if (taken.size() > before && q.counters) q.counters->delivered.add(taken.size() - before);
    if (q.count == 0 && q.ring.size() > firstRingSize) {
        q.ring = std::vector<SharedEvent>();
        q.head = 0;
    }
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
