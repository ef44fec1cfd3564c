#include "bus/queue.h"

#include <gtest/gtest.h>

#include <vector>

namespace tidelark::bus {
namespace {

SharedEvent event(std::string topic, std::string payload = "")
{
    return std::make_shared<const Event>(Event{std::move(topic), std::move(payload)});
}

// Records whom a queue woke.
struct WakeLog {
    std::vector<uint64_t> ids;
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
        std::optional<Waiter> none;
        EXPECT_TRUE(offer(q, event(std::to_string(i)), &none));
        EXPECT_FALSE(none.has_value());
    }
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
