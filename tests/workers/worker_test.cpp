#include "workers/worker.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "joined.h"
#include "rwlockinspect.h"
#include "serverinspect.h"
#include "testserver.h"
#include "wire.h"
#include "workers/connection.h"

namespace tidelark::workers {
namespace {

using namespace std::chrono_literals;
using testing::le32;
using testing::TestClient;
using testing::TestServer;
using testing::tstat;

struct Workers : ::testing::Test {
    TestServer server;
};

TEST_F(Workers, RequestsBehindAWaitingReadWaitWithIt)
{
    TestClient c(server.path);
    c.attachAndWalk(1);
    ASSERT_TRUE(c.send(testing::tread(1, 100, 5)));
    ASSERT_TRUE(c.send(tstat(0, 6)));
    ASSERT_TRUE(c.send(testing::tclunk(1, 7)));
    ASSERT_TRUE(testing::eventually([&] { return server.subscriptions() == 1; }));
    EXPECT_FALSE(c.readableWithin(100ms));
    server.publish("now", "");
    const struct {
        uint16_t tag;
        uint8_t type;
    } expected[] = {{5, ninep::Rread}, {6, ninep::Rstat}, {7, ninep::Rclunk}};
    for (const auto& e : expected) {
        auto reply = c.receive();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->tag, e.tag);
        EXPECT_EQ(reply->type, e.type);
    }
    EXPECT_EQ(server.subscriptions(), 0u);
}

std::chrono::milliseconds processCpu()
{
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(t.tv_sec) +
                                                                 std::chrono::nanoseconds(t.tv_nsec));
}

// Requests that arrive once the connection must not be read (the fixed
// program's read waiting, or fullProtocol's bound of reads held) stay unread
// until the reads are answered, then are answered in order; meanwhile the
// readable socket does not keep its worker busy. The CPU bound only catches
// a worker turning on that socket, which would take the whole wait.
TEST(WorkerPool, ASocketThatMustNotBeReadIsNotSpunOn)
{
    struct Case {
        const char* name;
        bool full;
        size_t reads; // Treads held before the request that must wait
    } cases[] = {{"fixed program", false, 1}, {"fullProtocol at its bound", true, mostWaitingReads + 1}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TestServer server(k.full ? testing::fullProtocolOptions() : ServerOptions{});
        TestClient c(server.path);
        c.attachAndWalk(1);
        for (size_t i = 0; i < k.reads; ++i) ASSERT_TRUE(c.send(testing::tread(1, 100, static_cast<uint16_t>(10 + i))));
        ASSERT_TRUE(testing::eventually([&] { return server.subscriptions() == 1; }));
        std::this_thread::sleep_for(50ms); // every read it may hold is held
        ASSERT_TRUE(c.send(tstat(0, 6)));
        const auto before = processCpu();
        EXPECT_FALSE(c.readableWithin(300ms));
        EXPECT_LT(processCpu() - before, 150ms);
        // One event at a time, each answering the oldest read; the Rstat comes
        // once a read is answered and the connection may be read again.
        size_t answered = 0;
        bool stated = false;
        while (answered < k.reads) {
            server.publish("e", "");
            for (;;) {
                auto reply = c.receive();
                ASSERT_TRUE(reply.has_value());
                if (reply->type == ninep::Rstat) {
                    EXPECT_EQ(reply->tag, 6);
                    EXPECT_GT(answered, 0u);
                    stated = true;
                    continue;
                }
                ASSERT_EQ(reply->type, ninep::Rread);
                EXPECT_EQ(reply->tag, 10 + answered);
                ++answered;
                break;
            }
        }
        if (!stated) {
            auto stat = c.receive();
            ASSERT_TRUE(stat.has_value());
            EXPECT_EQ(stat->tag, 6);
            EXPECT_EQ(stat->type, ninep::Rstat);
        }
    }
}

