// The embedding API's counters: what is connected, published, taken and lost.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <tidelark/server.h>

#include "apitest.h"
#include "eventreader.h"
#include "serverinspect.h"
#include "testserver.h"

namespace tidelark::testing {
namespace {

using namespace std::chrono_literals;

// Whether the drop notice is readable now; reading it clears it.
bool dropNoticed(Server& server)
{
    pollfd p{server.dropNotice(), POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) return false;
    uint64_t count = 0;
    return ::read(p.fd, &count, sizeof count) == sizeof count && count > 0;
}

// The counters follow connections, readers, what is published, what readers
// take and what a full queue loses; the dropping readers are counted afresh
// at each call.
TEST(ServerApi, StatsCountWhatHappens)
{
    const std::string path = privateSocketPath();
    Server server = startOn(path);
    ServerStats none = server.stats();
    EXPECT_EQ(none.connections, 0u);
    EXPECT_EQ(none.subscriptions, 0u);
    EXPECT_EQ(none.eventsPublished, 0u);
    EXPECT_EQ(none.linesDelivered, 0u);
    EXPECT_EQ(none.eventsDropped, 0u);
    EXPECT_EQ(none.droppingSubscriptions, 0u);
    EXPECT_FALSE(dropNoticed(server));

    std::optional<EventReader> slow(std::in_place, path, "a.>");
    EventReader keeping(path, "b.>");
    TestClient idle(path);
    ASSERT_TRUE(eventually([&] { return server.subscriptionCount() == 2 && waitingReadCount(server) == 2; }, patience));
    // The idle client is counted once a worker has taken it, which its connect does not wait for.
    ASSERT_TRUE(eventually([&] { return server.stats().connections == 3; }, patience));
    // One is handed to the waiting read, 64 queue, the rest are lost for that reader alone.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(server.publish("a.x", std::to_string(i)));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(server.publish("b.x", std::to_string(i)));
    EXPECT_FALSE(server.publish("bad topic", "x"));
    std::string got;
    for (int i = 0; i < 3; ++i) got += keeping.next();
    EXPECT_EQ(got, "b.x 0\nb.x 1\nb.x 2\n");
    ServerStats stats;
    // The slow reader's first event is taken by its waiting read as the worker gets to it.
    EXPECT_TRUE(eventually([&] { return server.stats().linesDelivered == 4; }, patience));
    stats = server.stats();
    EXPECT_EQ(stats.connections, 3u);
    EXPECT_EQ(stats.subscriptions, 2u);
    EXPECT_EQ(stats.eventsPublished, 103u);
    EXPECT_EQ(stats.linesDelivered, 4u);
    EXPECT_EQ(stats.eventsDropped, 35u);
    EXPECT_EQ(stats.droppingSubscriptions, 0u); // counted by the calls in eventually()
    // The first drop told of it; a call of stats() begins a period, whose first drop tells again.
    EXPECT_TRUE(dropNoticed(server));
    EXPECT_FALSE(dropNoticed(server));

    ASSERT_TRUE(server.publish("a.y", ""));
    ASSERT_TRUE(server.publishTo("a.>", "z", ""));
    EXPECT_TRUE(dropNoticed(server));
    stats = server.stats();
    EXPECT_EQ(stats.eventsPublished, 105u);
    EXPECT_EQ(stats.eventsDropped, 37u);
    EXPECT_EQ(stats.droppingSubscriptions, 1u);
    EXPECT_EQ(server.stats().droppingSubscriptions, 0u);

    // A reader that dropped and left still counts in the next call.
    ASSERT_TRUE(server.publish("a.y", ""));
    slow.reset();
    EXPECT_TRUE(eventually([&] { return server.subscriptionCount() == 1; }, patience));
    stats = server.stats();
    EXPECT_EQ(stats.droppingSubscriptions, 1u);
    EXPECT_EQ(stats.eventsDropped, 38u);
    EXPECT_TRUE(eventually([&] { return server.stats().connections == 2; }, patience));
    server.stop();
    stats = server.stats();
    EXPECT_EQ(stats.connections, 0u);
    EXPECT_EQ(stats.subscriptions, 0u);
    EXPECT_EQ(stats.eventsPublished, 106u);
}

// What each filter's readers lost, the most first, counted afresh at each call.
TEST(ServerApi, DropsByFilterNameTheFiltersThatLost)
{
    const std::string path = privateSocketPath();
    Server server = startOn(path);
    EXPECT_TRUE(server.dropsByFilter().empty());
    EventReader wide1(path, "a.>"), wide2(path, "a.>"), narrow(path, "a.b"), other(path, "x");
    ASSERT_TRUE(eventually([&] { return server.subscriptionCount() == 4 && waitingReadCount(server) == 4; }, patience));
    // Each reader of a.b takes one at its waiting read and queues 64: 35 lost each.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(server.publish("a.b", std::to_string(i)));
    const std::vector<FilterDrops> drops = server.dropsByFilter();
    ASSERT_EQ(drops.size(), 2u);
    EXPECT_EQ(drops[0].filter, "a.>");
    EXPECT_EQ(drops[0].events, 70u);
    EXPECT_EQ(drops[0].readers, 2u);
    EXPECT_EQ(drops[1].filter, "a.b");
    EXPECT_EQ(drops[1].events, 35u);
    EXPECT_EQ(drops[1].readers, 1u);
    EXPECT_EQ(server.stats().eventsDropped, 105u);
    EXPECT_TRUE(server.dropsByFilter().empty());
    ASSERT_TRUE(server.publish("a.c", ""));
    const std::vector<FilterDrops> next = server.dropsByFilter();
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].filter, "a.>");
    EXPECT_EQ(next[0].events, 2u);
    EXPECT_EQ(next[0].total, 72u); // since the filter's first reader: the look before counts too
    // What the queues hold now: 64 of a.b for each reader of a.b and of a.>,
    // and the one handed to its read, if the worker has not answered it yet.
    const ServerStats stats = server.stats();
    EXPECT_GE(stats.queuedEvents, 3u * 64);
    EXPECT_LE(stats.queuedEvents, 3u * 65);
    EXPECT_GT(stats.queuedBytes, 3u * 64 * (sizeof("a.b 9") + 16 - 1));
    server.stop();
    EXPECT_TRUE(server.dropsByFilter().empty());
}

