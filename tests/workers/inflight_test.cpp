// Many requests in flight on one connection of a server that speaks all of
// 9P2000: a read that waits holds up only later reads of its own fid, a flush
// cancels it, a clunk ends it.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fileserver/errors.h"
#include "muxclient.h"
#include "testserver.h"

namespace tidelark::workers {
namespace {

using namespace std::chrono_literals;
using testing::MuxClient;
using testing::TestServer;
using testing::tflush;
using testing::tread;

// Long enough for a reply that was coming to come; a wait that can only let a
// fault pass, never fail a run.
constexpr auto settle = 50ms;

struct InFlight : ::testing::Test {
    TestServer server{testing::fullProtocolOptions()};
    MuxClient m{server.path};
    InFlight() { m.attach(); }

    // The read of fid 1 (filter "a") under tag 100, waiting on its queue.
    void waitingRead()
    {
        m.openEvent(1, "a");
        m.openEvent(2, "b");
        m.start(tread(1, 100, 100));
        ASSERT_TRUE(testing::eventually([&] { return server.subscriptions() == 1; }));
        m.collect(settle);
        ASSERT_FALSE(m.answered(100));
    }
};

// Every other request is answered while the read waits, and the read still
// gets its event after them, unless the request ended it.
TEST(InFlightBehindARead, EveryOtherRequestIsAnswered)
{
    enum class Then { getsItsEvent, endsFirst, neverAnswered };
    const struct {
        const char* what;
        ninep::Message request; // under tag 200
        uint8_t type;
        Then read;
        const char* ename = nullptr; // of an Rerror
        std::function<void(TestServer&)> meanwhile = nullptr; // before its reply is looked for
    } cases[] = {
        {"a walk", testing::twalk(0, 3, {"event"}, 200), ninep::Rwalk, Then::getsItsEvent},
        {"a stat of the fid", testing::tstat(1, 200), ninep::Rstat, Then::getsItsEvent},
        {"the root's listing", tread(0, 8192, 200), ninep::Rread, Then::getsItsEvent},
        {"a read of another fid", tread(2, 100, 200), ninep::Rread, Then::getsItsEvent, nullptr,
         [](TestServer& s) {
             ASSERT_TRUE(testing::eventually([&] { return s.subscriptions() == 2; }));
             s.publish("b", "");
         }},
        {"a write of another fid", testing::twrite(2, "c", 200), ninep::Rwrite, Then::getsItsEvent},
        {"a clunk of another fid", testing::tclunk(2, 200), ninep::Rclunk, Then::getsItsEvent},
        {"a clunk of the fid", testing::tclunk(1, 200), ninep::Rclunk, Then::endsFirst},
        // A fid in use is never made afresh: its filter, subscription and reads go on.
        {"a walk onto the fid", testing::twalk(0, 1, {"event"}, 200), ninep::Rerror, Then::getsItsEvent,
         fileserver::errFidInUse},
        {"a clone onto the fid", testing::twalk(0, 1, {}, 200), ninep::Rerror, Then::getsItsEvent,
         fileserver::errFidInUse},
        {"a failing walk onto the fid", testing::twalk(0, 1, {"nothing"}, 200), ninep::Rerror, Then::getsItsEvent,
         fileserver::errFidInUse},
        {"an attach onto the fid", testing::tattach(1, 200), ninep::Rerror, Then::getsItsEvent,
         fileserver::errFidInUse},
        {"an attach onto the root's fid", testing::tattach(0, 200), ninep::Rerror, Then::getsItsEvent,
         fileserver::errFidInUse},
        {"a clone of the fid in place", testing::twalk(1, 1, {}, 200), ninep::Rwalk, Then::getsItsEvent},
        {"a walk of the fid in place", testing::twalk(1, 1, {"event"}, 200), ninep::Rerror, Then::getsItsEvent,
         fileserver::errNotADirectory},
        {"a Tversion refused", testing::tversion(200, 40), ninep::Rerror, Then::getsItsEvent,
         fileserver::errMsizeTooSmall},
        {"a flush of the read", tflush(100, 200), ninep::Rflush, Then::neverAnswered},
        {"a Tversion", testing::tversion(200), ninep::Rversion, Then::neverAnswered},
    };
    for (const auto& cse : cases) {
        SCOPED_TRACE(cse.what);
        TestServer server(testing::fullProtocolOptions());
        MuxClient m(server.path);
        m.attach();
        m.openEvent(1, "a");
        m.openEvent(2, "b");
        m.start(tread(1, 100, 100));
        ASSERT_TRUE(testing::eventually([&] { return server.subscriptions() == 1; }));
        m.order.clear();
        m.start(cse.request);
        if (cse.meanwhile) cse.meanwhile(server);
        const auto reply = m.reply(200);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->type, cse.type) << reply->ename;
        if (cse.ename) {
            EXPECT_EQ(reply->ename, cse.ename);
        }
        switch (cse.read) {
        case Then::getsItsEvent: {
            EXPECT_FALSE(m.answered(100));
            server.publish("a", "1");
            const auto read = m.reply(100);
            ASSERT_TRUE(read.has_value());
            EXPECT_EQ(read->data, "a 1\n");
            break;
        }
        case Then::endsFirst: {
            const auto read = m.reply(100);
            ASSERT_TRUE(read.has_value());
            EXPECT_EQ(read->type, ninep::Rread);
            EXPECT_EQ(read->data, "");
            ASSERT_EQ(m.order.size(), 2u);
            EXPECT_EQ(m.order[0], 100); // before the reply that ended it
            break;
        }
        case Then::neverAnswered:
            server.publish("a", "1");
            m.collect(settle);
            EXPECT_FALSE(m.answered(100));
            break;
        }
    }
}

// Reads of one fid keep their order, one line each; the second waits for the
// second event, and holds up nothing else.
TEST_F(InFlight, ReadsOfOneFidKeepTheirOrder)
{
    waitingRead();
    m.start(tread(1, 100, 101));
    EXPECT_EQ(m.rpc(testing::tstat(1, 200)).type, ninep::Rstat);
    server.publish("a", "first");
    EXPECT_EQ(m.reply(100).value().data, "a first\n");
    m.collect(settle);
    EXPECT_FALSE(m.answered(101));
    server.publish("a", "second");
    EXPECT_EQ(m.reply(101).value().data, "a second\n");
}

// Fifteen reads waiting on one connection, each on a fid of its own: other
// requests are answered, and an event wakes only the read it is for.
TEST_F(InFlight, FifteenWaitingReadsHoldUpNothing)
{
    constexpr uint32_t readers = 15;
    for (uint32_t fid = 1; fid <= readers; ++fid) {
        m.openEvent(fid, "t" + std::to_string(fid));
        m.start(tread(fid, 100, static_cast<uint16_t>(100 + fid)));
    }
    ASSERT_TRUE(testing::eventually([&] { return server.subscriptions() == readers; }));
    EXPECT_EQ(m.rpc(testing::twalk(0, 20, {"event"}, 200)).type, ninep::Rwalk);
    EXPECT_EQ(m.rpc(testing::tstat(20, 201)).type, ninep::Rstat);
    EXPECT_EQ(m.rpc(testing::tclunk(20, 202)).type, ninep::Rclunk);
    server.publish("t7", "");
    EXPECT_EQ(m.reply(107).value().data, "t7\n");
    m.collect(settle);
    EXPECT_TRUE(m.arrived.empty());
    for (uint32_t fid = readers; fid >= 1; --fid) server.publish("t" + std::to_string(fid), "x");
    for (uint32_t fid = 1; fid <= readers; ++fid) {
        if (fid == 7) continue;
        const auto read = m.reply(static_cast<uint16_t>(100 + fid));
        ASSERT_TRUE(read.has_value()) << fid;
        EXPECT_EQ(read->data, "t" + std::to_string(fid) + " x\n");
    }
}

// A flush before the event, racing it, or after it: Rflush always, at once;
// the read is answered before its Rflush or never, and its event is lost to
// no one: a read under the tag used again gets it.
TEST_F(InFlight, AFlushedReadIsNeverAnsweredAfterItsRflush)
{
    enum class When { before, racing, after };
    m.openEvent(1, "a.>");
    for (const When when : {When::before, When::racing, When::after}) {
        const int rounds = when == When::racing ? 200 : 3;
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE(std::to_string(static_cast<int>(when)) + " round " + std::to_string(round));
            const std::string line = "a." + std::to_string(round) + "\n";
            m.order.clear();
            m.start(tread(1, 100, 5));
            if (round == 0 && when == When::before) {
                ASSERT_TRUE(testing::eventually([&] { return server.subscriptions() == 1; }));
            }
            switch (when) {
            case When::before:
                EXPECT_EQ(m.rpc(tflush(5, 6)).type, ninep::Rflush);
                server.publish("a." + std::to_string(round), "");
                break;
            case When::racing:
                // Either order, so that the flush meets the read on both sides of its event.
                if (round % 2) server.publish("a." + std::to_string(round), "");
                m.start(tflush(5, 6));
                if (round % 2 == 0) server.publish("a." + std::to_string(round), "");
                ASSERT_EQ(m.reply(6).value().type, ninep::Rflush);
                break;
            case When::after:
                server.publish("a." + std::to_string(round), "");
                ASSERT_TRUE(m.reply(5).has_value());
                EXPECT_EQ(m.rpc(tflush(5, 6)).type, ninep::Rflush);
                break;
            }
            const bool answered = !m.order.empty() && m.order.front() == 5;
            if (when == When::before) {
                EXPECT_FALSE(answered);
            }
            if (answered) {
                if (when != When::after) {
                    EXPECT_EQ(m.reply(5).value().data, line);
                }
                continue;
            }
            // Never after its Rflush, and the event waits for the next read.
            m.collect(when == When::racing ? 0ms : settle);
            EXPECT_FALSE(m.answered(5));
            const auto next = m.rpc(tread(1, 100, 5));
            EXPECT_EQ(next.data, line);
        }
    }
    // A flush of a tag not in flight gets its Rflush too.
    EXPECT_EQ(m.rpc(tflush(77, 8)).type, ninep::Rflush);
}

