#include "bus/bus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tidelark::bus {
namespace {

std::vector<std::string> drain(EventQueue& q)
{
    std::vector<std::string> topics;
    std::lock_guard lock(q.mu);
    while (q.count > 0) {
        topics.push_back(q.ring[q.head]->Topic + "|" + q.ring[q.head]->Payload);
        q.ring[q.head].reset();
        q.head = (q.head + 1) % eventQueueCapacity;
        --q.count;
    }
    return topics;
}

TEST(Bus, PublishReachesEveryMatchingSubscriptionOnly)
{
    Bus bus;
    auto all = subscribe(bus, "*");
    auto again = subscribe(bus, "*");
    auto state = subscribe(bus, "session.abc.agent.xyz.*");
    auto exact = subscribe(bus, "session.abc.bypass.request");
    auto empty = subscribe(bus, "");
    publish(bus, "session.abc.agent.xyz.state", "idle");
    publish(bus, "session.abc.bypass.request", "id123\tcmd\tcwd");
    publish(bus, "*", "");
    publish(bus, "", "");
    EXPECT_EQ(drain(*all), (std::vector<std::string>{"session.abc.agent.xyz.state|idle",
                                                     "session.abc.bypass.request|id123\tcmd\tcwd", "*|", "|"}));
    EXPECT_EQ(drain(*again).size(), 4u);
    EXPECT_EQ(drain(*state), (std::vector<std::string>{"session.abc.agent.xyz.state|idle"}));
    EXPECT_EQ(drain(*exact), (std::vector<std::string>{"session.abc.bypass.request|id123\tcmd\tcwd"}));
    EXPECT_EQ(drain(*empty), (std::vector<std::string>{"|"}));
}

TEST(Bus, StalledSubscriberDropsOnlyItsOwnEvents)
{
    Bus bus;
    auto stalled = subscribe(bus, "*");
    auto reading = subscribe(bus, "*");
    Fd wake = makeWakeFd();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) {
        publish(bus, std::to_string(i), "");
        ASSERT_EQ(take(*reading, wake.get()).event->Topic, std::to_string(i));
    }
    // Publishing never waited on the full queue: 100 publishes take far less than a second.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    const auto held = drain(*stalled);
    ASSERT_EQ(held.size(), 64u);
    EXPECT_EQ(held.front(), "0|");
    EXPECT_EQ(held.back(), "63|");
}

TEST(Bus, SubscriptionSeesOnlyEventsWhileRegistered)
{
    Bus bus;
    publish(bus, "before", "");
    auto q = subscribe(bus, "*");
    publish(bus, "during", "");
    unsubscribe(bus, q);
    publish(bus, "after", "");
    EXPECT_EQ(subscriptionCount(bus), 0u);
    Fd wake = makeWakeFd();
    EXPECT_EQ(take(*q, wake.get()).event->Topic, "during");
    EXPECT_EQ(take(*q, wake.get()).status, TakeStatus::closed);
}

TEST(Bus, UnsubscribeWakesWaitingTaker)
{
    Bus bus;
    auto q = subscribe(bus, "*");
    Fd wake = makeWakeFd();
    TakeStatus status = TakeStatus::event;
    std::thread taker([&] { status = take(*q, wake.get()).status; });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    unsubscribe(bus, q);
    taker.join();
    EXPECT_EQ(status, TakeStatus::closed);
}

TEST(Bus, ConcurrentPublishSubscribeAndUnsubscribe)
{
    Bus bus;
    std::atomic<bool> done{false};
    std::thread publisher([&] {
        while (!done) publish(bus, "a.b", "x");
    });
    for (int i = 0; i < 2000; ++i) {
        auto q = subscribe(bus, i % 2 ? "a.*" : "*");
        unsubscribe(bus, q);
    }
    done = true;
    publisher.join();
    EXPECT_EQ(subscriptionCount(bus), 0u);
}

} // namespace
} // namespace tidelark::bus
