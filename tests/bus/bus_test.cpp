#include "bus/bus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "testserver.h"
#include "businspect.h"

namespace tidelark::bus {
namespace {

std::vector<std::string> drain(EventQueue& q)
{
    std::vector<std::string> topics;
    for (TakeResult r = take(q); r.status == TakeStatus::event; r = take(q)) {
        topics.push_back(r.event->Topic + "|" + r.event->Payload);
    }
    return topics;
}

// Counts the wake-ups an owner of waiting takers gets, and for whom.
struct Owner {
    std::mutex mu;
    int wakeUps = 0;
    std::vector<uint64_t> ids;
    static void wake(void* owner, const uint64_t* ids, size_t count)
    {
        auto& o = *static_cast<Owner*>(owner);
        std::lock_guard lock(o.mu);
        ++o.wakeUps;
        o.ids.insert(o.ids.end(), ids, ids + count);
    }
    Waiter waiter(uint64_t id) { return Waiter{wake, this, id}; }
};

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
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) {
        publish(bus, std::to_string(i), "");
        ASSERT_EQ(take(*reading).event->Topic, std::to_string(i));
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
    EXPECT_EQ(take(*q).event->Topic, "during");
    EXPECT_EQ(take(*q).status, TakeStatus::closed);
}

TEST(Bus, UnsubscribeWakesWaitingTaker)
{
    Bus bus;
    Owner owner;
    auto q = subscribe(bus, "*");
    const Waiter w = owner.waiter(1);
    ASSERT_EQ(take(*q, &w).status, TakeStatus::waiting);
    unsubscribe(bus, q);
    EXPECT_EQ(owner.ids, std::vector<uint64_t>{1});
    EXPECT_EQ(take(*q, &w).status, TakeStatus::closed);
}

// However many of its takers one event reaches, an owner is woken once.
TEST(Bus, OnePublishWakesEachOwnerOnceForAllItsTakers)
{
    Bus bus;
    Owner first, second;
    std::vector<std::shared_ptr<EventQueue>> queues;
    for (uint64_t id = 0; id < 6; ++id) {
        queues.push_back(subscribe(bus, id == 5 ? "other" : "*"));
        Owner& o = id % 2 ? second : first;
        const Waiter w = o.waiter(id);
        ASSERT_EQ(take(*queues.back(), &w).status, TakeStatus::waiting);
    }
    publish(bus, "t", "p");
    EXPECT_EQ(first.wakeUps, 1);
    EXPECT_EQ(second.wakeUps, 1);
    std::sort(first.ids.begin(), first.ids.end());
    EXPECT_EQ(first.ids, (std::vector<uint64_t>{0, 2, 4}));
    EXPECT_EQ(second.ids, (std::vector<uint64_t>{1, 3})); // 5 matched nothing
    // No one waits any more: the next event is queued and wakes nobody.
    publish(bus, "t", "q");
    EXPECT_EQ(first.wakeUps, 1);
    EXPECT_EQ(take(*queues[0]).event->Payload, "p");
    EXPECT_EQ(take(*queues[0]).event->Payload, "q");
}

TEST(Bus, UnsubscribingFromAnywhereLeavesTheOthersRegistered)
{
    Bus bus;
    std::vector<std::shared_ptr<EventQueue>> queues;
    for (int i = 0; i < 6; ++i) queues.push_back(subscribe(bus, "*"));
    for (int i : {1, 5, 0}) unsubscribe(bus, queues[static_cast<size_t>(i)]);
    unsubscribe(bus, queues[1]); // a second time changes nothing
    EXPECT_EQ(subscriptionCount(bus), 3u);
    publish(bus, "e", "");
    for (int i : {2, 3, 4}) EXPECT_EQ(drain(*queues[static_cast<size_t>(i)]).size(), 1u) << i;
    for (int i : {2, 3, 4}) unsubscribe(bus, queues[static_cast<size_t>(i)]);
    EXPECT_EQ(subscriptionCount(bus), 0u);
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

// Publishers back to back never keep a subscribe or unsubscribe, and so the
// worker that makes it, waiting for long: a waiting writer goes first.
TEST(Bus, PublishersBackToBackLetSubscribersThrough)
{
    Bus bus;
    std::vector<std::shared_ptr<EventQueue>> readers;
    for (int i = 0; i < 1000; ++i) readers.push_back(subscribe(bus, "*"));
    std::atomic<bool> done{false};
    std::atomic<int> publishing{0};
    std::vector<std::thread> publishers;
    for (int i = 0; i < 4; ++i) {
        publishers.emplace_back([&] {
            publish(bus, "a.b", "x");
            ++publishing;
            while (!done) publish(bus, "a.b", "x");
        });
    }
    while (publishing < 4) std::this_thread::yield();
    // Were later readers let in before a waiting writer, a few of these would take longer than a test may run.
    for (int i = 0; i < 200; ++i) unsubscribe(bus, subscribe(bus, "a.*"));
    done = true;
    for (auto& t : publishers) t.join();
    EXPECT_EQ(subscriptionCount(bus), 1000u);
}

// Subscribes and unsubscribes back to back never keep a publisher waiting for
// long: a waiting reader goes in as soon as the writer inside leaves.
TEST(Bus, SubscribersBackToBackLetPublishersThrough)
{
    Bus bus;
    auto reader = subscribe(bus, "a.b");
    std::atomic<bool> done{false};
    std::atomic<int> churning{0};
    std::vector<std::thread> churners;
    for (int i = 0; i < 8; ++i) {
        churners.emplace_back([&, i] {
            ++churning;
            for (int n = 0; !done; ++n) unsubscribe(bus, subscribe(bus, "c" + std::to_string(i) + "." + std::to_string(n % 500)));
        });
    }
    while (churning < 8) std::this_thread::yield();
    for (int i = 0; i < 200; ++i) {
        publish(bus, "a.b", std::to_string(i));
        ASSERT_EQ(take(*reader).event->Payload, std::to_string(i));
    }
    done = true;
    for (auto& t : churners) t.join();
    EXPECT_EQ(subscriptionCount(bus), 1u);
}

// Many at once, as when a connection ends: each is closed, its waiting taker
// woken, its filter's interest told once; the others stay.
TEST(Bus, UnsubscribingManyAtOnceEndsEachOfThem)
{
    Bus bus;
    std::vector<std::pair<std::string, bool>> interest;
    bus.onInterest = [](void* context, std::string_view filter, bool interested) {
        static_cast<std::vector<std::pair<std::string, bool>>*>(context)->emplace_back(std::string(filter), interested);
    };
    bus.interestContext = &interest;
    auto stays = subscribe(bus, "x.>");
    std::vector<std::shared_ptr<EventQueue>> ending;
    for (int i = 0; i < 3 * static_cast<int>(removalStep) + 5; ++i)
        ending.push_back(subscribe(bus, i % 2 ? "x.>" : "y." + std::to_string(i / 2)));
    Owner owner;
    const Waiter w = owner.waiter(9);
    ASSERT_EQ(take(*ending.back(), &w).status, TakeStatus::waiting);
    interest.clear();
    unsubscribe(bus, ending);
    EXPECT_EQ(subscriptionCount(bus), 1u);
    EXPECT_EQ(owner.ids, std::vector<uint64_t>{9});
    for (auto& q : ending) EXPECT_EQ(take(*q).status, TakeStatus::closed);
    EXPECT_EQ(interest.size(), ending.size() / 2 + 1); // every y.N; x.> stays wanted
    for (const auto& [filter, interested] : interest) EXPECT_FALSE(interested) << filter;
    publish(bus, "x.1", "");
    EXPECT_EQ(take(*stays).event->Topic, "x.1");
}

// Long filters end a step early: each step here walks two of them, which is
// the segment budget, and lets the lock go (the calls come between steps).
TEST(Bus, UnsubscribingManyLongFiltersEndsAFewAtATime)
{
    struct Seen {
        Bus* bus;
        std::vector<size_t> left; // subscriptions left at each call
    };
    Bus bus;
    Seen seen{&bus, {}};
    bus.onInterest = [](void* context, std::string_view, bool interested) {
        auto& s = *static_cast<Seen*>(context);
        if (!interested) s.left.push_back(s.bus->index.subscriptions); // the lock is let go by now
    };
    bus.interestContext = &seen;
    std::vector<std::shared_ptr<EventQueue>> ending;
    for (int i = 0; i < 8; ++i) {
        std::string filter = "f" + std::to_string(i);
        for (size_t j = 1; j < removalSegments / 2; ++j) filter += ".s";
        ending.push_back(subscribe(bus, filter));
    }
    unsubscribe(bus, ending);
    EXPECT_EQ(seen.left, (std::vector<size_t>{6, 6, 4, 4, 2, 2, 0, 0}));
    EXPECT_EQ(indexNodeCount(bus), 0u);
    for (auto& q : ending) EXPECT_EQ(take(*q).status, TakeStatus::closed);
}

// Records what onInterest is told, and checks that calls never overlap.
struct InterestLog {
    std::mutex mu;
    std::vector<std::string> calls; // "+filter" or "-filter"
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    static void tell(void* context, std::string_view filter, bool interested)
    {
        auto& log = *static_cast<InterestLog*>(context);
        if (log.inside.fetch_add(1) != 0) log.overlapped = true;
        {
            std::lock_guard lock(log.mu);
            log.calls.push_back((interested ? "+" : "-") + std::string(filter));
        }
        log.inside.fetch_sub(1);
    }
    void attach(Bus& bus)
    {
        bus.onInterest = tell;
        bus.interestContext = this;
    }
    std::vector<std::string> take()
    {
        std::lock_guard lock(mu);
        return std::exchange(calls, {});
    }
};

// Each step subscribes a filter or ends the queue of an earlier step, and
// onInterest is told exactly the calls listed.
TEST(BusInterest, FirstAndLastOfEachDistinctFilterText)
{
    struct Step {
        std::string subscribe; // empty: unsubscribe the queue of step `end`
        size_t end = 0;
        std::vector<std::string> told;
    };
    const std::vector<Step> steps = {
        {"orders.>", 0, {"+orders.>"}},
        {"orders.>", 0, {}},              // an equal text counts once
        {"orders.eu.*", 0, {"+orders.eu.*"}}, // overlapping, yet its own text
        {"", 0, {}},                       // one of two orders.> readers leaves
        {"", 0, {}},                       // a second end of the same queue changes nothing
        {"", 1, {"-orders.>"}},            // the last one leaves
        {"orders.>", 0, {"+orders.>"}},    // and a newcomer is a first again
        {"*", 0, {"+*"}},
        {"", 2, {"-orders.eu.*"}},
    };
    Bus bus;
    InterestLog log;
    log.attach(bus);
    std::vector<std::shared_ptr<EventQueue>> held;
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        const Step& step = steps[i];
        if (!step.subscribe.empty()) {
            held.push_back(subscribe(bus, step.subscribe));
        } else {
            unsubscribe(bus, held[step.end]);
            held.push_back(nullptr);
        }
        EXPECT_EQ(log.take(), step.told);
    }
}

// Ending subscriptions whose filters all stay wanted has nothing to tell, so
// it does not wait for the interest turn: here a call that is still running.
TEST(BusInterest, EndingSubscriptionsOfFiltersStillWantedWaitsForNoCall)
{
    Bus bus;
    InterestLog log;
    log.attach(bus);
    auto stays = subscribe(bus, "x.>");
    std::vector<std::shared_ptr<EventQueue>> ending;
    for (size_t i = 0; i < 2 * removalStep + 3; ++i) ending.push_back(subscribe(bus, "x.>"));
    std::unique_lock running(bus.interestMu);
    std::atomic<bool> ended{false};
    std::thread ender([&] {
        unsubscribe(bus, ending);
        ended = true;
    });
    const bool endedAlone = testing::eventually([&] { return ended.load(); }, std::chrono::seconds(30));
    running.unlock();
    ender.join();
    EXPECT_TRUE(endedAlone);
    EXPECT_EQ(subscriptionCount(bus), 1u);
    EXPECT_EQ(log.take(), std::vector<std::string>{"+x.>"});
}

TEST(BusInterest, UntoldWithoutACallback)
{
    Bus bus;
    auto q = subscribe(bus, "a");
    EXPECT_EQ(subscriptionCount(bus), 1u);
    unsubscribe(bus, q);
    EXPECT_EQ(indexNodeCount(bus), 0u);
}

// Threads that subscribe and unsubscribe equal and distinct filters at once,
// beside a publisher: per filter the calls alternate first, last, first, ...,
// never overlap, and end with a last.
TEST(BusInterest, CallsComeOneAtATimeInTheOrderOfTheChanges)
{
    Bus bus;
    InterestLog log;
    log.attach(bus);
    std::atomic<bool> done{false};
    std::thread publisher([&] {
        while (!done) publish(bus, "a.b", "x");
    });
    std::vector<std::thread> churners;
    for (int t = 0; t < 6; ++t) {
        churners.emplace_back([&bus, t] {
            const std::string filter = t % 3 == 0 ? "a.*" : t % 3 == 1 ? "a.b" : ">";
            for (int i = 0; i < 500; ++i) unsubscribe(bus, subscribe(bus, filter));
        });
    }
    for (auto& t : churners) t.join();
    done = true;
    publisher.join();
    EXPECT_FALSE(log.overlapped);
    std::map<std::string, std::vector<bool>> perFilter;
    for (const std::string& call : log.take()) perFilter[call.substr(1)].push_back(call[0] == '+');
    EXPECT_EQ(perFilter.size(), 3u);
    for (const auto& [filter, calls] : perFilter) {
        SCOPED_TRACE(filter);
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.size() % 2, 0u);
        for (size_t i = 0; i < calls.size(); ++i) ASSERT_EQ(calls[i], i % 2 == 0) << "call " << i;
    }
    EXPECT_EQ(indexNodeCount(bus), 0u);
}

