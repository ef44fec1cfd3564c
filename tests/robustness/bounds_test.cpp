#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fileserver/errors.h"
#include "ninep/message.h"
#include "robustness.h"
#include "wire.h"
#include "serverinspect.h"
#include "testserver.h"
#include "joined.h"

namespace tidelark::testing {
namespace {

using namespace std::chrono_literals;

// Generous: only a wedged server misses it.
constexpr auto bound = 10s;

// A first read subscribes and waits; an event lets it answer, so the connection goes on.
void subscribe(TestServer& server, TestClient& client, uint32_t fid)
{
    const size_t before = server.subscriptions();
    ASSERT_TRUE(client.send(tread(fid, 100)));
    ASSERT_TRUE(eventually([&] { return server.subscriptions() > before; }, bound));
    server.publish("tick", "");
    ASSERT_TRUE(client.readableWithin(bound));
    ASSERT_EQ(client.receive()->type, ninep::Rread);
}

// A bound of one connection: `fill` is asked for each of the `most` allowed
// things, `past` for one more, which is refused with `ename`; the connection
// goes on, and once `release` gives one back, `past` succeeds.
struct PerConnectionBound {
    std::string what;
    size_t most;
    std::function<void(TestServer&, TestClient&, size_t)> fill;
    std::function<ninep::Message(TestServer&, TestClient&)> past;
    std::string ename;
    std::function<void(TestClient&)> release;
};

std::vector<PerConnectionBound> perConnectionBounds()
{
    const std::string longest(defaultMaxFilterLength, 'f');
    return {
        {"fids", defaultMaxFids,
         [](TestServer&, TestClient& c, size_t i) {
             ASSERT_EQ(c.rpc(twalk(0, static_cast<uint32_t>(100 + i), {"event"})).type, ninep::Rwalk);
         },
         [](TestServer&, TestClient& c) { return c.rpc(twalk(0, 99, {"event"})); }, fileserver::errTooManyFids,
         [](TestClient& c) { c.rpc(tclunk(100)); }},
        {"fids walked without names", defaultMaxFids,
         [](TestServer&, TestClient& c, size_t i) {
             ASSERT_EQ(c.rpc(twalk(0, static_cast<uint32_t>(100 + i), {})).type, ninep::Rwalk);
         },
         [](TestServer&, TestClient& c) { return c.rpc(twalk(0, 99, {})); }, fileserver::errTooManyFids,
         [](TestClient& c) { c.rpc(tclunk(101)); }},
        {"subscriptions", defaultMaxSubscriptions,
         [](TestServer& s, TestClient& c, size_t i) {
             const auto fid = static_cast<uint32_t>(100 + i);
             ASSERT_EQ(c.rpc(twalk(0, fid, {"event"})).type, ninep::Rwalk);
             subscribe(s, c, fid);
         },
         [](TestServer& s, TestClient& c) {
             c.rpc(twalk(0, 99, {"event"}));
             const size_t before = s.subscriptions();
             c.send(tread(99, 100));
             if (!eventually([&] { return c.readableWithin(10ms) || s.subscriptions() > before; }, bound))
                 return ninep::Message{};
             if (s.subscriptions() > before) s.publish("tick", "");
             return *c.receive();
         },
         fileserver::errTooManySubscriptions, [](TestClient& c) { c.rpc(tclunk(100)); }},
        {"filter length", 1,
         [longest](TestServer&, TestClient& c, size_t) {
             ASSERT_EQ(c.rpc(twalk(0, 1, {"event"})).type, ninep::Rwalk);
             // White space around it is not the filter's.
             ASSERT_EQ(c.rpc(twrite(1, "  " + longest + "\n")).type, ninep::Rwrite);
         },
         [longest](TestServer&, TestClient& c) { return c.rpc(twrite(1, longest + "f")); },
         fileserver::errFilterTooLong, [](TestClient&) {}},
        // Each segment costs the index a node, however short: empty ones count.
        {"filter segments", 1,
         [](TestServer&, TestClient& c, size_t) {
             ASSERT_EQ(c.rpc(twalk(0, 1, {"event"})).type, ninep::Rwalk);
             ASSERT_EQ(c.rpc(twrite(1, std::string(defaultMaxFilterSegments - 1, '.'))).type, ninep::Rwrite);
         },
         [](TestServer&, TestClient& c) { return c.rpc(twrite(1, std::string(defaultMaxFilterSegments, '.'))); },
         fileserver::errTooManySegments, [](TestClient&) {}},
        {"segments of the longest filter", 1,
         [](TestServer&, TestClient& c, size_t) {
             ASSERT_EQ(c.rpc(twalk(0, 1, {"event"})).type, ninep::Rwalk);
             ASSERT_EQ(c.rpc(twrite(1, "d123456" + std::string(defaultMaxFilterSegments - 1, '.'))).type, ninep::Rwrite);
         },
         [](TestServer&, TestClient& c) { return c.rpc(twrite(1, "d123456" + std::string(defaultMaxFilterLength - 7, '.'))); },
         fileserver::errTooManySegments, [](TestClient&) {}},
    };
}

TEST(Bounds, PastAConnectionsBoundTheRequestIsRefusedAndTheConnectionGoesOn)
{
    for (const PerConnectionBound& c : perConnectionBounds()) {
        SCOPED_TRACE(c.what);
        TestServer server;
        TestClient client(server.path);
        client.rpc(tversion());
        client.rpc(tattach(0));
        for (size_t i = 0; i < c.most; ++i) ASSERT_NO_FATAL_FAILURE(c.fill(server, client, i));
        ninep::Message refused = c.past(server, client);
        EXPECT_EQ(refused.type, ninep::Rerror);
        EXPECT_EQ(refused.ename, c.ename);
        EXPECT_EQ(client.rpc(tstat(0)).type, ninep::Rstat);
        // A second refusal is the same, and changes nothing.
        EXPECT_EQ(c.past(server, client).ename, c.ename);
        c.release(client);
        if (c.ename == fileserver::errFilterTooLong || c.ename == fileserver::errTooManySegments) continue; // nothing to give back: a shorter filter is simply taken
        ninep::Message taken = c.past(server, client);
        EXPECT_NE(taken.type, ninep::Rerror) << taken.ename;
    }
}

// The bound is the server's option: a smaller one is held to as well.
TEST(Bounds, TheBoundsAreTheServersOptions)
{
    ServerOptions options;
    options.maxFids = 2;
    options.maxFilterLength = 3;
    TestServer server(options);
    TestClient client(server.path);
    client.rpc(tversion());
    client.rpc(tattach(0));
    EXPECT_EQ(client.rpc(twalk(0, 1, {"event"})).type, ninep::Rwalk);
    EXPECT_EQ(client.rpc(twalk(0, 2, {"event"})).type, ninep::Rwalk);
    EXPECT_EQ(client.rpc(twalk(0, 3, {"event"})).ename, fileserver::errTooManyFids);
    // A walk onto a number it already holds makes no new fid.
    EXPECT_EQ(client.rpc(twalk(0, 2, {"event"})).type, ninep::Rwalk);
    EXPECT_EQ(client.rpc(twrite(1, "a.b")).type, ninep::Rwrite);
    EXPECT_EQ(client.rpc(twrite(1, "a.bc")).ename, fileserver::errFilterTooLong);
}

// A message that stays incomplete: the connection is closed after the time,
// never answered; what came before it was answered.
struct Incomplete {
    std::string what;
    std::string bytes;
    int answered; // replies due before the incomplete message
};

TEST(Bounds, AMessageStillIncompleteAfterItsTimeClosesTheConnection)
{
    const std::string version = ninep::encodeMessage(tversion());
    const std::vector<Incomplete> cases = {
        {"one byte of a header", "\x40", 0},
        {"a header without its body", frame(200, ninep::Twrite, 1, ""), 0},
        {"most of a large message", frame(ninep::maxMessageSize, ninep::Twrite, 1, std::string(300000, 'x')), 0},
        {"half a message after a whole one", version + version.substr(0, version.size() / 2), 1},
    };
    ServerOptions options;
    options.incompleteTimeout = 300ms;
    TestServer server(options);
    for (const Incomplete& c : cases) {
        SCOPED_TRACE(c.what);
        TestClient client(server.path);
        TestClient idle(server.path); // holds nothing incomplete: no time runs for it
        ASSERT_TRUE(idle.sendRaw(version));
        ASSERT_TRUE(idle.receive());
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(client.sendRaw(c.bytes));
        for (int i = 0; i < c.answered; ++i) ASSERT_TRUE(client.receive());
        EXPECT_FALSE(client.closedWithin(100ms));
        EXPECT_TRUE(client.closedWithin(bound));
        EXPECT_GE(std::chrono::steady_clock::now() - start, options.incompleteTimeout);
        EXPECT_EQ(idle.rpc(tattach(0)).type, ninep::Rattach);
    }
}

// A client that keeps sending, each piece ending inside a message, holds bytes
// the whole time, but no message stays incomplete for long: its time starts
// again with each message that comes whole.
TEST(Bounds, AClientSendingSteadilyInPiecesIsNotTimedOut)
{
    const std::string stat = ninep::encodeMessage(tstat(0, 5));
    const std::vector<std::pair<std::string, size_t>> cases = {
        {"a message and a half a piece", stat.size() + stat.size() / 2},
        {"a few bytes a piece", 3},
    };
    // Far more than a message takes, four pieces 20 ms apart, even when a
    // loaded machine stretches each wait several times over.
    ServerOptions options;
    options.incompleteTimeout = 1s;
    TestServer server(options);
    for (const auto& [what, piece] : cases) {
        SCOPED_TRACE(what);
        TestClient client(server.path);
        client.rpc(tversion());
        client.rpc(tattach(0));
        std::string stream;
        while (stream.size() < 40 * piece) stream += stat;
        size_t sent = 0;
        size_t sentInAll = 0;
        size_t answered = 0;
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < 3 * options.incompleteTimeout) {
            if (sent + piece > stream.size()) {
                stream.erase(0, sent);
                sent = 0;
                while (stream.size() < 40 * piece) stream += stat;
            }
            ASSERT_TRUE(client.sendRaw(stream.substr(sent, piece)));
            sent += piece;
            sentInAll += piece;
            while (client.readableWithin(0ms)) {
                ASSERT_TRUE(client.receive()) << "closed after " << answered << " replies";
                ++answered;
            }
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_GT(answered, 0u);
        // The last message made whole, then one more: each answered.
        ASSERT_TRUE(client.sendRaw(stat.substr(sentInAll % stat.size())));
        const size_t due = (sentInAll + stat.size() - 1) / stat.size();
        while (answered < due) {
            ASSERT_TRUE(client.readableWithin(bound));
            ASSERT_TRUE(client.receive());
            ++answered;
        }
        EXPECT_EQ(client.rpc(tstat(0)).type, ninep::Rstat);
    }
}

// A request behind a read that waits is not the client's to complete: it
// cannot be, as the socket is not read until the read is answered.
TEST(Bounds, BytesBehindAWaitingReadAreNotTimedOut)
{
    ServerOptions options;
    options.incompleteTimeout = 200ms;
    TestServer server(options);
    TestClient client(server.path);
    client.attachAndWalk(1);
    const std::string read = ninep::encodeMessage(tread(1, 100, 7));
    const std::string stat = ninep::encodeMessage(tstat(1, 8));
    ASSERT_TRUE(client.sendRaw(read + stat.substr(0, 3)));
    ASSERT_TRUE(eventually([&] { return server.subscriptions() == 1; }));
    std::this_thread::sleep_for(3 * options.incompleteTimeout);
    server.publish("late", "");
    ASSERT_TRUE(client.readableWithin(bound));
    EXPECT_EQ(client.receive()->data, "late\n");
    ASSERT_TRUE(client.sendRaw(stat.substr(3)));
    EXPECT_EQ(client.receive()->type, ninep::Rstat);
}

// What the client sent that the server has not read yet.
size_t unreadBytes(const TestClient& client)
{
    int queued = 0;
    if (::ioctl(client.fd.get(), SIOCOUTQ, &queued) != 0) return 0;
    return static_cast<size_t>(queued);
}

TEST(Bounds, PastTheBudgetOfIncompleteBytesTheOldestAreClosed)
{
    ServerOptions options;
    options.incompleteBudget = 4 * ninep::maxMessageSize;
    TestServer server(options);
    // Each holds all but one byte of a 1 MiB message; six of them are past the budget.
    const std::string most = frame(ninep::maxMessageSize, ninep::Twrite, 1, le32(1) + std::string(8, '\0') +
                                   le32(ninep::maxMessageSize - 23) + std::string(ninep::maxMessageSize - 24, 'x'));
    constexpr size_t count = 6;
    std::vector<std::unique_ptr<TestClient>> clients;
    for (size_t i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<TestClient>(server.path));
        ASSERT_TRUE(clients.back()->sendRaw(most));
        // One after another: the next starts once the server has read all of
        // this one (what is held counts a buffer's capacity, which runs ahead
        // of what was read), or some older one was closed for it and this one
        // read on. Started earlier, a later one could start its message first.
        ASSERT_TRUE(eventually([&] { return unreadBytes(*clients.back()) == 0; }, bound));
    }
    // The oldest may sit on another worker, which ends it when its inbox is
    // read: the total comes back under the budget once it has.
    EXPECT_TRUE(eventually([&] { return incompleteBytesHeld(server.server) <= options.incompleteBudget; }));
    // A worker closes the socket of one it sheds just after it uncounts its
    // bytes, and uncounts the connection just after: once the closed sockets
    // and the connections left agree, none is still on its way out.
    std::vector<bool> closed;
    EXPECT_TRUE(eventually([&] {
        closed.clear();
        for (auto& client : clients) closed.push_back(client->closedWithin(1ms));
        const auto open = static_cast<size_t>(std::count(closed.begin(), closed.end(), false));
        return server.connections() == open;
    }, bound));
    EXPECT_TRUE(closed.front());
    // Never answered, and the oldest first: the closed ones come before every open one.
    for (size_t i = 1; i < count; ++i) EXPECT_TRUE(closed[i - 1] || !closed[i]) << i;
    for (size_t i = 0; i < count; ++i) {
        if (closed[i]) continue;
        SCOPED_TRACE(i);
        ASSERT_TRUE(clients[i]->sendRaw("x"));
        ASSERT_TRUE(clients[i]->readableWithin(bound));
        auto reply = clients[i]->receive();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->ename, fileserver::errBadFid);
    }
    EXPECT_FALSE(closed.back());
    EXPECT_TRUE(eventually([&] { return incompleteBytesHeld(server.server) == 0; }));
}

