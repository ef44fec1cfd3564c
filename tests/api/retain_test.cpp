// Retained topics through the embedding API: readers that come late over 9P,
// the bound, forgetting and the counters.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <tidelark/server.h>

#include "eventreader.h"
#include "testserver.h"

namespace tidelark::testing {
namespace {

using namespace std::chrono_literals;


Server startWith(ServerOptions options)
{
    StartResult started = start(options);
    if (!started) throw std::runtime_error(started.error);
    return std::move(*started.server);
}

std::string stateTopic(int agent)
{
    return "session.s" + std::to_string(agent / 100) + ".agent.a" + std::to_string(agent) + ".state";
}

// 10,000 state changes on 1,000 topics, then a reader: it gets exactly the
// 1,000 latest values, in the order of their topics, then every live event.
// Topics that change while it reads the replay reach it live: their old
// value is not replayed after the new one was published.
TEST(Retained, ALateReaderGetsTheLatestValuesThenEveryLiveEvent)
{
    const std::string path = privateSocketPath();
    Server server = startWith({.socketPath = path, .retain = {"session.*.*.*.state"}});
    for (int i = 0; i < 10000; ++i) ASSERT_TRUE(server.publish(stateTopic(i % 1000), "v" + std::to_string(i)));
    ASSERT_TRUE(server.publish("session.s0.bypass.request", "id123\tcmd\tcwd")); // one-off: never replayed
    EXPECT_EQ(server.stats().retainedTopics, 1000u);

    EventReader reader(path, "session.>");
    ASSERT_TRUE(eventually([&] { return server.subscriptionCount() == 1; }));
    std::map<std::string, std::string> before; // each agent's value when the reader came
    for (int agent = 0; agent < 1000; ++agent) before[stateTopic(agent)] = "v" + std::to_string(9000 + agent);
    std::map<std::string, std::string> latest = before;
    // Before the reader has read its replay: a change of 25 agents, and 25 one-off events.
    std::vector<std::string> liveLines;
    for (int i = 0; i < 25; ++i) {
        ASSERT_TRUE(server.publish(stateTopic(i * 40), "live" + std::to_string(i)));
        latest[stateTopic(i * 40)] = "live" + std::to_string(i);
        liveLines.push_back(stateTopic(i * 40) + " live" + std::to_string(i) + "\n");
        ASSERT_TRUE(server.publish("session.s0.bypass.request", std::to_string(i)));
        liveLines.push_back("session.s0.bypass.request " + std::to_string(i) + "\n");
    }

    // The replay: each agent once, with its value when the reader came, in
    // topic order. An agent that changed since is left out, unless the replay
    // had taken it already (the first step is taken at the first read).
    std::map<std::string, std::string> known;
    std::string previous;
    std::string line = reader.next();
    for (; line != liveLines.front(); line = reader.next()) {
        const size_t blank = line.find(' ');
        ASSERT_NE(blank, std::string::npos) << line;
        const std::string topic = line.substr(0, blank);
        ASSERT_TRUE(before.count(topic)) << line;
        EXPECT_TRUE(known.emplace(topic, line.substr(blank + 1, line.size() - blank - 2)).second) << line;
        EXPECT_EQ(line, topic + " " + before[topic] + "\n");
        EXPECT_LT(previous, topic); // these topics sort as their texts do
        previous = topic;
    }
    for (const auto& [topic, value] : before) {
        if (latest[topic] == value) {
            EXPECT_TRUE(known.count(topic)) << topic << " was not replayed";
        }
    }
    EXPECT_GE(known.size(), 975u);
    // Then every live event, in order.
    for (const std::string& expected : liveLines) {
        EXPECT_EQ(line, expected);
        if (!line.starts_with("session.s0.bypass")) {
            const size_t blank = line.find(' ');
            known[line.substr(0, blank)] = line.substr(blank + 1, line.size() - blank - 2);
        }
        if (&expected != &liveLines.back()) line = reader.next();
    }
    EXPECT_EQ(known, latest);
    // Every live event once, and nothing more.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(server.publish(stateTopic(i), "after" + std::to_string(i)));
    for (int i = 0; i < 10; ++i) EXPECT_EQ(reader.next(), stateTopic(i) + " after" + std::to_string(i) + "\n");
    EXPECT_FALSE(reader.client.readableWithin(100ms));
    EXPECT_EQ(server.stats().eventsDropped, 0u);
}

TEST(Retained, TenThousandRetainedReachOneReaderWithNothingLost)
{
    const std::string path = privateSocketPath();
    Server server = startWith({.socketPath = path, .retain = {"state.>"}});
    size_t bytes = 0;
    for (int i = 0; i < 10000; ++i) {
        const std::string topic = "state." + std::to_string(i);
        const std::string payload = std::string(static_cast<size_t>(i % 7), 'x');
        ASSERT_TRUE(server.publish(topic, payload));
        bytes += topic.size() + payload.size();
    }
    ServerStats stats = server.stats();
    EXPECT_EQ(stats.retainedTopics, 10000u);
    EXPECT_EQ(stats.retainedBytes, bytes);

    EventReader reader(path, "*");
    ASSERT_TRUE(eventually([&] { return server.subscriptionCount() == 1; }));
    // The live events behind the replay follow the queue's bound.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(server.publish("live", std::to_string(i)));
    std::set<std::string> seen;
    for (int i = 0; i < 10000; ++i) EXPECT_TRUE(seen.insert(reader.next()).second);
    for (int i = 0; i < 10000; ++i) {
        const std::string payload = std::string(static_cast<size_t>(i % 7), 'x');
        EXPECT_EQ(seen.count("state." + std::to_string(i) + (payload.empty() ? "" : " " + payload) + "\n"), 1u) << i;
    }
    for (int i = 0; i < 64; ++i) EXPECT_EQ(reader.next(), "live " + std::to_string(i) + "\n");
    stats = server.stats();
    EXPECT_EQ(stats.eventsDropped, 36u);
    EXPECT_EQ(stats.linesDelivered, 10064u);
}

// A late reader whose filter selects few of many retained topics walks them
// a turn of its worker at a time, beside a reader that keeps reading, and
// gets the selected ones in order, then its live events.
TEST(Retained, AWalkThroughManyTopicsGoesOnInTurns)
{
    const std::string path = privateSocketPath();
    Server server = startWith({.socketPath = path, .workers = 1, .retain = {">"}, .maxRetainedTopics = 50000});
    std::vector<std::string> selected;
    for (int i = 0; i < 40000; ++i) {
        const std::string at = "t" + std::to_string(100000 + i);
        ASSERT_TRUE(server.publish(at + ".y", "v"));
        if (i % 1000 != 0) continue;
        ASSERT_TRUE(server.publish(at + ".x", "v"));
        selected.push_back(at + ".x v\n");
    }
    EventReader other(path, "other");
    ASSERT_TRUE(eventually([&] { return server.subscriptionCount() == 1; }));
    // Its reads all at once, so that the walk is not cut by a wait for the next.
    TestClient late(path);
    late.attachAndWalk(1);
    ASSERT_EQ(late.rpc(twrite(1, "*.x")).type, ninep::Rwrite);
    for (size_t i = 0; i <= selected.size(); ++i) ASSERT_TRUE(late.send(tread(1, 100, static_cast<uint16_t>(i))));
    ASSERT_TRUE(eventually([&] { return server.subscriptionCount() == 2; }));
    ASSERT_TRUE(server.publish("other", "1"));
    ASSERT_TRUE(server.publish("live.x", "v"));
    EXPECT_EQ(other.next(), "other 1\n");
    selected.push_back("live.x v\n");
    for (size_t i = 0; i < selected.size(); ++i) {
        const std::optional<ninep::Message> reply = late.receive();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->tag, i);
        ASSERT_EQ(reply->data, selected[i]);
    }
}

TEST(Retained, TheBoundForgetsTheLeastRecentlyPublishedTopic)
{
    const std::string path = privateSocketPath();
    Server server = startWith({.socketPath = path, .retain = {"*"}, .maxRetainedTopics = 2});
    ASSERT_TRUE(server.publish("a", "1"));
    ASSERT_TRUE(server.publish("b", "1"));
    ASSERT_TRUE(server.publish("a", "2"));
    ASSERT_TRUE(server.publish("c", "1"));
    EXPECT_EQ(server.stats().retainedTopics, 2u);
    EventReader reader(path, "*");
    EXPECT_EQ(reader.next(), "a 2\n");
    EXPECT_EQ(reader.next(), "c 1\n");
    EXPECT_FALSE(reader.client.readableWithin(100ms));
}

TEST(Retained, ForgettingATopicKeepsItFromLaterReaders)
{
    const std::string path = privateSocketPath();
    Server server = startWith({.socketPath = path, .retain = {"agent.*"}});
    ASSERT_TRUE(server.publish("agent.1", "idle"));
    ASSERT_TRUE(server.publish("agent.2", "busy"));
    EXPECT_TRUE(server.forgetRetained("agent.1"));
    EXPECT_FALSE(server.forgetRetained("agent.1"));
    EXPECT_FALSE(server.forgetRetained("agent.3"));
    const ServerStats stats = server.stats();
    EXPECT_EQ(stats.retainedTopics, 1u);
    EXPECT_EQ(stats.retainedBytes, std::string("agent.2busy").size());
    EventReader reader(path, "agent.>");
    EXPECT_EQ(reader.next(), "agent.2 busy\n");
    EXPECT_FALSE(reader.client.readableWithin(100ms));
    server.stop();
    EXPECT_FALSE(server.forgetRetained("agent.2"));
}

TEST(Retained, WithoutRetainFiltersNothingIsKept)
{
    const std::string path = privateSocketPath();
    Server server = startWith({.socketPath = path});
    ASSERT_TRUE(server.publish("agent.1", "idle"));
    EventReader reader(path, "*");
    ASSERT_TRUE(eventually([&] { return server.subscriptionCount() == 1; }));
    EXPECT_FALSE(reader.client.readableWithin(100ms));
    ASSERT_TRUE(server.publish("agent.1", "busy"));
    EXPECT_EQ(reader.next(), "agent.1 busy\n");
    const ServerStats stats = server.stats();
    EXPECT_EQ(stats.retainedTopics, 0u);
    EXPECT_EQ(stats.retainedBytes, 0u);
    EXPECT_FALSE(server.forgetRetained("agent.1"));
}

TEST(Retained, NoRoomForAnyTopicFailsToStart)
{
    StartResult started = start({.socketPath = privateSocketPath(), .retain = {"*"}, .maxRetainedTopics = 0});
    EXPECT_FALSE(started);
    EXPECT_EQ(started.error, "retain: maxRetainedTopics is 0");
    started = start({.socketPath = privateSocketPath(), .retain = {"*"}, .maxRetainedBytes = 0});
    EXPECT_FALSE(started);
    EXPECT_EQ(started.error, "retain: maxRetainedBytes is 0");
}

TEST(Retained, TheBoundOfBytesForgetsTheLeastRecentlyPublished)
{
    const std::string path = privateSocketPath();
    Server server = startWith({.socketPath = path, .retain = {"*"}, .maxRetainedBytes = 1000});
    ASSERT_TRUE(server.publish("a", std::string(400, 'a')));
    ASSERT_TRUE(server.publish("b", std::string(400, 'b')));
    ASSERT_TRUE(server.publish("c", std::string(400, 'c')));
    ASSERT_TRUE(server.publish("d", std::string(2000, 'd'))); // too large to keep at all
    EXPECT_EQ(server.stats().retainedTopics, 2u);
    EXPECT_EQ(server.stats().retainedBytes, 802u);
    EventReader reader(path, "*");
    EXPECT_EQ(reader.next(), "b " + std::string(400, 'b') + "\n");
    EXPECT_EQ(reader.next(), "c " + std::string(400, 'c') + "\n");
    EXPECT_FALSE(reader.client.readableWithin(100ms));
}

} // namespace
} // namespace tidelark::testing
