#include "workers/connection.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bus/bus.h"
#include "businspect.h"
#include "fileserver/dispatch.h"
#include "ninep/io.h"
#include "testserver.h"

namespace tidelark::workers {
namespace {

void noWake(void*, const uint64_t*, size_t) {}

// One connection driven by hand, as its worker would, with the client's end
// of a socket pair: many Treads in flight on one fid of the event file.
struct Pipelined : ::testing::Test {
    bus::Bus bus;
    Connection conn;
    Fd client;
    std::vector<uint8_t> scratch = std::vector<uint8_t>(1 << 16);
    std::string unread; // the start of a reply not yet whole

    void SetUp() override
    {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        conn.socket = Fd(fds[0]);
        client = Fd(fds[1]);
        conn.files.bus = &bus;
        conn.files.waiter = bus::Waiter{noWake, nullptr, 1};
        fileserver::dispatch(conn.files, testing::twalk(1, 2, {"event"}));
    }
    void TearDown() override { endConnection(conn); }

    // The Treads, all in one write, and the connection's step on them; a
    // first read, put off, is answered on its turn, as its worker would.
    Want sendReads(uint16_t firstTag, int count, uint32_t size = 8192)
    {
        std::string bytes;
        for (int i = 0; i < count; ++i) bytes += ninep::encodeMessage(testing::tread(2, size, static_cast<uint16_t>(firstTag + i)));
        EXPECT_EQ(::send(client.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        Want want = onReadable(conn, scratch);
        while (want == Want::more) want = onTurn(conn);
        return want;
    }

    // Every reply the client can read now, and how many receive calls took them.
    std::vector<ninep::Message> replies(int* receives = nullptr)
    {
        std::string& bytes = unread;
        char buf[1 << 16];
        for (ssize_t n; (n = ::recv(client.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0;) {
            bytes.append(buf, static_cast<size_t>(n));
            if (receives) ++*receives;
        }
        std::vector<ninep::Message> out;
        size_t at = 0;
        while (at < bytes.size()) {
            size_t used = 0;
            auto r = ninep::takeMessage(std::span(reinterpret_cast<const uint8_t*>(bytes.data()) + at, bytes.size() - at), used);
            if (r.status == ninep::ReadStatus::incomplete) break;
            EXPECT_TRUE(r.ok());
            if (!r.ok()) break;
            out.push_back(r.message);
            at += used;
        }
        bytes.erase(0, at);
        return out;
    }

    bus::EventQueue& queue() { return *fileserver::getFid(conn.files, 2)->events; }
};

TEST_F(Pipelined, ReadsInFlightGetOneLineEachInOrderInOneSend)
{
    ASSERT_EQ(sendReads(100, 1), Want::wake); // subscribes, and waits
    for (int i = 0; i < 20; ++i) bus::publish(bus, "t", std::to_string(i));
    EXPECT_EQ(sendReads(101, 19), Want::wake);
    // The first event was handed to the waiting read; the woken step answers it and the 19 behind it.
    EXPECT_EQ(onWoken(conn), Want::read);
    int receives = 0;
    const auto got = replies(&receives);
    ASSERT_EQ(got.size(), 20u);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(got[i].type, ninep::Rread);
        EXPECT_EQ(got[i].tag, 100 + i);
        EXPECT_EQ(got[i].data, "t " + std::to_string(i) + "\n");
    }
    EXPECT_EQ(receives, 1); // gathered: one send
    EXPECT_EQ(bus.counters.delivered.total(), 20u);
}

TEST_F(Pipelined, ManyReadsWaitingStillHoldAtMostTheQueuesEvents)
{
    ASSERT_EQ(sendReads(0, 200), Want::wake);
    // Without a wake-up reaching the worker, events pile up: one handed, the queue full, the rest dropped.
    for (int i = 0; i < 300; ++i) bus::publish(bus, "t", std::to_string(i));
    EXPECT_EQ(bus.counters.dropped.total(), 300u - 1 - bus::eventQueueCapacity);
    EXPECT_EQ(bus::queuedCount(queue()), 1 + bus::eventQueueCapacity);
    EXPECT_EQ(onWoken(conn), Want::wake);
    const auto got = replies();
    ASSERT_EQ(got.size(), 1 + bus::eventQueueCapacity);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].data, "t " + std::to_string(i) + "\n");
    // The reads left wait on, and the next event goes to the first of them.
    bus::publish(bus, "t", "late");
    EXPECT_EQ(onWoken(conn), Want::wake);
    const auto late = replies();
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0].tag, 1 + bus::eventQueueCapacity);
    EXPECT_EQ(late[0].data, "t late\n");
}

TEST_F(Pipelined, ShortReadsInFlightSplitLinesInOrder)
{
    ASSERT_EQ(sendReads(0, 1, 4), Want::wake);
    bus::publish(bus, "topic", "payload");
    bus::publish(bus, "x", "");
    EXPECT_EQ(sendReads(1, 5, 4), Want::wake);
    EXPECT_EQ(onWoken(conn), Want::wake);
    std::string text;
    const auto got = replies();
    for (const auto& r : got) text += r.data + "|";
    EXPECT_EQ(text, "topi|c pa|yloa|d\n|x\n|");
    EXPECT_EQ(got.size(), 5u);
    EXPECT_EQ(got.back().tag, 4);
}

TEST_F(Pipelined, RequestsBehindPipelinedReadsWaitForThem)
{
    ASSERT_EQ(sendReads(0, 3), Want::wake);
    std::string rest = ninep::encodeMessage(testing::tread(2, 8192, 3));
    rest += ninep::encodeMessage(testing::tstat(0, 4));
    ASSERT_EQ(::send(client.get(), rest.data(), rest.size(), 0), static_cast<ssize_t>(rest.size()));
    EXPECT_EQ(onReadable(conn, scratch), Want::wake);
    EXPECT_TRUE(replies().empty());
    for (int i = 0; i < 4; ++i) bus::publish(bus, "t", std::to_string(i));
    EXPECT_EQ(onWoken(conn), Want::read);
    const auto got = replies();
    ASSERT_EQ(got.size(), 5u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i].tag, i);
    EXPECT_EQ(got[4].type, ninep::Rstat);
}

