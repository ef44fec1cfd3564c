/*
 * Exercises a reader's event queue, first alone through offer, take, takeEach and close, then
 * behind a bus whose bounds decide which events are dropped. An offered event goes into the ring
 * unless a taker has left its waiter in the queue; then it is handed over outside the ring and the
 * waiter is used up. The bus tests set the bounds, subscribe, publish while a reader lags, and
 * compare what is held or drained with the counters. Bounds are mostly given as multiples of one
 * event's cost, so the expected counts don't depend on how large that cost is.
 */
#include "bus/queue.h"

#include <gtest/gtest.h>

#include <vector>

#include "businspect.h"

namespace tidelark::bus {
namespace {

SharedEvent event(std::string topic, std::string payload = "")
{
    return std::make_shared<const Event>(Event{std::move(topic), std::move(payload)});
}

// Records whom a queue woke.
struct WakeLog {
    std::vector<uint64_t> ids;
    // A plain function pointer carries no state, so the owner pointer leads back to the log, which
    // must outlive the waiters made from it.
    static void wake(void* owner, const uint64_t* ids, size_t count)
    {
        auto& log = *static_cast<WakeLog*>(owner);
        log.ids.insert(log.ids.end(), ids, ids + count);
    }
    Waiter waiter(uint64_t id) { return Waiter{wake, this, id}; }
};

TEST(EventQueue, HoldsSixtyFourThenDropsAndKeepsOrder)
{
    EventQueue q;
    for (int i = 0; i < 64; ++i) EXPECT_TRUE(offer(q, event(std::to_string(i))));
    // The 65th event finds the ring full: offer reports the drop by returning false, and the 64
    // already held keep their order.
    EXPECT_FALSE(offer(q, event("64")));
    for (int i = 0; i < 64; ++i) {
        TakeResult r = take(q);
        ASSERT_EQ(r.status, TakeStatus::event);
        EXPECT_EQ(r.event->Topic, std::to_string(i));
    }
    EXPECT_EQ(queuedCount(q), 0u);
    EXPECT_EQ(take(q).status, TakeStatus::waiting);
    // After a take the next event fits again.
    EXPECT_TRUE(offer(q, event("again")));
}

TEST(EventQueue, IdleQueueHoldsNoSlots)
{
    EventQueue q;
    EXPECT_EQ(q.ring.capacity(), 0u);
    for (int i = 0; i < 10; ++i) offer(q, event("e"));
    while (take(q).status == TakeStatus::event) {
    }
    // Slots are given back once the queue runs empty, so a reader with nothing pending costs no
    // ring memory even after a burst.
    EXPECT_EQ(q.ring.capacity(), 0u);
}

TEST(EventQueue, OfferHandsOverToTheWaitingTakerAndSaysWhomToWake)
{
    EventQueue q;
    WakeLog log;
    const Waiter w = log.waiter(7);
    // Finding nothing, this take leaves w in the queue, which is what makes the next offer hand
    // its event over.
    ASSERT_EQ(take(q, &w).status, TakeStatus::waiting);
    std::optional<Waiter> woken;
    EXPECT_TRUE(offer(q, event("t", "p"), &woken));
    ASSERT_TRUE(woken.has_value());
    EXPECT_EQ(woken->id, 7u);
    // The handed event is outside the ring: 64 more still fit behind it.
    for (int i = 0; i < 64; ++i) {
        // The first offer used up the waiter, so these have no one to wake: a waiter is good for
        // one wake.
        std::optional<Waiter> none;
        EXPECT_TRUE(offer(q, event(std::to_string(i)), &none));
        EXPECT_FALSE(none.has_value());
    }
    EXPECT_FALSE(offer(q, event("dropped")));
    // The handed event comes out ahead of the ring, which keeps the order of the offers.
    EXPECT_EQ(take(q).event->Payload, "p");
    EXPECT_EQ(take(q).event->Topic, "0");
}

TEST(EventQueue, CloseWakesTheWaiterAndAClosedQueueYieldsWhatItHolds)
{
    EventQueue waitedOn;
    WakeLog log;
    const Waiter w = log.waiter(3);
    ASSERT_EQ(take(waitedOn, &w).status, TakeStatus::waiting);
    close(waitedOn);
    // Called like this, close runs the waiter's wake itself, where the offer above gave the waiter
    // back to its caller.
    EXPECT_EQ(log.ids, std::vector<uint64_t>{3});
    EXPECT_EQ(take(waitedOn, &w).status, TakeStatus::closed);

    EventQueue holding;
    offer(holding, event("a"));
    offer(holding, event("b"));
    close(holding);
    // Closing discards nothing: the status turns to closed only after the held events are taken.
    EXPECT_EQ(take(holding).event->Topic, "a");
    EXPECT_EQ(take(holding).event->Topic, "b");
    EXPECT_EQ(take(holding).status, TakeStatus::closed);
}

} // namespace
} // namespace tidelark::bus