// A client that sends and never reads fills its socket; its worker goes on
// serving everyone else, and the client later gets every reply, whole and in order.
TEST_F(Workers, AClientThatStopsReadingCostsNoOneElseAnything)
{
    // The stalled client's last message stays incomplete until it reads; on a
    // slow machine (the sanitizers, a loaded host) the others take longer
    // than the default timeout, which would close it.
    ServerOptions options;
    options.incompleteTimeout = 120s;
    TestServer patient(options);
    TestClient stalled(patient.path);
    constexpr int requests = 60'000; // far more replies than a socket holds
    std::string burst;
    for (int i = 0; i < requests; ++i) burst += ninep::encodeMessage(tstat(0, static_cast<uint16_t>(i)));
    std::atomic<bool> sent{false};
    // On a way out before every reply was read, the sender would wait for ever on the full socket.
    testing::JoinedThread sender([&] { sent = stalled.sendRaw(burst); },
                                 [&] { ::shutdown(stalled.fd.get(), SHUT_RDWR); });
    // Clients on every worker, the stalled one's included, are served meanwhile.
    for (unsigned i = 0; i < 2 * testing::testWorkerCount; ++i) {
        TestClient other(patient.path);
        other.attachAndWalk(1);
        ASSERT_TRUE(other.send(testing::tread(1, 100)));
        ASSERT_TRUE(testing::eventually([&] { return patient.subscriptions() == 1; }));
        patient.publish("other", "");
        ASSERT_TRUE(other.readableWithin(5s));
        EXPECT_EQ(other.receive()->data, "other\n");
        other.rpc(testing::tclunk(1));
    }
    for (int i = 0; i < requests; ++i) {
        auto reply = stalled.receive();
        ASSERT_TRUE(reply.has_value()) << i;
        ASSERT_EQ(reply->tag, static_cast<uint16_t>(i));
        ASSERT_EQ(reply->type, ninep::Rstat);
    }
    sender.join();
    EXPECT_TRUE(sent);
}

// A reader with 64 Treads in flight against a publisher flat out keeps its
// workers busy enough to poll rather than sleep, and the queue's lock
// contended: still each Rread carries one line, the reads are answered in the
// order they were sent, the lines come in the order published, and every event
// was taken or dropped, never lost.
TEST_F(Workers, AReaderAtFullSpeedGetsOneLineARreadInOrder)
{
    TestClient c(server.path);
    c.attachAndWalk(1);
    constexpr uint16_t inFlight = 64;
    std::string reads;
    for (uint16_t tag = 1; tag <= inFlight; ++tag) reads += ninep::encodeMessage(testing::tread(1, 8192, tag));
    ASSERT_TRUE(c.sendRaw(reads));
    ASSERT_TRUE(testing::eventually([&] { return server.subscriptions() == 1; }));
    std::atomic<bool> publishing{true};
    std::atomic<uint64_t> published{0};
    {
        testing::JoinedThread publisher(
            [&] {
                for (uint64_t seq = 1; publishing; ++seq) {
                    server.publish("t", std::to_string(seq));
                    published = seq;
                }
            },
            [&] { publishing = false; });
        uint16_t expectedTag = 1;
        uint64_t last = 0;
        for (int line = 0; line < 20'000; ++line) {
            const auto reply = c.receive();
            ASSERT_TRUE(reply.has_value());
            ASSERT_EQ(reply->type, ninep::Rread);
            ASSERT_EQ(reply->tag, expectedTag);
            expectedTag = static_cast<uint16_t>(expectedTag % inFlight + 1);
            ASSERT_TRUE(reply->data.starts_with("t ") && reply->data.ends_with("\n")) << reply->data;
            ASSERT_EQ(reply->data.find('\n'), reply->data.size() - 1) << reply->data;
            const uint64_t seq = std::stoull(reply->data.substr(2));
            ASSERT_GT(seq, last);
            last = seq;
            ASSERT_TRUE(c.send(testing::tread(1, 8192, reply->tag)));
        }
    }
    // The publisher stopped: what is queued still comes, until every read waits.
    uint64_t taken = 20'000;
    while (c.readableWithin(500ms)) {
        const auto reply = c.receive();
        ASSERT_TRUE(reply.has_value());
        ASSERT_EQ(reply->type, ninep::Rread);
        ++taken;
        ASSERT_TRUE(c.send(testing::tread(1, 8192, reply->tag)));
    }
    const ServerStats stats = server.server.stats();
    EXPECT_EQ(stats.eventsPublished, published.load());
    EXPECT_EQ(stats.linesDelivered, taken);
    EXPECT_EQ(stats.eventsDropped + stats.linesDelivered, stats.eventsPublished);

    // A reader beside it that asked once: one event for its read, then its
    // queue holds 64 and drops the rest, however fast the publisher.
    TestClient stalled(server.path);
    stalled.attachAndWalk(1);
    ASSERT_TRUE(stalled.send(testing::tread(1, 8192, 1)));
    ASSERT_TRUE(testing::eventually(
        [&] { return server.subscriptions() == 2 && testing::waitingReadCount(server.server) == 2; }));
    for (int i = 0; i < 1000; ++i) server.publish("t", "late");
    std::string more;
    for (uint16_t tag = 2; tag <= 200; ++tag) more += ninep::encodeMessage(testing::tread(1, 8192, tag));
    ASSERT_TRUE(stalled.sendRaw(more));
    uint64_t late = 0;
    while (stalled.readableWithin(500ms)) {
        const auto reply = stalled.receive();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->data, "t late\n");
        ++late;
    }
    EXPECT_EQ(late, 1 + bus::eventQueueCapacity);
}