// Many publishers and readers at once while another thread reads the
// counters: the totals add up (and TSan sees no race).
TEST(ServerApi, StatsWhilePublishersRun)
{
    const std::string path = privateSocketPath();
    Server server = startOn(path);
    std::vector<std::unique_ptr<EventReader>> readers;
    for (int i = 0; i < 4; ++i) readers.push_back(std::make_unique<EventReader>(path));
    ASSERT_TRUE(eventually([&] { return server.subscriptionCount() == 4; }, patience));
    constexpr int publishers = 4;
    constexpr int each = 2000;
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        while (!done) {
            const ServerStats s = server.stats();
            EXPECT_LE(s.linesDelivered + s.eventsDropped, s.eventsPublished * 4);
            std::this_thread::sleep_for(1ms);
        }
    });
    std::vector<std::thread> threads;
    for (int p = 0; p < publishers; ++p) {
        threads.emplace_back([&server] {
            for (int i = 0; i < each; ++i) server.publish("t", "x");
        });
    }
    for (std::thread& t : threads) t.join();
    done = true;
    watcher.join();
    const ServerStats s = server.stats();
    EXPECT_EQ(s.eventsPublished, uint64_t{publishers * each});
    // Each reader took one, holds 64 and lost the rest, give or take what its worker took meanwhile.
    EXPECT_TRUE(eventually([&] {
        const ServerStats now = server.stats();
        return now.linesDelivered + now.eventsDropped + 4 * 64 >= now.eventsPublished * 4 &&
               now.linesDelivered + now.eventsDropped <= now.eventsPublished * 4;
    }, patience));
}

} // namespace
} // namespace tidelark::testing