// Every client closed past the maximum is counted in a log line, the last of
// a burst too, though nobody comes after it; one line a second at most.
TEST(Bounds, EveryClientClosedPastTheMaximumIsCountedInALine)
{
    std::mutex mu;
    std::vector<std::string> lines;
    ServerOptions options;
    options.maxConnections = 2;
    options.log = [&](std::string_view line) {
        std::lock_guard lock(mu);
        lines.emplace_back(line);
    };
    TestServer server(options);
    TestClient first(server.path);
    TestClient second(server.path);
    ASSERT_EQ(first.rpc(tversion()).type, ninep::Rversion);
    ASSERT_EQ(second.rpc(tversion()).type, ninep::Rversion);
    constexpr size_t refused = 50;
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < refused; ++i) {
        TestClient past(server.path);
        ASSERT_TRUE(past.closedWithin(bound)) << i;
    }
    const std::regex counted(R"(accept: (\d+) clients? closed at once: the most connections allowed, 2, are open)");
    const auto countedSoFar = [&] {
        std::lock_guard lock(mu);
        size_t sum = 0;
        for (const std::string& line : lines) {
            std::smatch m;
            if (std::regex_match(line, m, counted)) sum += std::stoul(m[1]);
        }
        return sum;
    };
    EXPECT_TRUE(eventually([&] { return countedSoFar() == refused; }, bound)) << countedSoFar();
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::lock_guard lock(mu);
    EXPECT_LE(lines.size(), static_cast<size_t>(seconds) + 1);
}