// A client that sends reads and never takes the replies: what the server holds
// for it stays near the bound of gathered replies, however many events wait.
TEST_F(Pipelined, AClientThatDoesNotReadHoldsBoundedReplies)
{
    int small = 4096;
    ASSERT_EQ(::setsockopt(conn.socket.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_EQ(sendReads(0, 1, 65536), Want::wake);
    const std::string big(8000, 'p');
    for (size_t i = 0; i < bus::eventQueueCapacity + 1; ++i) bus::publish(bus, "t", big);
    ASSERT_EQ(sendReads(1, 200, 65536), Want::wake);
    EXPECT_EQ(onWoken(conn), Want::write);
    EXPECT_LE(conn.out.size(), gatherBound + 8100);
    // What the socket did not take counts against the reader, as what its queue holds does.
    const size_t queued = bus::queuedCount(queue()) * bus::heldCost(bus::Event{"t", big});
    EXPECT_EQ(queue().unsent, conn.out.size());
    EXPECT_EQ(bus.counters.queuedBytes.load(), queued + conn.out.size());
    // Reading it all, the client gets every line once, in order.
    size_t lines = 0;
    for (int round = 0; round < 1000 && lines < bus::eventQueueCapacity + 1; ++round) {
        lines += replies().size();
        if (conn.out.empty() && !conn.reads.empty() && conn.reads.front().waits) break;
        onWritable(conn);
    }
    lines += replies().size();
    EXPECT_EQ(lines, bus::eventQueueCapacity + 1);
    EXPECT_EQ(queue().unsent, 0u);
    EXPECT_EQ(bus.counters.queuedBytes.load(), 0u);
}

// A line longer than the reads' count goes out by offset from the one event
// every reader shares: no reader holds a copy of it.
TEST_F(Pipelined, ALongLineIsServedFromTheSharedEvent)
{
    fileserver::dispatch(conn.files, testing::twalk(1, 3, {"event"}));
    fileserver::dispatch(conn.files, testing::tread(3, 0, 90)); // subscribes the second fid
    ASSERT_EQ(sendReads(0, 1, 1000), Want::wake);
    const std::string big(100000, 'p');
    bus::publish(bus, "t", big);
    EXPECT_EQ(onWoken(conn), Want::read);
    fileserver::dispatch(conn.files, testing::tread(3, 1000, 91));
    const fileserver::fidState& first = *fileserver::getFid(conn.files, 2);
    const fileserver::fidState& second = *fileserver::getFid(conn.files, 3);
    ASSERT_NE(first.line, nullptr);
    EXPECT_EQ(first.line, second.line);
    EXPECT_EQ(first.lineSent, 1000u);
    EXPECT_EQ(sendReads(1, 101, 1000), Want::wake);
    std::string text;
    for (const auto& r : replies()) text += r.data;
    EXPECT_EQ(text, "t " + big + "\n");
    EXPECT_EQ(first.line, nullptr);
}

// A request that adds or ends a subscription waits for its worker's turn, and
// those behind it wait with it: one such change a turn, every reply in order.
TEST_F(Pipelined, ChangesToTheSubscriptionsWaitTheirTurnsInOrder)
{
    fileserver::dispatch(conn.files, testing::twalk(1, 3, {"event"}));
    fileserver::dispatch(conn.files, testing::twalk(1, 4, {"event"}));
    fileserver::dispatch(conn.files, testing::tread(2, 100)); // subscribed, its read waiting
    ninep::Message stat;
    stat.type = ninep::Tstat;
    std::string bytes;
    const ninep::Message requests[] = {
        stat, testing::tclunk(2), stat, testing::tread(3, 100), stat, testing::twalk(1, 4, {"event"}), stat,
        testing::tread(4, 100),
    };
    for (size_t i = 0; i < std::size(requests); ++i) {
        ninep::Message m = requests[i];
        m.tag = static_cast<uint16_t>(10 + i);
        bytes += ninep::encodeMessage(m);
    }
    ASSERT_EQ(::send(client.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    enum class Step { read, turn, woken };
    const struct {
        Step step;
        Want want;
        std::vector<uint16_t> tags;
        size_t subscriptions;
    } steps[] = {
        {Step::read, Want::more, {10}, 1},       // the clunk of a subscribed fid waits for a turn
        {Step::turn, Want::more, {11, 12}, 0},   // then the first read of fid 3 waits for the next
        {Step::turn, Want::wake, {}, 1},         // which subscribes it; its read waits for an event
        {Step::woken, Want::more, {13, 14, 15, 16}, 1}, // a walk onto fid 4, not subscribed, changes nothing
        {Step::turn, Want::wake, {}, 2},
    };
    for (const auto& s : steps) {
        Want want = Want::end;
        switch (s.step) {
        case Step::read: want = onReadable(conn, scratch); break;
        case Step::turn: want = onTurn(conn); break;
        case Step::woken:
            bus::publish(bus, "t", "");
            want = onWoken(conn);
            break;
        }
        EXPECT_EQ(want, s.want);
        std::vector<uint16_t> tags;
        for (const auto& reply : replies()) tags.push_back(reply.tag);
        EXPECT_EQ(tags, s.tags);
        EXPECT_EQ(bus::subscriptionCount(bus), s.subscriptions);
    }
}

TEST_F(Pipelined, RepliesGatheredBeforeARefusedMessageStillGoOut)
{
    const ninep::Message stat = testing::tstat(0, 9);
    std::string bytes = ninep::encodeMessage(stat) + ninep::encodeMessage(stat);
    bytes += std::string("\xFF\xFF\xFF\x7F", 4) + "rest"; // a size past the limit: the connection ends
    ASSERT_EQ(::send(client.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(onReadable(conn, scratch), Want::end);
    const auto got = replies();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].type, ninep::Rstat);
    EXPECT_EQ(got[1].tag, 9);
}

TEST_F(Pipelined, ReadsInFlightOnThePublishFileAreRefusedEachInTurn)
{
    static fileserver::Hooks hooks; // outlives the connection, which TearDown ends
    hooks.publishFile = true;
    conn.files.hooks = &hooks;
    fileserver::dispatch(conn.files, testing::twalk(1, 3, {"publish"}));
    std::string bytes;
    for (uint16_t tag = 0; tag < 3; ++tag) bytes += ninep::encodeMessage(testing::tread(3, 8192, tag));
    ASSERT_EQ(::send(client.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(onReadable(conn, scratch), Want::read);
    const auto got = replies();
    ASSERT_EQ(got.size(), 3u);
    for (uint16_t tag = 0; tag < 3; ++tag) {
        EXPECT_EQ(got[tag].type, ninep::Rerror);
        EXPECT_EQ(got[tag].tag, tag);
        EXPECT_EQ(got[tag].ename, "write-only file");
    }
    EXPECT_EQ(bus::subscriptionCount(bus), 0u);
}

} // namespace
} // namespace tidelark::workers