TEST_F(Workers, AReadingConnectionHoldsOneDescriptor)
{
    constexpr size_t clients = 20;
    const size_t before = testing::openDescriptorCount();
    std::vector<std::unique_ptr<TestClient>> readers;
    for (size_t i = 0; i < clients; ++i) {
        readers.push_back(std::make_unique<TestClient>(server.path));
        readers.back()->attachAndWalk(1);
        ASSERT_TRUE(readers.back()->send(testing::tread(1, 100)));
    }
    ASSERT_TRUE(testing::eventually([&] { return server.subscriptions() == clients; }));
    // Each client's own end, and the server's one socket for it.
    EXPECT_EQ(testing::openDescriptorCount(), before + 2 * clients);
    server.publish("all", "");
    for (auto& r : readers) EXPECT_EQ(r->receive()->data, "all\n");
}

// Bad input leaves a diagnostic line; a standard error that nobody reads must
// not stop the worker that writes it, and with it every other client there.
TEST(WorkerPool, AFullStandardErrorStopsNoWorker)
{
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    Fd readEnd(fds[0]);
    Fd writeEnd(fds[1]);
    ::fcntl(writeEnd.get(), F_SETFL, O_NONBLOCK);
    const std::string chunk(4096, 'x');
    while (::write(writeEnd.get(), chunk.data(), chunk.size()) > 0) {
    }
    ::fcntl(writeEnd.get(), F_SETFL, 0); // a write to it would now wait for ever
    Fd savedErr(::dup(STDERR_FILENO));
    ::dup2(writeEnd.get(), STDERR_FILENO);
    {
        TestServer server;
        for (unsigned i = 0; i < 4 * testing::testWorkerCount; ++i) {
            TestClient bad(server.path);
            ASSERT_TRUE(bad.sendRaw(std::string("\xff\xff\xff\x7f", 4))); // far above the size limit
            EXPECT_TRUE(bad.closedWithin(5s));
        }
        for (unsigned i = 0; i < 2 * testing::testWorkerCount; ++i) {
            TestClient good(server.path);
            ASSERT_TRUE(good.send(tstat(0, 1)));
            ASSERT_TRUE(good.readableWithin(5s));
            EXPECT_EQ(good.receive()->type, ninep::Rstat);
        }
    }
    ::dup2(savedErr.get(), STDERR_FILENO);
}

TEST(WorkerPool, StoppingEndsEveryConnectionAndClunksItsFids)
{
    auto server = std::make_unique<TestServer>();
    TestClient waiting(server->path);
    waiting.attachAndWalk(1);
    ASSERT_TRUE(waiting.send(testing::tread(1, 100)));
    TestClient idle(server->path);
    idle.rpc(testing::tversion());
    ASSERT_TRUE(testing::eventually([&] { return server->subscriptions() == 1; }));
    workers::Pool& pool = testing::workersOf(server->server);
    stopWorkers(pool);
    EXPECT_EQ(server->subscriptions(), 0u);
    EXPECT_EQ(pool.connections.load(), 0u);
    EXPECT_TRUE(waiting.closedWithin(5s));
    EXPECT_TRUE(idle.closedWithin(5s));
    server.reset();
}