TEST(BusPublishTo, ReachesOnlyTheSubscriptionsOfThatFilterText)
{
    Bus bus;
    auto orders = subscribe(bus, "orders.>");
    auto ordersAgain = subscribe(bus, "orders.>");
    auto eu = subscribe(bus, "orders.eu.*");
    auto all = subscribe(bus, "*");
    publishTo(bus, "orders.>", "orders.eu.1", "paid");
    publishTo(bus, "orders.eu.*", "orders.eu.2", "");
    publishTo(bus, "nobody", "orders.eu.3", "");
    publishTo(bus, "orders.>", "elsewhere", "unmatched"); // the text alone chooses, not matching
    const std::vector<std::string> both = {"orders.eu.1|paid", "elsewhere|unmatched"};
    EXPECT_EQ(drain(*orders), both);
    EXPECT_EQ(drain(*ordersAgain), both);
    EXPECT_EQ(drain(*eu), (std::vector<std::string>{"orders.eu.2|"}));
    EXPECT_TRUE(drain(*all).empty());
}

// The queue rules of publish: 64 held, further events dropped for that reader
// alone, an event handed to a waiting taker, and each owner woken once.
TEST(BusPublishTo, KeepsTheQueueRules)
{
    Bus bus;
    Owner owner;
    auto stalled = subscribe(bus, "a.*");
    auto reading = subscribe(bus, "a.*");
    for (int i = 0; i < 100; ++i) {
        publishTo(bus, "a.*", "a." + std::to_string(i), "");
        ASSERT_EQ(take(*reading).event->Topic, "a." + std::to_string(i));
    }
    const auto held = drain(*stalled);
    ASSERT_EQ(held.size(), eventQueueCapacity);
    EXPECT_EQ(held.back(), "a.63|");

    const Waiter first = owner.waiter(1);
    const Waiter second = owner.waiter(2);
    ASSERT_EQ(take(*stalled, &first).status, TakeStatus::waiting);
    ASSERT_EQ(take(*reading, &second).status, TakeStatus::waiting);
    publishTo(bus, "a.*", "a.x", "handed");
    EXPECT_EQ(owner.wakeUps, 1);
    std::sort(owner.ids.begin(), owner.ids.end());
    EXPECT_EQ(owner.ids, (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(take(*stalled).event->Payload, "handed");
}

} // namespace
} // namespace tidelark::bus
