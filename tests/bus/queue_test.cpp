/*
 * Checks the event queue without a bus: its bound and order, the handover to a waiting taker,
 * closing, and taking in batches. A take that finds nothing leaves its waiter in the queue; the
 * next offer or close removes that waiter, and the two differ in how they report it. Offer hands
 * it back to the caller, while close calls its wake function. The tests run on one thread, so a
 * waiter here is a record to inspect and nothing blocks.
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
    // Static so that it fits the plain function pointer in Waiter; the log itself travels as the
    // owner pointer. A WakeLog must therefore outlive any queue that still holds its waiter.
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
    // The last round, which finds the queue empty, ends the loop; by then the slots that the ten
    // offers needed must have been released.
    while (take(q).status == TakeStatus::event) {
    }
    EXPECT_EQ(q.ring.capacity(), 0u);
}

TEST(EventQueue, OfferHandsOverToTheWaitingTakerAndSaysWhomToWake)
{
    EventQueue q;
    WakeLog log;
    const Waiter w = log.waiter(7);
    ASSERT_EQ(take(q, &w).status, TakeStatus::waiting);
    std::optional<Waiter> woken;
    EXPECT_TRUE(offer(q, event("t", "p"), &woken));
    ASSERT_TRUE(woken.has_value());
    EXPECT_EQ(woken->id, 7u);
    // The handed event is outside the ring: 64 more still fit behind it.
    for (int i = 0; i < 64; ++i) {
        // The first offer used up the waiter, so these find no one to report and leave the
        // optional empty.
        std::optional<Waiter> none;
        EXPECT_TRUE(offer(q, event(std::to_string(i)), &none));
        EXPECT_FALSE(none.has_value());
    }
    // The queue now holds 65 events, one handed over and 64 in the ring, so this one is refused.
    EXPECT_FALSE(offer(q, event("dropped")));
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
    EXPECT_EQ(log.ids, std::vector<uint64_t>{3});
    // The same waiter is not registered again: once closed and empty, a queue answers closed where
    // an open one would answer waiting.
    EXPECT_EQ(take(waitedOn, &w).status, TakeStatus::closed);

    EventQueue holding;
    offer(holding, event("a"));
    offer(holding, event("b"));
    close(holding);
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

// Answers whether to go on after the event it is shown, and that event is taken even when the
// answer is no. With most at 3 the calls return true, true, false, and three events are taken.
bool wantUpTo(void* context, const Event&)
{
    auto& w = *static_cast<Wanting*>(context);
    return ++w.seen < w.most;
}

void noWake(void*, const uint64_t*, size_t) {}

TEST(TakeEach, TakesWhatIsWantedInOrderAndWaitsOnlyWhenItRunsOut)
{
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
    // Appends to what the first call left in taken, so the two remaining events bring it to five.
    // Ten were wanted, so running out registers the waiter.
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
    // Closing does not discard events: both are taken first, and the status then tells that no
    // more will come.
    EXPECT_EQ(takeEach(q, &waiter, wantUpTo, &all, taken).status, TakeStatus::closed);
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0]->Topic, "handed");
    EXPECT_EQ(taken[1]->Topic, "queued");
}

} // namespace
} // namespace tidelark::bus