// A subscribe waits its turn of the bus's lock behind every other worker's; a
// reader whose event is waiting is answered at once all the same, before the
// first reads of a crowd that became readable with it on its worker.
TEST(WorkerPool, AReaderIsAnsweredBeforeACrowdsSubscribesOnItsWorker)
{
    ServerOptions options;
    options.workers = 1;
    TestServer server(options);
    TestClient reader(server.path);
    reader.attachAndWalk(1);
    reader.rpc(testing::twrite(1, "mine"));
    ASSERT_TRUE(reader.send(testing::tread(1, 100)));
    ASSERT_TRUE(testing::eventually([&] { return server.subscriptions() == 1; }));
    server.publish("mine", "1");
    server.publish("mine", "2");
    ASSERT_EQ(reader.receive()->data, "mine 1\n"); // the second waits in its queue
    constexpr size_t crowd = 8;
    std::vector<std::unique_ptr<TestClient>> subscribers;
    for (size_t i = 0; i < crowd; ++i) {
        subscribers.push_back(std::make_unique<TestClient>(server.path));
        subscribers.back()->attachAndWalk(1);
    }
    TestClient first(server.path);
    first.attachAndWalk(1);

    PhaseFairMutex& busLock = testing::busLockOf(server.server);
    std::unique_lock held(busLock);
    const uint32_t came = testing::writersCome(busLock);
    ASSERT_TRUE(first.send(testing::tread(1, 100)));
    // The worker waits for the lock with first's subscribe; meanwhile the crowd and the reader ask.
    ASSERT_TRUE(testing::eventually([&] { return testing::writersCome(busLock) == came + 1; }));
    for (auto& s : subscribers) ASSERT_TRUE(s->send(testing::tread(1, 100)));
    ASSERT_TRUE(reader.send(testing::tread(1, 100, 2)));
    // The lock's next turn after the worker's is this thread's, held until the reader is answered.
    std::atomic<bool> letGo{false};
    testing::JoinedThread next(
        [&] {
            std::unique_lock again(busLock);
            while (!letGo) std::this_thread::sleep_for(1ms);
        },
        [&] {
            letGo = true;
            if (held.owns_lock()) held.unlock();
        });
    ASSERT_TRUE(testing::eventually([&] { return testing::writersCome(busLock) == came + 2; }));
    held.unlock();
    EXPECT_TRUE(reader.readableWithin(5s));
    letGo = true;
    next.join();
    auto reply = reader.receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->tag, 2);
    EXPECT_EQ(reply->data, "mine 2\n");
    EXPECT_TRUE(testing::eventually([&] { return server.subscriptions() == crowd + 2; }));
}