namespace tidelark::bus {
namespace {

struct Wanting {
    size_t most = 0;
    size_t seen = 0;
};

// Counts the event before answering, and the event that gets the answer false is still taken: with
// most at 3 the answers are true, true, false, and three events are taken.
bool wantUpTo(void* context, const Event&)
{
    auto& w = *static_cast<Wanting*>(context);
    return ++w.seen < w.most;
}

void noWake(void*, const uint64_t*, size_t) {}

TEST(TakeEach, TakesWhatIsWantedInOrderAndWaitsOnlyWhenItRunsOut)
{
    // Declared before the queue so that it outlives the queue's pointer to it.
    BusCounters counters;
    EventQueue q;
    q.counters = &counters;
    const Waiter waiter{noWake, nullptr, 7};
    for (int i = 0; i < 5; ++i) offer(q, std::make_shared<const Event>(Event{std::to_string(i), ""}));
    std::vector<SharedEvent> taken;
    Wanting three{3};
    EXPECT_EQ(takeEach(q, &waiter, wantUpTo, &three, taken).status, TakeStatus::event);
    ASSERT_EQ(taken.size(), 3u);
    EXPECT_EQ(taken[2]->Topic, "2");
    EXPECT_FALSE(q.waiter.has_value()); // had enough: no one waits
    Wanting more{10};
    // Takes the two events left and appends them to the three already in taken; still wanting
    // more, it leaves its waiter behind.
    EXPECT_EQ(takeEach(q, &waiter, wantUpTo, &more, taken).status, TakeStatus::waiting);
    ASSERT_EQ(taken.size(), 5u);
    EXPECT_EQ(taken[4]->Topic, "4");
    ASSERT_TRUE(q.waiter.has_value());
    EXPECT_EQ(counters.delivered.total(), 5u);
    // The next offer is handed over, and taken first.
    std::optional<Waiter> woken;
    offer(q, std::make_shared<const Event>(Event{"handed", ""}), &woken);
    EXPECT_TRUE(woken.has_value());
    offer(q, std::make_shared<const Event>(Event{"queued", ""}));
    taken.clear();
    Wanting all{10};
    close(q);
    // The closed status arrives together with the last two events, so a caller must look at taken
    // even then.
    EXPECT_EQ(takeEach(q, &waiter, wantUpTo, &all, taken).status, TakeStatus::closed);
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0]->Topic, "handed");
    EXPECT_EQ(taken[1]->Topic, "queued");
}

} // namespace
} // namespace tidelark::bus

#include "bus/bus.h"

