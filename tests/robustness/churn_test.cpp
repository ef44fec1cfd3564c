#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bus/bus.h"
#include "workers/worker.h"
#include "ninep/message.h"
#include "robustness.h"
#include "joined.h"
#include "testserver.h"

namespace tidelark::testing {
namespace {

using namespace std::chrono_literals;

constexpr int churnCycles = 3000;
constexpr int churnThreads = 6;
constexpr int steadyReaders = 4;
constexpr int minimumEvents = 300;
// Events published ahead of the slowest steady reader; well under a queue's 64.
constexpr int eventWindow = 32;
constexpr const char* tickTopic = "churn.tick";
constexpr const char* endTopic = "churn.end";
constexpr const char* matchesNothing = "no.such.topic";

// One short-lived client, ended at the stage its cycle number picks.
void churnOnce(const std::string& path, int cycle)
{
    TestClient c(path);
    const std::string version = ninep::encodeMessage(tversion());
    switch (cycle % 8) {
    case 0: return; // before Tversion
    case 1: c.sendRaw(version.substr(0, 5)); return; // half-way through a message
    case 2: break;
    default:
        c.attachAndWalk(1);
        break;
    }
    switch (cycle % 8) {
    case 2: c.rpc(tversion()); c.rpc(tattach(0)); return; // attached, nothing walked
    case 3: c.rpc(twrite(1, matchesNothing)); return;      // after a write
    case 4:                                                // during a waiting read
        c.rpc(twrite(1, matchesNothing));
        c.send(tread(1, 8192));
        c.readableWithin(1ms);
        return;
    case 5: c.send(tread(1, 8192)); return; // a read that finds events, its reply never read
    case 6:                                 // half a request behind a waiting read
        c.rpc(twrite(1, matchesNothing));
        c.send(tread(1, 8192));
        c.sendRaw(ninep::encodeMessage(tclunk(1)).substr(0, 6));
        return;
    case 7: c.rpc(twalk(1, 2, {})); c.rpc(tread(2, 0)); return; // a line left pending
    }
}

struct SteadyReader {
    std::atomic<int> received{0};
    std::atomic<bool> inOrder{true};
    std::atomic<bool> sawEnd{false};
};

// A connection that closes ends the reader without the end event, which the test then misses.
void readSteadily(TestClient& c, SteadyReader& r)
{
    for (;;) {
        if (!c.send(tread(1, 8192))) return;
        const std::optional<ninep::Message> reply = c.receive();
        if (!reply || reply->type != ninep::Rread) break;
        if (reply->data == std::string(endTopic) + "\n") {
            r.sawEnd = true;
            break;
        }
        if (reply->data != std::string(tickTopic) + " " + std::to_string(r.received.load()) + "\n") r.inOrder = false;
        ++r.received;
    }
    if (c.send(tclunk(1))) c.receive();
}

TEST(Churn, KilledClientsLeaveNothingBehindAndSteadyReadersGetEveryEvent)
{
    raiseDescriptorLimit();
    TestServer server;
    const size_t descriptorsBefore = openDescriptorCount();
    const size_t tasksBefore = server.pool.connections.load();
    const size_t subscriptionsBefore = bus::subscriptionCount(server.bus);

    std::vector<SteadyReader> readers(steadyReaders);
    std::vector<std::unique_ptr<TestClient>> readerClients;
    // On an early way out, a reader's socket is shut to end its wait.
    std::vector<JoinedThread> readerThreads;
    for (int i = 0; i < steadyReaders; ++i) {
        readerClients.push_back(std::make_unique<TestClient>(server.path));
        readerClients.back()->attachAndWalk(1);
    }
    for (int i = 0; i < steadyReaders; ++i)
        readerThreads.emplace_back([&, i] { readSteadily(*readerClients[i], readers[i]); },
                                   [&, i] { ::shutdown(readerClients[i]->fd.get(), SHUT_RDWR); });
    ASSERT_TRUE(eventually([&] { return bus::subscriptionCount(server.bus) == subscriptionsBefore + steadyReaders; }));

    std::atomic<int> cyclesDone{0};
    std::atomic<bool> churning{true};
    std::vector<JoinedThread> churners;
    for (int t = 0; t < churnThreads; ++t) {
        churners.emplace_back([&, t] {
            for (int cycle = t; cycle < churnCycles; cycle += churnThreads) {
                // A connection the server closes early fails the cycle, not the process.
                try {
                    churnOnce(server.path, cycle);
                } catch (const std::exception& failure) {
                    ADD_FAILURE() << "cycle " << cycle << ": " << failure.what();
                }
                ++cyclesDone;
            }
        });
    }
    int published = 0;
    std::atomic<bool> abandon{false}; // an early way out: the readers are gone
    JoinedThread publisher([&] {
        auto slowest = [&] {
            int least = published;
            for (const SteadyReader& r : readers) least = std::min(least, r.received.load());
            return least;
        };
        while ((churning || published < minimumEvents) && !abandon) {
            while (published - slowest() >= eventWindow && !abandon) std::this_thread::sleep_for(50us);
            bus::publish(server.bus, tickTopic, std::to_string(published));
            ++published;
            std::this_thread::sleep_for(100us);
        }
        while (slowest() < published && !abandon) std::this_thread::sleep_for(50us);
        bus::publish(server.bus, endTopic, "");
    }, [&] { abandon = true; });
    for (JoinedThread& t : churners) t.join();
    churning = false;
    publisher.join();
    for (JoinedThread& t : readerThreads) t.join();
    readerClients.clear();

    for (const SteadyReader& r : readers) {
        EXPECT_TRUE(r.sawEnd);
        EXPECT_TRUE(r.inOrder);
        EXPECT_EQ(r.received.load(), published);
    }
    EXPECT_EQ(cyclesDone.load(), churnCycles);
    EXPECT_TRUE(eventually([&] { return server.pool.connections.load() == tasksBefore; }, 30s));
    EXPECT_TRUE(eventually([&] { return bus::subscriptionCount(server.bus) == subscriptionsBefore; }, 30s));
    EXPECT_TRUE(eventually([&] { return openDescriptorCount() == descriptorsBefore; }, 30s));
    std::printf("churn: %d cycles, %d events to %d steady readers; descriptors %zu -> %zu, tasks %zu -> %zu, "
                "subscriptions %zu -> %zu\n",
                cyclesDone.load(), published, steadyReaders, descriptorsBefore, openDescriptorCount(), tasksBefore,
                server.pool.connections.load(), subscriptionsBefore, bus::subscriptionCount(server.bus));
}

} // namespace
} // namespace tidelark::testing