// An honest client sends one message slowly while an attacker keeps the budget
// full with messages of most of 1 MiB: the attacker's connections are the ones
// closed, and the honest message is answered.
struct SlowWriter {
    std::string what;
    size_t size;   // of the honest message
    size_t pieces; // sent one after another
    std::chrono::milliseconds between;
};

TEST(Bounds, PastTheBudgetThoseHoldingTheMostAreClosedNotASlowHonestWriter)
{
    const std::vector<SlowWriter> cases = {
        {"8 KiB in 30 pieces", 8 * 1024, 30, 20ms},
        {"64 KiB in 20 pieces", 64 * 1024, 20, 40ms},
    };
    const std::string most = frame(ninep::maxMessageSize, ninep::Twrite, 1, le32(1) + std::string(8, '\0') +
                                   le32(ninep::maxMessageSize - 23) + std::string(ninep::maxMessageSize - 24, 'x'));
    for (const SlowWriter& c : cases) {
        SCOPED_TRACE(c.what);
        ServerOptions options;
        options.incompleteBudget = 4 * ninep::maxMessageSize;
        TestServer server(options);
        // A Twrite to a fid never walked: answered "bad fid" once it is whole.
        const uint32_t dataSize = static_cast<uint32_t>(c.size - 23);
        const std::string honest = framed(ninep::Twrite, le32(7) + std::string(8, '\0') + le32(dataSize) + std::string(dataSize, 'h'));
        TestClient writer(server.path);
        const size_t piece = honest.size() / c.pieces + 1;
        ASSERT_TRUE(writer.sendRaw(honest.substr(0, piece)));
        ASSERT_TRUE(eventually([&] { return incompleteBytesHeld(server.server) > 0; }));

        std::atomic<bool> done{false};
        std::atomic<size_t> attackersClosed{0};
        std::thread attacker([&] {
            std::vector<std::unique_ptr<TestClient>> held;
            while (!done) {
                held.push_back(std::make_unique<TestClient>(server.path));
                held.back()->sendRaw(most);
                for (auto it = held.begin(); it != held.end();) {
                    if ((*it)->closedWithin(0ms)) {
                        ++attackersClosed;
                        it = held.erase(it);
                    } else {
                        ++it;
                    }
                }
                std::this_thread::sleep_for(5ms);
            }
        });
        for (size_t at = piece; at < honest.size(); at += piece) {
            std::this_thread::sleep_for(c.between);
            if (!writer.sendRaw(honest.substr(at, piece))) break;
        }
        EXPECT_TRUE(writer.readableWithin(bound));
        const std::optional<ninep::Message> reply = writer.receive();
        done = true;
        attacker.join();
        ASSERT_TRUE(reply) << "the honest writer was closed";
        EXPECT_EQ(reply->ename, fileserver::errBadFid);
        EXPECT_GT(attackersClosed.load(), 0u);
    }
}