namespace tidelark::bus {
namespace {

// The bytes an event of a topic and payload of these sizes counts.
size_t costOf(size_t topic, size_t payload)
{
    return heldCost(Event{std::string(topic, 't'), std::string(payload, 'p')});
}

// Takes without a waiter, so none is left behind to be handed a later event outside the ring.
size_t drain(EventQueue& q)
{
    size_t n = 0;
    while (take(q).status == TakeStatus::event) ++n;
    return n;
}

// One reader that does not read during a burst, then reads all: what it got
// and what was counted dropped, for each reason, always adding up to the burst.
TEST(QueueBounds, ABurstIntoAStillReaderKeepsWhatTheBoundsAllow)
{
    const size_t ev = costOf(1, 9); // "t ppppppppp\n" and its slot
    // Where several bounds are set, the tightest decides: the last case allows 5 events, the bytes
    // of 2 and a budget of 16, so 2 arrive. A bound one byte short of an eleventh event still
    // admits ten.
    struct Case {
        QueueBounds bounds;
        size_t burst;
        size_t received;
        DropReason reason;
    } cases[] = {
        {{.events = 64}, 100, 64, DropReason::events},
        {{.events = 65536}, 20000, 20000, DropReason::events},
        {{.events = 1000, .bytes = 10 * ev}, 100, 10, DropReason::bytes},
        {{.events = 1000, .bytes = 10 * ev + ev - 1}, 100, 10, DropReason::bytes},
        // A lone reader holds the most; past an eighth of the budget, every reader drops.
        {{.events = 1000, .budget = 16 * ev}, 100, 16, DropReason::budget},
        {{.events = 5, .bytes = 2 * ev, .budget = 16 * ev}, 100, 2, DropReason::bytes},
    };
    for (const Case& c : cases) {
        Bus bus;
        bus.queueBounds = c.bounds;
        const auto queue = subscribe(bus, "t");
        for (size_t i = 0; i < c.burst; ++i) publish(bus, "t", "ppppppppp");
        EXPECT_EQ(bus.counters.queuedEvents.load(), c.received);
        EXPECT_EQ(bus.counters.queuedBytes.load(), c.received * ev);
        EXPECT_EQ(drain(*queue), c.received) << c.burst;
        // With a single reader the bus total, the count for the expected reason and the queue's
        // own count must agree: 100 - 64 = 36 in the first case.
        EXPECT_EQ(bus.counters.dropped.total(), c.burst - c.received);
        EXPECT_EQ(bus.counters.droppedFor[static_cast<size_t>(c.reason)].load(), c.burst - c.received);
        EXPECT_EQ(queue->dropped.load(), c.burst - c.received);
        EXPECT_EQ(bus.counters.queuedEvents.load(), 0u);
        EXPECT_EQ(bus.counters.queuedBytes.load(), 0u);
        unsubscribe(bus, queue);
    }
}

TEST(QueueBounds, AnEmptyQueueTakesOneEventLargerThanItsBound)
{
    Bus bus;
    bus.queueBounds = {.events = 100, .bytes = 100};
    const auto queue = subscribe(bus, "t");
    // Accepted only because the queue is empty; otherwise an event above the bound could never be
    // delivered. The small one then finds the queue over its bytes and is dropped.
    publish(bus, "t", std::string(1000, 'x'));
    publish(bus, "t", "small");
    EXPECT_EQ(drain(*queue), 1u);
    EXPECT_EQ(bus.counters.droppedFor[static_cast<size_t>(DropReason::bytes)].load(), 1u);
}

// Past the budget the readers that hold the most lose events first; one
// that keeps up loses none, and all together stay within the budget and
// what the one that keeps up holds.
TEST(QueueBounds, PastTheBudgetThoseHoldingTheMostDropFirst)
{
    Bus bus;
    const size_t ev = costOf(1, 1000);
    // The bounds on events and bytes lie far out of reach, leaving the budget as the one that
    // bites.
    bus.queueBounds = {.events = 65536, .bytes = 64 << 20, .budget = 200 * ev};
    std::vector<std::shared_ptr<EventQueue>> stalled;
    for (int i = 0; i < 20; ++i) stalled.push_back(subscribe(bus, "t"));
    const auto honest = subscribe(bus, "t");
    const std::string payload(1000, 'p');
    size_t got = 0, most = 0;
    for (int i = 0; i < 2000; ++i) {
        publish(bus, "t", payload);
        // Read before the honest reader drains, when the bytes held are at their peak.
        most = std::max(most, bus.counters.queuedBytes.load());
        got += drain(*honest);
    }
    EXPECT_EQ(got, 2000u);
    EXPECT_EQ(honest->dropped.load(), 0u);
    EXPECT_LE(most, 200 * ev + ev);
    for (const auto& q : stalled) {
        // The budget of 200 events over 20 stalled readers gives 10 each, and the other 1990 of
        // 2000 are dropped.
        EXPECT_EQ(bus::queuedCount(*q), 10u); // an equal share each
        EXPECT_EQ(q->dropped.load(), 1990u);
    }
    unsubscribe(bus, stalled);
    // These pointers keep the queues and their events alive after unsubscribing, so the bytes
    // reach zero only once they are gone; the honest queue is already drained.
    stalled.clear();
    EXPECT_EQ(bus.counters.queuedBytes.load(), 0u) << "the queues are gone with what they held";
}

// A reader that holds a little still gets events while one that holds far
// more loses them, within an eighth past the budget; past it, all lose.
TEST(QueueBounds, AReaderHoldingLessThanTheMostStillGetsEventsUpToAnEighthPast)
{
    Bus bus;
    const size_t ev = costOf(1, 1000);
    bus.queueBounds = {.events = 65536, .bytes = 64 << 20, .budget = 64 * ev};
    const auto big = subscribe(bus, "t");
    const std::string payload(1000, 'p');
    // Fills the budget exactly, with nothing dropped yet.
    for (int i = 0; i < 64; ++i) publish(bus, "t", payload);
    const auto small = subscribe(bus, "t");
    // The big reader loses all 20. The small one gets 8, which brings the total to 64 + 8 = 72,
    // the budget and its eighth, and then loses the other 12.
    for (int i = 0; i < 20; ++i) publish(bus, "t", payload);
    EXPECT_EQ(queuedCount(*big), 64u);
    EXPECT_EQ(queuedCount(*small), 8u); // the budget's eighth
    EXPECT_EQ(bus.counters.droppedFor[static_cast<size_t>(DropReason::budget)].load(), 20u + 12u);
    unsubscribe(bus, std::vector{big, small});
}

TEST(QueueBounds, AQueueHoldsSlotsForWhatItHoldsAndGivesThemBack)
{
    Bus bus;
    bus.queueBounds = {.events = 65536};
    const auto queue = subscribe(bus, "t");
    EXPECT_EQ(queue->ring.capacity(), 0u);
    for (int i = 0; i < 1000; ++i) publish(bus, "t", "");
    EXPECT_LE(queue->ring.capacity(), 1024u);
    for (int i = 0; i < 900; ++i) take(*queue);
    // With 100 events left the ring has shrunk: its size follows what is held now, not the peak.
    EXPECT_LE(queue->ring.capacity(), 512u);
    drain(*queue);
    EXPECT_EQ(queue->ring.capacity(), 0u);
    unsubscribe(bus, queue);
}

TEST(QueueBounds, UnsentRepliesCountAgainstTheirReader)
{
    Bus bus;
    const size_t ev = costOf(1, 9);
    bus.queueBounds = {.events = 1000, .bytes = 10 * ev};
    const auto queue = subscribe(bus, "t");
    // Unsent replies worth 8 events leave room for 2 of the 10 published, and queuedBytes counts
    // both kinds: 8 + 2 = 10.
    holdUnsent(*queue, 8 * ev);
    for (int i = 0; i < 10; ++i) publish(bus, "t", "ppppppppp");
    EXPECT_EQ(queuedCount(*queue), 2u);
    EXPECT_EQ(bus.counters.queuedBytes.load(), 10 * ev);
    // The call sets the amount rather than adding to it, so zero releases all 8 and leaves the 2
    // queued events counted.
    holdUnsent(*queue, 0);
    EXPECT_EQ(bus.counters.queuedBytes.load(), 2 * ev);
    unsubscribe(bus, queue);
}

} // namespace
} // namespace tidelark::bus