// A flag a hook on the worker waits for, which the test sets on every way out.
struct Gate {
    std::atomic<bool> open{false};
    void wait() const
    {
        const auto giveUp = std::chrono::steady_clock::now() + 20s;
        while (!open && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(100us);
    }
};

// A write into "publish" of many lines goes out in steps: between them its
// worker serves its other connections, and the writer's Rwrite comes once
// every line is done. The write's first line waits until the other client has
// asked, and its last until the other was answered, or 10 s have passed.
TEST(WorkerPool, AWriteIntoPublishLetsItsWorkerServeTheOthers)
{
    constexpr int lineCount = 60000;
    const struct {
        const char* what;
        std::string line; // of each of the lines between the first and the last
        size_t kept;      // retained topics after it
        bool fullProtocol;
    } cases[] = {{"publish lines", "x.%d v\n", lineCount, false},
                 {"forget lines", " forget x.%d\n", 0, false},
                 {"publish lines, all of 9P2000", "x.%d v\n", lineCount, true},
                 {"forget lines, all of 9P2000", " forget x.%d\n", 0, true}};
    for (const auto& cse : cases) {
        SCOPED_TRACE(cse.what);
        std::atomic<bool> atFirst{false};
        Gate asked;
        Gate answered;
        Server* self = nullptr;
        ServerOptions options;
        options.workers = 1;
        options.fullProtocol = cse.fullProtocol;
        options.publishFile = true;
        options.retain = {"x.*"};
        options.maxRetainedTopics = lineCount;
        options.onPublish = [&](std::string_view topic, std::string_view payload) {
            if (topic == "first") {
                atFirst = true;
                asked.wait();
            } else if (topic == "last") {
                answered.wait();
            } else {
                self->publish(topic, payload);
            }
        };
        TestServer server(options);
        self = &server.server;
        const struct Opener {
            Gate& a;
            Gate& b;
            ~Opener() { a.open = b.open = true; } // before the server stops
        } opener{asked, answered};
        std::string data = "first\n";
        for (int i = 0; i < lineCount; ++i) {
            server.publish("x." + std::to_string(i), "kept");
            char line[32];
            std::snprintf(line, sizeof line, cse.line.c_str(), i);
            data += line;
        }
        data += "last\n";
        TestClient writer(server.path);
        writer.rpc(testing::tversion(ninep::noTag, ninep::maxMessageSize));
        writer.rpc(testing::tattach(0));
        writer.rpc(testing::twalk(0, 1, {"publish"}));
        TestClient other(server.path);
        ASSERT_EQ(other.rpc(testing::tversion()).type, ninep::Rversion);
        ASSERT_EQ(other.rpc(testing::tattach(0)).type, ninep::Rattach);

        ASSERT_TRUE(writer.send(testing::twrite(1, data, 7)));
        ASSERT_TRUE(testing::eventually([&] { return atFirst.load(); }));
        ASSERT_TRUE(other.send(tstat(0, 8)));
        asked.open = true;
        EXPECT_TRUE(other.readableWithin(10s)) << "answered only after the write";
        EXPECT_FALSE(writer.readableWithin(0ms)) << "the write answered before its last line";
        answered.open = true;
        const std::optional<ninep::Message> wrote = writer.receive();
        ASSERT_TRUE(wrote.has_value());
        EXPECT_EQ(wrote->tag, 7);
        EXPECT_EQ(wrote->type, ninep::Rwrite);
        EXPECT_EQ(wrote->count, data.size());
        EXPECT_EQ(other.receive()->type, ninep::Rstat);
        EXPECT_EQ(server.server.stats().retainedTopics, cse.kept);
    }
}

// A write still being published holds its message as it did arriving: with
// the budget of incomplete bytes at 2.5 MiB, of four writes of 1 MiB under
// way at once two are ended, without an answer, and the other two published whole.
TEST(WorkerPool, WritesBeingPublishedCountAgainstTheBudget)
{
    ServerOptions options;
    options.workers = 1;
    options.publishFile = true;
    options.incompleteBudget = size_t{5} << 19;
    std::atomic<size_t> lines{0};
    options.onPublish = [&](std::string_view, std::string_view) {
        ++lines;
        std::this_thread::sleep_for(2ms); // each line a step of its own
    };
    TestServer server(options);
    constexpr size_t lineCount = 200;
    std::string data;
    for (size_t i = 0; i < lineCount; ++i) data += "w.x " + std::string(5000, 'p') + "\n";
    std::vector<std::unique_ptr<TestClient>> writers;
    for (int i = 0; i < 4; ++i) {
        writers.push_back(std::make_unique<TestClient>(server.path));
        TestClient& w = *writers.back();
        w.rpc(testing::tversion(ninep::noTag, ninep::maxMessageSize));
        w.rpc(testing::tattach(0));
        w.rpc(testing::twalk(0, 1, {"publish"}));
    }
    for (auto& w : writers) ASSERT_TRUE(w->send(testing::twrite(1, data)));
    size_t ended = 0;
    for (auto& w : writers) {
        const std::optional<ninep::Message> reply = w->receive();
        if (!reply) {
            ++ended;
            continue;
        }
        EXPECT_EQ(reply->type, ninep::Rwrite);
    }
    EXPECT_EQ(ended, 2u);
    // Those ended had published the lines before.
    EXPECT_GE(lines.load(), 2 * lineCount);
    EXPECT_LT(lines.load(), 4 * lineCount);
}

TEST_F(Workers, SilentClientDoesNotDelayOthers)
{
    TestClient silent(server.path);
    TestClient halfMessage(server.path);
    halfMessage.sendRaw(le32(100));
    TestClient waitingReader(server.path);
    waitingReader.attachAndWalk(1);
    waitingReader.send(testing::tread(1, 100));
    for (int i = 0; i < 3; ++i) {
        TestClient other(server.path);
        EXPECT_EQ(other.rpc(testing::tversion()).version, "9P2000");
    }
}

TEST_F(Workers, EndingAConnectionEndsItsSubscriptions)
{
    {
        TestClient c(server.path);
        c.attachAndWalk(1);
        c.rpc(testing::twalk(0, 2, {"event"}));
        c.send(testing::tread(2, 100));
        ASSERT_TRUE(testing::eventually([&] { return server.subscriptions() == 1; }));
        server.publish("first", "");
        EXPECT_EQ(c.receive()->data, "first\n");
        ASSERT_EQ(server.subscriptions(), 1u);
    }
    EXPECT_TRUE(testing::eventually([&] { return server.subscriptions() == 0; }));
    EXPECT_TRUE(testing::eventually([&] { return server.connections() == 0; }));
}

TEST_F(Workers, ClientKilledDuringWaitingReadLeavesNothingBehind)
{
    const size_t baseline = testing::openDescriptorCount();
    {
        TestClient c(server.path);
        c.attachAndWalk(1);
        c.rpc(testing::twrite(1, "matches.nothing"));
        c.send(testing::tread(1, 100));
        ASSERT_TRUE(testing::eventually([&] { return server.subscriptions() == 1; }));
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(testing::eventually([&] { return server.subscriptions() == 0; }));
    EXPECT_TRUE(testing::eventually([&] { return server.connections() == 0; }));
    EXPECT_TRUE(testing::eventually([&] { return testing::openDescriptorCount() == baseline; }));
}

TEST_F(Workers, HalfClosedClientStillGetsItsWaitingRead)
{
    TestClient c(server.path);
    c.attachAndWalk(1);
    c.send(testing::tread(1, 100));
    ::shutdown(c.fd.get(), SHUT_WR);
    ASSERT_TRUE(testing::eventually([&] { return server.subscriptions() == 1; }));
    server.publish("late", "");
    auto reply = c.receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->data, "late\n");
}

} // namespace
} // namespace tidelark::workers
