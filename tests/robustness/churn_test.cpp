#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "eventreader.h"
#include "joined.h"
#include "ninep/message.h"
#include "robustness.h"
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

// A connection that closes ends the reader without the end event, which the
// test then misses. Each line is asked for when the last is counted, and
// none is outstanding after the end, so the clunk is answered at once.
void readSteadily(EventReader& reader, SteadyReader& r)
{
    for (;;) {
        const std::optional<std::string> line = reader.nextLine(std::chrono::minutes(10));
        if (!line) break;
        if (*line == endTopic) {
            r.sawEnd = true;
            break;
        }
        if (*line != std::string(tickTopic) + " " + std::to_string(r.received.load())) r.inOrder = false;
        ++r.received;
    }
    if (reader.client.send(tclunk(EventReader::fid))) reader.client.receive();
}

TEST(Churn, KilledClientsLeaveNothingBehindAndSteadyReadersGetEveryEvent)
{
    raiseDescriptorLimit();
    TestServer server;
    const size_t descriptorsBefore = openDescriptorCount();
    const size_t tasksBefore = server.connections();
    const size_t subscriptionsBefore = server.subscriptions();

    std::vector<SteadyReader> readers(steadyReaders);
    std::vector<std::unique_ptr<EventReader>> readerClients;
    // On an early way out, a reader's socket is shut to end its wait.
    std::vector<JoinedThread> readerThreads;
    for (int i = 0; i < steadyReaders; ++i)
        readerClients.push_back(std::make_unique<EventReader>(server.path, "", EventReader::Reading::onDemand));
    for (int i = 0; i < steadyReaders; ++i)
        readerThreads.emplace_back([&, i] { readSteadily(*readerClients[i], readers[i]); },
                                   [&, i] { ::shutdown(readerClients[i]->client.fd.get(), SHUT_RDWR); });
    ASSERT_TRUE(eventually([&] { return server.subscriptions() == subscriptionsBefore + steadyReaders; }));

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
            server.publish(tickTopic, std::to_string(published));
            ++published;
            std::this_thread::sleep_for(100us);
        }
        while (slowest() < published && !abandon) std::this_thread::sleep_for(50us);
        server.publish(endTopic, "");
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
    EXPECT_TRUE(eventually([&] { return server.connections() == tasksBefore; }, 30s));
    EXPECT_TRUE(eventually([&] { return server.subscriptions() == subscriptionsBefore; }, 30s));
    EXPECT_TRUE(eventually([&] { return openDescriptorCount() == descriptorsBefore; }, 30s));
    std::printf("churn: %d cycles, %d events to %d steady readers; descriptors %zu -> %zu, tasks %zu -> %zu, "
                "subscriptions %zu -> %zu\n",
                cyclesDone.load(), published, steadyReaders, descriptorsBefore, openDescriptorCount(), tasksBefore,
                server.connections(), subscriptionsBefore, server.subscriptions());
}

// A crowd leaving at once does not keep a reader on the same worker waiting
// for all of it: after the reader's event is published, the worker answers it
// before it has ended half the crowd. The interest callback, which runs on
// the worker, holds it while the crowd closes and the event is published
// (a gate's filter gaining its reader), so that the worker finds them all at
// once; then, as each leaver's filters go, it holds the worker once half are
// gone until the reader has its reply (or a while), so the order shows
// without timing. One worker, and fewer leavers than one wait of its loop reports.
TEST(Churn, AReaderIsAnsweredWhileACrowdOnItsWorkerLeaves)
{
    constexpr size_t leaverCount = 250;
    constexpr size_t filtersEach = 16;
    std::mutex mu;
    std::condition_variable answered;
    bool replied = false;
    std::atomic<bool> published{false};
    std::atomic<size_t> goneSincePublish{0};
    std::atomic<bool> held{false};
    std::atomic<bool> gateHeld{false};
    bool gateOpen = false;
    ServerOptions options;
    options.workers = 1;
    options.onInterest = [&](std::string_view filter, bool interested) {
        if (interested && filter == "gate") {
            gateHeld = true;
            std::unique_lock lock(mu);
            answered.wait_for(lock, 5s, [&] { return gateOpen; });
            return;
        }
        if (interested || !published) return;
        if (++goneSincePublish != leaverCount * filtersEach / 2) return;
        held = true;
        std::unique_lock lock(mu);
        answered.wait_for(lock, 3s, [&] { return replied; });
    };
    TestServer server(options);
    TestClient reader(server.path);
    reader.attachAndWalk(1);
    ASSERT_EQ(reader.rpc(twrite(1, "tick")).type, ninep::Rwrite);
    std::vector<std::unique_ptr<TestClient>> leavers;
    for (size_t i = 0; i < leaverCount; ++i) {
        leavers.push_back(std::make_unique<TestClient>(server.path));
        leavers.back()->rpc(tversion());
        leavers.back()->rpc(tattach(0));
    }
    // A fid at a time on every leaver, each filter its own: its first read
    // subscribes and waits until the filter's topic is published, so that
    // the next fid's requests are read.
    const auto name = [](size_t leaver, size_t f) { return "crowd" + std::to_string(leaver) + "." + std::to_string(f) + "." + std::string(4000, 'f'); };
    for (size_t f = 0; f < filtersEach; ++f) {
        const auto fid = static_cast<uint32_t>(10 + f);
        for (size_t i = 0; i < leaverCount; ++i) {
            leavers[i]->send(twalk(0, fid, {"event"}));
            leavers[i]->send(twrite(fid, name(i, f)));
            leavers[i]->send(tread(fid, 8192));
        }
        ASSERT_TRUE(eventually([&] { return server.subscriptions() == leaverCount * (f + 1); }, 10s));
        for (size_t i = 0; i < leaverCount; ++i) server.publish(name(i, f), "");
        for (auto& c : leavers) {
            for (int r = 0; r < 3; ++r) ASSERT_TRUE(c->receive());
        }
    }
    ASSERT_TRUE(reader.send(tread(1, 100)));
    ASSERT_TRUE(eventually([&] { return server.subscriptions() == leaverCount * filtersEach + 1; }));
    TestClient gate(server.path);
    gate.attachAndWalk(1);
    ASSERT_EQ(gate.rpc(twrite(1, "gate")).type, ninep::Rwrite);
    ASSERT_TRUE(gate.send(tread(1, 100)));
    ASSERT_TRUE(eventually([&] { return gateHeld.load(); }));
    published = true;
    leavers.clear(); // all at once, while the worker is held
    server.publish("tick", "");
    {
        std::lock_guard lock(mu);
        gateOpen = true;
    }
    answered.notify_all();
    const bool inTime = reader.readableWithin(2s);
    {
        std::lock_guard lock(mu);
        replied = true;
    }
    answered.notify_all();
    EXPECT_TRUE(inTime) << "the reader waited for the crowd";
    ASSERT_TRUE(reader.readableWithin(10s));
    EXPECT_EQ(reader.receive()->data, "tick\n");
    EXPECT_TRUE(eventually([&] { return server.subscriptions() == 2; }, 10s)); // the reader's and the gate's
    if (!held) std::printf("half the crowd had gone before the event: the order was not put to the test\n");
}

} // namespace
} // namespace tidelark::testing