// Flushing one of several reads of a fid leaves the others their order.
TEST_F(InFlight, AFlushTakesOutOneReadOfSeveral)
{
    waitingRead();
    m.start(tread(1, 100, 101));
    m.start(tread(1, 100, 102));
    EXPECT_EQ(m.rpc(tflush(101, 200)).type, ninep::Rflush);
    server.publish("a", "1");
    server.publish("a", "2");
    EXPECT_EQ(m.reply(100).value().data, "a 1\n");
    EXPECT_EQ(m.reply(102).value().data, "a 2\n");
    m.collect(settle);
    EXPECT_FALSE(m.answered(101));
}

// With the tidelark program's rules nothing is answered behind a waiting
// read, and Tflush is refused.
TEST(InFlightFixed, AWaitingReadHoldsUpEverythingBehindIt)
{
    TestServer server;
    MuxClient m(server.path);
    m.attach();
    m.openEvent(1, "a");
    m.order.clear();
    m.start(tread(1, 100, 100));
    m.start(tflush(100, 200));
    m.start(testing::tstat(1, 201));
    ASSERT_TRUE(testing::eventually([&] { return server.subscriptions() == 1; }));
    m.collect(settle);
    EXPECT_TRUE(m.order.empty());
    server.publish("a", "");
    EXPECT_EQ(m.reply(100).value().data, "a\n");
    EXPECT_EQ(m.reply(200).value().ename, fileserver::errNotImplemented);
    EXPECT_EQ(m.reply(201).value().type, ninep::Rstat);
    EXPECT_EQ(m.order, (std::vector<uint16_t>{100, 200, 201}));
}

} // namespace
} // namespace tidelark::workers