// A flood past the maximum of connections: each client past it sees the end of
// the stream at once, a reader that was there gets every event in order
// throughout, and once the flood has gone a new client is served.
TEST(Bounds, AFloodPastTheConnectionMaximumIsClosedAtOnceAndAReaderMissesNothing)
{
    ServerOptions options;
    options.maxConnections = 40;
    TestServer server(options);
    TestClient reader(server.path);
    reader.attachAndWalk(1);

    constexpr int events = 400;
    std::atomic<bool> subscribed{false};
    // Both end of themselves, also when the reader's ASSERT returns early.
    JoinedThread publisher([&] {
        eventually([&] { return server.subscriptions() == 1; }, bound);
        subscribed = true;
        for (int i = 0; i < events; ++i) {
            server.publish("seq", std::to_string(i));
            std::this_thread::sleep_for(1ms);
        }
    });
    JoinedThread flood([&] {
        std::vector<std::unique_ptr<TestClient>> held;
        for (int round = 0; round < 3; ++round) {
            for (size_t i = 1; i < options.maxConnections; ++i) held.push_back(std::make_unique<TestClient>(server.path));
            for (int i = 0; i < 50; ++i) {
                TestClient past(server.path);
                EXPECT_TRUE(past.closedWithin(1s)) << "round " << round << " client " << i;
            }
            held.clear();
            eventually([&] { return server.connections() == 1; }, bound);
        }
    });
    std::string text;
    int next = 0;
    while (next < events) {
        if (!reader.send(tread(1, 8192))) break;
        if (!reader.readableWithin(bound)) break;
        auto reply = reader.receive();
        if (!reply) break;
        text += reply->data;
        for (size_t at; (at = text.find('\n')) != std::string::npos; text.erase(0, at + 1)) {
            ASSERT_EQ(text.substr(0, at), "seq " + std::to_string(next));
            ++next;
        }
    }
    publisher.join();
    flood.join();
    EXPECT_EQ(next, events);
    EXPECT_TRUE(subscribed);
    TestClient after(server.path);
    EXPECT_EQ(after.rpc(tversion()).version, "9P2000");
}

} // namespace
} // namespace tidelark::testing
