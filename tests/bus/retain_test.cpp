#include "bus/retain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bus/bus.h"
#include "match_cases.h"

namespace tidelark::bus {
namespace {

// A bus that keeps the topics of these filters, at most maxTopics of them.
struct RetainingBus {
    Bus bus;
    explicit RetainingBus(std::vector<std::string> filters = {"*"}, size_t maxTopics = 10000)
    {
        bus.retained.filters = std::move(filters);
        bus.retained.maxTopics = maxTopics;
    }
};

struct Reader {
    std::string filter;
    Replay replay;
    std::shared_ptr<EventQueue> queue;
};

Reader subscribeWithReplay(Bus& bus, std::string filter)
{
    Reader r{filter, {}, nullptr};
    r.queue = subscribe(bus, filter, &r.replay);
    return r;
}

// The retained events handed to the reader, as "topic|payload".
std::vector<std::string> replayed(Bus& bus, Reader& r)
{
    std::vector<std::string> out;
    while (SharedEvent e = takeReplayed(bus, r.replay, r.filter)) out.push_back(e->Topic + "|" + e->Payload);
    return out;
}

std::vector<std::string> live(EventQueue& q)
{
    std::vector<std::string> out;
    for (TakeResult t = take(q); t.status == TakeStatus::event; t = take(q)) out.push_back(t.event->Topic + "|" + t.event->Payload);
    return out;
}

TEST(Retain, EveryMatchingRuleSelectsWhatMatchTopicSelects)
{
    for (const MatchCase& c : matchCases()) {
        RetainingBus r({">"});
        publish(r.bus, c.topic, "v");
        Reader reader = subscribeWithReplay(r.bus, c.filter);
        const std::vector<std::string> expected = c.match ? std::vector<std::string>{c.topic + "|v"} : std::vector<std::string>{};
        EXPECT_EQ(replayed(r.bus, reader), expected) << "filter '" << c.filter << "' topic '" << c.topic << "'";
        unsubscribe(r.bus, reader.queue);
    }
}

TEST(Retain, FiltersAgainstManyRetainedTopicsInTopicOrder)
{
    RetainingBus r;
    const std::vector<std::string> topics = {"b",     "a.b",   "a",       "a.b.c", "a.c",   "a..b", "a.",
                                             "a.b.d", "x.y.z", "x.*.z", "x.>", "", "ab", "a.b.c.d"};
    for (const std::string& t : topics) publish(r.bus, t, "p");
    struct Case {
        std::string filter;
        std::vector<std::string> topics; // in the order handed out
    };
    const std::vector<Case> cases = {
        {"*", {"", "a", "a.", "a..b", "a.b", "a.b.c", "a.b.c.d", "a.b.d", "a.c", "ab", "b", "x.*.z", "x.>", "x.y.z"}},
        {">", {"", "a", "a.", "a..b", "a.b", "a.b.c", "a.b.c.d", "a.b.d", "a.c", "ab", "b", "x.*.z", "x.>", "x.y.z"}},
        {"a.>", {"a.", "a..b", "a.b", "a.b.c", "a.b.c.d", "a.b.d", "a.c"}},
        {"a.>.zzz", {"a.", "a..b", "a.b", "a.b.c", "a.b.c.d", "a.b.d", "a.c"}},
        {"a.*", {"a.", "a.b", "a.c"}},
        {"a.*.*", {"a..b", "a.b.c", "a.b.d"}},
        {"*.b", {"a.b"}},
        {"*.*.>", {"a..b", "a.b.c", "a.b.c.d", "a.b.d", "x.*.z", "x.y.z"}},
        {"a.b.>", {"a.b.c", "a.b.c.d", "a.b.d"}},
        {"x.*.z", {"x.*.z", "x.y.z"}},
        {"x.>", {"x.*.z", "x.>", "x.y.z"}},
        {"a", {"a"}},
        {"", {""}},
        {".", {}},
        {"a.b.c.d.e", {}},
        {"**", {}},
        {"nothing.>", {}},
    };
    for (const Case& c : cases) {
        Reader reader = subscribeWithReplay(r.bus, c.filter);
        std::vector<std::string> expected;
        for (const std::string& t : c.topics) expected.push_back(t + "|p");
        EXPECT_EQ(replayed(r.bus, reader), expected) << "filter '" << c.filter << "'";
        unsubscribe(r.bus, reader.queue);
    }
}

TEST(Retain, OnlyTopicsARetainFilterSelectsAreKept)
{
    RetainingBus r({"session.*.*.*.state", "host.>"});
    publish(r.bus, "session.abc.agent.xyz.state", "idle");
    publish(r.bus, "session.abc.bypass.request", "id123\tcmd\tcwd");
    publish(r.bus, "session.abc.agent.xyz.new", "");
    publish(r.bus, "host.load", "0.4");
    publish(r.bus, "host", "not below host");
    publishTo(r.bus, "any", "session.abc.agent.xyz.state", "thinking");
    Reader reader = subscribeWithReplay(r.bus, "*");
    EXPECT_EQ(replayed(r.bus, reader), (std::vector<std::string>{"host.load|0.4", "session.abc.agent.xyz.state|thinking"}));
    const RetainedCount count = retainedCount(r.bus.retained);
    EXPECT_EQ(count.topics, 2u);
    EXPECT_EQ(count.bytes, std::string("host.load0.4session.abc.agent.xyz.statethinking").size());
}

TEST(Retain, NoFiltersKeepNothingAndReplayNothing)
{
    Bus bus;
    publish(bus, "a", "1");
    Reader reader = subscribeWithReplay(bus, "*");
    publish(bus, "a", "2");
    EXPECT_TRUE(replayed(bus, reader).empty());
    EXPECT_EQ(live(*reader.queue), (std::vector<std::string>{"a|2"}));
    EXPECT_EQ(retainedCount(bus.retained).topics, 0u);
}

TEST(Retain, TheLastValueIsKeptAndLiveEventsFollowTheReplay)
{
    RetainingBus r;
    publish(r.bus, "s.1", "a");
    publish(r.bus, "s.2", "a");
    publish(r.bus, "s.1", "b");
    Reader reader = subscribeWithReplay(r.bus, "s.*");
    publish(r.bus, "s.3", "a");
    publish(r.bus, "s.2", "b");
    // s.2 changed after the subscription: its change comes live, not its old value.
    EXPECT_EQ(replayed(r.bus, reader), (std::vector<std::string>{"s.1|b"}));
    EXPECT_EQ(live(*reader.queue), (std::vector<std::string>{"s.3|a", "s.2|b"}));
}

TEST(Retain, TheSameValueAgainIsReplayedAndComesLive)
{
    RetainingBus r;
    publish(r.bus, "s", "idle");
    Reader reader = subscribeWithReplay(r.bus, "*");
    publish(r.bus, "s", "idle");
    // Two publishes, each once: the one before the subscription and the one after.
    EXPECT_EQ(replayed(r.bus, reader), (std::vector<std::string>{"s|idle"}));
    EXPECT_EQ(live(*reader.queue), (std::vector<std::string>{"s|idle"}));
}

TEST(Retain, PastTheBoundTheLeastRecentlyPublishedTopicIsForgotten)
{
    RetainingBus r({"*"}, 3);
    publish(r.bus, "a", "1");
    publish(r.bus, "b", "1");
    publish(r.bus, "c", "1");
    publish(r.bus, "a", "1"); // the same value still counts as published
    publish(r.bus, "d", "1");
    Reader first = subscribeWithReplay(r.bus, "*");
    EXPECT_EQ(replayed(r.bus, first), (std::vector<std::string>{"a|1", "c|1", "d|1"}));
    publish(r.bus, "c", "2");
    publish(r.bus, "e.f.g", "1");
    publish(r.bus, "h", "1");
    Reader second = subscribeWithReplay(r.bus, "*");
    EXPECT_EQ(replayed(r.bus, second), (std::vector<std::string>{"c|2", "e.f.g|1", "h|1"}));
    EXPECT_EQ(retainedCount(r.bus.retained).topics, 3u);
    EXPECT_EQ(retainedCount(r.bus.retained).bytes, std::string("c2e.f.g1h1").size());
}

TEST(Retain, ForgettingATopicDropsItsValueUntilItIsPublishedAgain)
{
    RetainingBus r;
    publish(r.bus, "a.b", "1");
    publish(r.bus, "a.b.c", "1");
    publish(r.bus, "a", "1");
    EXPECT_TRUE(forgetRetained(r.bus, "a.b"));
    EXPECT_FALSE(forgetRetained(r.bus, "a.b"));
    EXPECT_FALSE(forgetRetained(r.bus, "a.b.c.d"));
    EXPECT_FALSE(forgetRetained(r.bus, "nothing"));
    Reader reader = subscribeWithReplay(r.bus, "*");
    EXPECT_EQ(replayed(r.bus, reader), (std::vector<std::string>{"a|1", "a.b.c|1"}));
    EXPECT_TRUE(forgetRetained(r.bus, "a.b.c"));
    EXPECT_TRUE(forgetRetained(r.bus, "a"));
    EXPECT_EQ(retainedCount(r.bus.retained).topics, 0u);
    EXPECT_EQ(retainedCount(r.bus.retained).bytes, 0u);
    EXPECT_TRUE(r.bus.retained.byTopic.empty()); // nothing of them stays
    publish(r.bus, "a.b", "2");
    Reader again = subscribeWithReplay(r.bus, "a.*");
    EXPECT_EQ(replayed(r.bus, again), (std::vector<std::string>{"a.b|2"}));
}

TEST(Retain, ATopicForgottenDuringAReplayIsNotHandedOut)
{
    RetainingBus r;
    for (int i = 0; i < 100; ++i) publish(r.bus, "t." + std::to_string(1000 + i), "v");
    Reader reader = subscribeWithReplay(r.bus, "t.*");
    std::vector<std::string> got;
    for (int i = 0; i < 10; ++i) got.push_back(takeReplayed(r.bus, reader.replay, reader.filter)->Topic);
    // The last topic of the step taken so far goes, and the walk resumes after
    // it all the same; so do topics the walk has not reached.
    ASSERT_TRUE(forgetRetained(r.bus, "t." + std::to_string(1000 + replayStep - 1)));
    for (int i = 50; i < 60; ++i) ASSERT_TRUE(forgetRetained(r.bus, "t." + std::to_string(1000 + i)));
    while (SharedEvent e = takeReplayed(r.bus, reader.replay, reader.filter)) got.push_back(e->Topic);
    std::vector<std::string> expected;
    for (int i = 0; i < 100; ++i)
        if (i < 50 || i >= 60) expected.push_back("t." + std::to_string(1000 + i));
    EXPECT_EQ(got, expected);
}

// A filter that looks at many kept topics and selects few walks in steps of
// a bounded number of topics' bytes; the steps resume where the last one stopped.
TEST(Retain, AWalkOverManyNodesGoesInBoundedSteps)
{
    for (const size_t bytes : {size_t{1}, size_t{7 * replayEntryCost}, replayStepBytes}) {
        RetainingBus r;
        r.bus.retained.stepBytes = bytes;
        std::vector<std::string> expected;
        for (int i = 0; i < 3000; ++i) {
            publish(r.bus, "t" + std::to_string(10000 + i) + ".y.z", "v");
            if (i % 97 == 0) {
                publish(r.bus, "t" + std::to_string(10000 + i) + ".x", "v");
                expected.push_back("t" + std::to_string(10000 + i) + ".x|v");
            }
        }
        Reader reader = subscribeWithReplay(r.bus, "*.x");
        EXPECT_EQ(replayed(r.bus, reader), expected) << bytes << " bytes a step";
    }
}

// A reader may take the walk a few steps at a time: a step that finds
// nothing hands back nothing, the replay goes on from where it stopped, and
// the topics it looks at take as many steps as their bytes ask for, never a
// walk from the first topic again.
TEST(Retain, AWalkTakenAStepAtATimeResumesWhereItStopped)
{
    const struct {
        std::string filter;
        size_t topics; // selected of the 3,000
    } cases[] = {{"*.x", 31}, {"t10000.>", 2}, {"t10096.x", 0}, {"t10097.x", 1}, {"none.*", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        RetainingBus r;
        for (int i = 0; i < 3000; ++i) {
            publish(r.bus, "t" + std::to_string(10000 + i) + ".y.z", "v");
            if (i % 97 == 0) publish(r.bus, "t" + std::to_string(10000 + i) + ".x", "v");
        }
        Reader reader = subscribeWithReplay(r.bus, c.filter);
        size_t got = 0;
        size_t calls = 0;
        while (replaying(reader.replay)) {
            size_t steps = 1;
            if (takeReplayed(r.bus, reader.replay, reader.filter, steps)) ++got;
            ASSERT_LT(++calls, 10000u);
        }
        EXPECT_EQ(got, c.topics);
        // Some 3,100 topics of at most 10 bytes take about 3,100 * 74 / 16 KiB
        // steps, and a filter that begins with literal segments only one.
        const size_t steps = c.filter.starts_with("*") ? 3100 * (10 + replayEntryCost) / replayStepBytes + 1 : 1;
        EXPECT_LE(calls, steps + c.topics + 1);
    }
}

// Past the store's bytes, the least recently published go first; a value
// larger than all of them is not kept, and its topic's older value goes too,
// as it is no longer the topic's last.
TEST(Retain, PastTheBoundOfBytesTheLeastRecentlyPublishedGoFirst)
{
    const struct {
        const char* what;
        std::vector<std::pair<std::string, std::string>> published;
        std::vector<std::string> kept; // in topic order
    } cases[] = {
        {"all fit", {{"a", "1234"}, {"b", "1234"}}, {"a|1234", "b|1234"}},
        {"the oldest goes", {{"a", "1234"}, {"b", "1234"}, {"c", "1"}}, {"b|1234", "c|1"}},
        {"the oldest by publish, not by topic", {{"a", "1"}, {"b", "1"}, {"a", "2"}, {"c", "1234567"}}, {"a|2", "c|1234567"}},
        {"a value that grows pushes out others", {{"a", "1"}, {"b", "1"}, {"c", "1"}, {"b", "12345678"}}, {"b|12345678"}},
        {"a value larger than the bound", {{"a", "1"}, {"b", "1"}, {"b", "123456789ab"}}, {"a|1"}},
        {"the same value again keeps its place", {{"a", "1234"}, {"b", "1234"}, {"a", "1234"}, {"c", "1"}}, {"a|1234", "c|1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RetainingBus r;
        r.bus.retained.maxBytes = 10;
        for (const auto& [topic, payload] : c.published) publish(r.bus, topic, payload);
        Reader reader = subscribeWithReplay(r.bus, "*");
        EXPECT_EQ(replayed(r.bus, reader), c.kept);
        const RetainedCount count = retainedCount(r.bus.retained);
        EXPECT_LE(count.bytes, 10u);
        EXPECT_EQ(count.topics, c.kept.size());
        unsubscribe(r.bus, reader.queue);
    }
}

TEST(Retain, TenThousandRetainedReachOneReaderWithNothingLost)
{
    RetainingBus r({"state.*"});
    for (int i = 0; i < 10000; ++i) publish(r.bus, "state." + std::to_string(i), std::to_string(i));
    Reader reader = subscribeWithReplay(r.bus, "*");
    for (int i = 0; i < 100; ++i) publish(r.bus, "live", std::to_string(i));
    std::set<std::string> seen;
    for (const std::string& e : replayed(r.bus, reader)) EXPECT_TRUE(seen.insert(e).second) << e;
    EXPECT_EQ(seen.size(), 10000u);
    for (int i = 0; i < 10000; ++i) EXPECT_TRUE(seen.count("state." + std::to_string(i) + "|" + std::to_string(i)));
    // The live ones behind them follow the queue's bound.
    EXPECT_EQ(live(*reader.queue).size(), eventQueueCapacity);
}

// The case: 10,000 state changes on 1,000 topics, then a reader.
TEST(Retain, ALateReaderGetsTheLatestValuesThenEveryLiveEvent)
{
    RetainingBus r({"agent.*.state"});
    for (int i = 0; i < 10000; ++i) publish(r.bus, "agent." + std::to_string(i % 1000) + ".state", std::to_string(i));
    Reader reader = subscribeWithReplay(r.bus, "agent.>");
    std::map<std::string, std::string> latest;
    for (const std::string& e : replayed(r.bus, reader)) {
        const size_t bar = e.find('|');
        EXPECT_TRUE(latest.emplace(e.substr(0, bar), e.substr(bar + 1)).second) << e;
    }
    ASSERT_EQ(latest.size(), 1000u);
    for (int t = 0; t < 1000; ++t) EXPECT_EQ(latest["agent." + std::to_string(t) + ".state"], std::to_string(9000 + t));
    for (int i = 0; i < 50; ++i) publish(r.bus, "agent." + std::to_string(i) + ".state", "live" + std::to_string(i));
    const std::vector<std::string> after = live(*reader.queue);
    ASSERT_EQ(after.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(after[i], "agent." + std::to_string(i) + ".state|live" + std::to_string(i));
}

// A publisher that never stops, round robin over 1,000 topics with the step
// number as payload, while a reader subscribes and replays. Whatever the
// interleaving: each topic's values reach the reader in increasing order, each
// at most once; what was replayed is each topic's last value before the first
// live event; every live event after the subscription arrives or counts as
// dropped.
TEST(Retain, ExactlyOnceAndInOrderUnderAPublisherThatKeepsPublishing)
{
    constexpr int topicCount = 1000;
    for (int round = 0; round < 5; ++round) {
        RetainingBus r;
        std::atomic<bool> stop{false};
        std::atomic<int> steps{0};
        std::thread publisher([&] {
            for (int k = 0; !stop.load(); ++k) {
                publish(r.bus, "t." + std::to_string(k % topicCount), std::to_string(k));
                steps.store(k + 1);
            }
        });
        while (steps.load() < topicCount * (round + 1)) std::this_thread::yield();
        const uint64_t droppedBefore = r.bus.counters.dropped.total();
        Reader reader = subscribeWithReplay(r.bus, "t.*");
        std::vector<std::pair<int, int>> replayedValues; // topic, step
        std::vector<std::pair<int, int>> liveValues;
        auto parse = [](const SharedEvent& e) {
            return std::pair<int, int>{std::stoi(e->Topic.substr(2)), std::stoi(e->Payload)};
        };
        int taken = 0;
        while (SharedEvent e = takeReplayed(r.bus, reader.replay, reader.filter)) {
            replayedValues.push_back(parse(e));
            if (++taken % 64 == 0) std::this_thread::yield(); // lets the publisher overtake the walk
        }
        // On a loaded machine the publisher may not run for a while: the
        // reader keeps taking until a live event came, however long that is.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        for (int i = 0; i < 2000 || (liveValues.empty() && std::chrono::steady_clock::now() < giveUp); ++i) {
            TakeResult t = take(*reader.queue);
            if (t.status != TakeStatus::event) {
                std::this_thread::yield();
                continue;
            }
            liveValues.push_back(parse(t.event));
        }
        stop = true;
        publisher.join();
        for (TakeResult t = take(*reader.queue); t.status == TakeStatus::event; t = take(*reader.queue)) liveValues.push_back(parse(t.event));
        const int published = steps.load();

        ASSERT_FALSE(liveValues.empty());
        const int firstLive = liveValues.front().second;
        std::map<int, int> last; // topic -> the last step seen
        for (auto [topic, step] : replayedValues) {
            EXPECT_EQ(step % topicCount, topic);
            EXPECT_FALSE(last.count(topic)) << "topic " << topic << " replayed twice";
            // Its last value before the subscription.
            EXPECT_LT(step, firstLive);
            EXPECT_GE(step, firstLive - topicCount);
            last[topic] = step;
        }
        int previous = firstLive - 1;
        for (auto [topic, step] : liveValues) {
            EXPECT_EQ(step % topicCount, topic);
            EXPECT_GT(step, previous); // in order, none twice
            if (last.count(topic)) {
                EXPECT_GT(step, last[topic]) << "an older value after a newer";
            }
            last[topic] = step;
            previous = step;
        }
        // Every live event after the subscription arrived or was dropped for this reader.
        const uint64_t dropped = r.bus.counters.dropped.total() - droppedBefore;
        EXPECT_EQ(liveValues.size() + dropped, static_cast<size_t>(published - firstLive));
        // Every topic is known, replayed or live, but for topics whose change
        // during the replay came live and was dropped.
        size_t unknown = 0;
        for (int t = 0; t < topicCount; ++t) unknown += last.count(t) ? 0 : 1;
        EXPECT_LE(unknown, dropped);
        unsubscribe(r.bus, reader.queue);
    }
}

// The same with a publisher paced to stay close behind the reader, so that
// the queue never fills: then nothing at all is missed.
TEST(Retain, NothingIsMissedByAReaderThePublisherWaitsFor)
{
    constexpr int topicCount = 1000;
    constexpr int liveCount = 5000;
    RetainingBus r;
    for (int k = 0; k < 3 * topicCount; ++k) publish(r.bus, "t." + std::to_string(k % topicCount), std::to_string(k));
    std::atomic<int> taken{0};
    std::atomic<bool> subscribed{false};
    std::thread publisher([&] {
        while (!subscribed.load()) std::this_thread::yield();
        for (int k = 3 * topicCount; k < 3 * topicCount + liveCount; ++k) {
            // At most 32 ahead of the live events the reader took.
            while (k - 3 * topicCount - taken.load() >= 32) std::this_thread::yield();
            publish(r.bus, "t." + std::to_string(k % topicCount), std::to_string(k));
        }
    });
    Reader reader = subscribeWithReplay(r.bus, "*");
    subscribed = true;
    std::map<int, int> last;
    int replayedCount = 0;
    while (SharedEvent e = takeReplayed(r.bus, reader.replay, reader.filter)) {
        const int topic = std::stoi(e->Topic.substr(2));
        const int step = std::stoi(e->Payload);
        EXPECT_FALSE(last.count(topic));
        EXPECT_EQ(step, 2 * topicCount + topic);
        last[topic] = step;
        ++replayedCount;
    }
    int expected = 3 * topicCount;
    while (expected < 3 * topicCount + liveCount) {
        TakeResult t = take(*reader.queue);
        if (t.status != TakeStatus::event) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_EQ(std::stoi(t.event->Payload), expected);
        ++expected;
        taken.fetch_add(1);
    }
    publisher.join();
    EXPECT_TRUE(live(*reader.queue).empty());
    // Topics the publisher changed during the replay came live instead.
    EXPECT_LE(replayedCount, topicCount);
    EXPECT_GE(replayedCount, topicCount - 32);
    EXPECT_EQ(r.bus.counters.dropped.total(), 0u);
}

TEST(Retain, ATopicOfManySegmentsIsKeptForgottenAndFreed)
{
    RetainingBus r;
    std::string deep = "a";
    for (int i = 0; i < 100000; ++i) deep += ".a";
    publish(r.bus, deep, "1");
    publish(r.bus, deep + ".b", "1");
    Reader reader = subscribeWithReplay(r.bus, "a.>");
    EXPECT_EQ(replayed(r.bus, reader).size(), 2u);
    EXPECT_TRUE(forgetRetained(r.bus, deep));
    EXPECT_TRUE(forgetRetained(r.bus, deep + ".b"));
    EXPECT_TRUE(r.bus.retained.byTopic.empty());
    publish(r.bus, deep, "2"); // left for the store's end to free
}

} // namespace
} // namespace tidelark::bus
