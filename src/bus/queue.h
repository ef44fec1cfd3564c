#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sys/spinmutex.h"

namespace tidelark::bus {

// A reader's queue unless its server sets another bound.
constexpr size_t eventQueueCapacity = 64;

struct FilterGroup;

struct Event {
    std::string Topic;
    std::string Payload;
};

// One published event, shared by every queue it was offered to.
using SharedEvent = std::shared_ptr<const Event>;

// Tells a waiting taker's owner that takers with these ids can go on. Called
// by publish under the bus's read lock, and by close, which only the owner's
// own thread calls, so the owner outlives every call.
using WakeFn = void (*)(void* owner, const uint64_t* ids, size_t count);

// A taker that waits: whom to wake, and which of its takers.
struct Waiter {
    WakeFn wake = nullptr;
    void* owner = nullptr;
    uint64_t id = 0;
};

// A count that many threads add to at once: each adds to a shard of its own
// cache line, so that workers taking lines side by side do not contend.
struct ShardedCount {
    static constexpr size_t shardCount = 16;
    struct alignas(64) Shard {
        std::atomic<uint64_t> n{0};
    };
    std::array<Shard, shardCount> shards;
    void add(uint64_t n);
    uint64_t total() const;
};

// What an event held for a reader counts: its line's bytes (the topic, a
// blank, the payload, a newline) and its slot in the queue.
size_t heldCost(const Event& event);

// The bounds of a bus's queues, set before the first subscription.
struct QueueBounds {
    size_t events = eventQueueCapacity; // in one queue, beside the one handed to a waiting reader
    size_t bytes = SIZE_MAX;            // heldCost of one queue's events, and its replies not yet sent
    size_t budget = SIZE_MAX;           // what all queues hold together
};

// Why an offer was dropped.
enum class DropReason { events, bytes, budget };
constexpr size_t dropReasonCount = 3;

// Queues by the power of two of the bytes they hold (std::bit_width), so
// that past the budget an offer can tell whether its queue is among those
// that hold the most.
constexpr size_t heldRanks = 65;

// What a server's stats report of its bus, counted as events come and go;
// relaxed, as nothing is ordered by them.
struct BusCounters {
    ShardedCount published;
    ShardedCount delivered; // events taken by readers
    ShardedCount dropped;   // offers lost to a full queue, for any reason
    std::array<std::atomic<uint64_t>, dropReasonCount> droppedFor{};
    // What every queue holds now: events, and bytes as heldCost counts them.
    std::atomic<size_t> queuedEvents{0};
    std::atomic<size_t> queuedBytes{0};
    std::array<std::atomic<size_t>, heldRanks> queuesOfRank{}; // of rank 0: none; kept only under a budget
    // Each look at the counters begins a new period; a queue that drops
    // counts once per period in droppers.
    std::atomic<uint64_t> period{1};
    std::atomic<uint64_t> droppers{0};
    // An eventfd the first dropper of a period writes, so that whoever logs
    // drops can sleep until there are some; the owner's, set before the
    // first subscription; -1: none.
    int dropBell = -1;
};

// Where the bus's index keeps a queue: its filter's group and its place among
// the group's members. The bus's own record, guarded by the bus lock and not
// by the queue's mutex: only the index's functions, whose callers hold the bus
// lock exclusively, change it, and readers of it hold that lock shared.
struct IndexPlace {
    FilterGroup* group = nullptr; // null while not subscribed
    size_t slot = 0;
};

// One subscription's events. The reader (the fid's connection, on its worker)
// and every publisher that offers to it share it under `mu`, which guards
// every field but `place`, `counters`, `bounds` and `dropped`.
struct EventQueue {
    EventQueue() = default;
    EventQueue(BusCounters* counters, const QueueBounds* bounds);
    ~EventQueue(); // what it still holds leaves the counters
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    SpinMutex mu; // its holds are a few pointer moves: a taker spins before it sleeps
    // A ring that grows as events wait, up to the bound of events, and
    // shrinks as they are taken; an idle subscription holds none.
    std::vector<SharedEvent> ring;
    size_t head = 0;
    size_t count = 0;
    bool closed = false;
    // Only one taker ever waits: a queue belongs to one fid of one connection.
    std::optional<Waiter> waiter;
    SharedEvent handed; // given straight to the waiter, outside the ring
    IndexPlace place;   // the bus's, under the bus lock
    BusCounters* counters = nullptr;    // the bus's, set before the queue is shared; none for a queue alone
    const QueueBounds* bounds = nullptr; // the bus's; none: the default bounds
    size_t held = 0;                     // heldCost of the ring's events and the handed one, and `unsent`
    size_t unsent = 0;                   // replies made of its events that its reader's socket has not taken
    uint64_t dropPeriod = 0;             // the last period in which it dropped
    uint64_t droppedSinceLook = 0;       // events it dropped since takeFilterDrops last looked
    std::atomic<uint64_t> dropped{0};    // since it was made; written under mu, read without
};

enum class TakeStatus { event, closed, waiting };

struct TakeResult {
    TakeStatus status = TakeStatus::closed;
    SharedEvent event;
};

// Never waits: hands the event to the waiting taker, else queues it, unless a
// bound says drop (see dropReason). True unless dropped. When it
// went to a waiting taker, *woken says whom to wake: the caller wakes it after
// letting go of the queue, as publish does for all it reached at once. Takes
// the queue's mutex; publish calls it with the bus lock held shared.
bool offer(EventQueue& queue, SharedEvent event, std::optional<Waiter>* woken = nullptr);

// The event handed over or at the head; a closed queue still yields what it
// holds. When an open queue is empty and a waiter is given, it is registered:
// the next offer hands its event over and wakes it, and so does the close.
// Takes the queue's mutex; only the queue's reader calls it.
TakeResult take(EventQueue& queue, const Waiter* waiter = nullptr);

// Told of each event takeEach takes, under the queue's mutex, so it must be
// quick and must not call into the bus; returns whether it wants another.
using TakeFn = bool (*)(void* context, const Event& event);

struct TakeEachResult {
    // event: `use` wanted no more; waiting or closed: the queue ran out first,
    // and an open one registered the waiter, if given, as take does.
    TakeStatus status = TakeStatus::closed;
};

// Takes events as take does, the handed one first, for as long as `use` wants
// them, in one hold of the queue's mutex, appending them to `taken`: the
// reads of one fid that wait together are answered in one lock round, and
// their replies made after it. Only the queue's reader calls it.
TakeEachResult takeEach(EventQueue& queue, const Waiter* waiter, TakeFn use, void* context,
                        std::vector<SharedEvent>& taken);

// Whether an offer of `cost` bytes is dropped, and why: the ring holds the
// bound of events (unless a taker waits); the queue, not empty, would pass its
// bound of bytes; or all queues together would pass the budget, and this one
// holds the most (to within a power of two) or the budget is passed by an
// eighth. A queue that holds nothing takes one event of any size within the
// budget's eighth, so a reader that keeps up gets even its large events.
// Caller holds the queue's mutex.
std::optional<DropReason> dropReason(const EventQueue& queue, size_t cost, bool handing);

// Counts what the queue's reader was sent but has not taken yet, in place of
// what was counted before; the reader's connection calls it as its unsent
// replies change. Takes the queue's mutex.
void holdUnsent(EventQueue& queue, size_t bytes);

// Closes the queue for good and wakes the waiting taker, after letting go of
// the queue's mutex. Called once the bus no longer lists the queue, on the
// reader's own thread.
void close(EventQueue& queue);

// The subscriptions that dropped since the previous call, and a new period begun.
uint64_t takeDroppers(BusCounters& counters);

} // namespace tidelark::bus
