// The replies of the file service as a client gets them, through a server on a private path.
#include "fileserver/dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "fileserver/errors.h"
#include "testserver.h"
#include "wire.h"

namespace tidelark::fileserver {
namespace {

using testing::framed;
using testing::le32;
using testing::TestClient;
using testing::TestServer;

// The server with its default options. Googletest builds the fixture anew for each test, so no fid
// or subscription carries over from one to the next.
struct Dispatch : ::testing::Test {
    TestServer server;
};

TEST_F(Dispatch, FixedRepliesByteForByte)
{
    TestClient c(server.path);
    const struct {
        const char* what;
        std::string request;
        std::string reply;
    } cases[] = {
        {"Tversion, any version", framed(100, le32(8192) + std::string("\x08\x00" "9P2000.u", 10), 0xFFFF),
         framed(101, le32(8192) + std::string("\x06\x00" "9P2000", 8), 0xFFFF)},
        {"Tversion msize 0", framed(100, le32(0) + std::string("\x02\x00" "xx", 4), 3),
         framed(101, le32(0) + std::string("\x06\x00" "9P2000", 8), 3)},
        {"Tattach with NOFID", framed(104, le32(0) + le32(0xFFFFFFFF) + std::string(4, '\0'), 4),
         framed(105, std::string("\x80", 1) + std::string(12, '\0'), 4)},
        {"Topen of an unknown fid", framed(112, le32(77) + std::string(1, '\2'), 5), framed(113, std::string(17, '\0'), 5)},
        {"Tstat", framed(124, le32(0), 6),
         framed(125, std::string("\x36\x00\x34\x00", 4) + std::string(2 + 4 + 13, '\0') + le32(0666) + std::string(16, '\0') +
                 std::string("\x05\x00" "event", 7) + std::string(6, '\0'), 6)},
    };
    // The rows share one connection and run in order, so the msize of 0 given back in the second
    // row must not hinder the longer replies after it.
    for (const auto& cse : cases) {
        SCOPED_TRACE(cse.what);
        ASSERT_TRUE(c.sendRaw(cse.request));
        auto reply = c.receive();
        ASSERT_TRUE(reply.has_value());
        // The reply arrives decoded and is encoded again, which lets the whole message, size and
        // tag included, be compared as bytes.
        EXPECT_EQ(ninep::encodeMessage(*reply), cse.reply);
    }
    // Seven bytes of size, type and tag, two that count the stat, and the 54 of the stat itself.
    EXPECT_EQ(cases[4].reply.size(), 63u);
}

// Rversion gives the client's msize back, whatever it is, and nothing after
// it is bounded by it: a read gets the whole line its count asks for.
TEST_F(Dispatch, MsizeIsEchoedAndBoundsNothing)
{
    for (const uint32_t asked : {0u, 1u, 40u, 255u, 8192u, ninep::maxMessageSize + 1, 0xFFFFFFFFu}) {
        SCOPED_TRACE(asked);
        TestClient c(server.path);
        const ninep::Message version = c.rpc(testing::tversion(ninep::noTag, asked, "foo"));
        EXPECT_EQ(version.type, ninep::Rversion);
        EXPECT_EQ(version.msize, asked);
        EXPECT_EQ(version.version, "9P2000");
        c.rpc(testing::tattach(0));
        c.rpc(testing::twalk(0, 1, {"event"}));
        // Longer than a message of 0, 1 or 40 bytes could be, and still sent whole.
        EXPECT_EQ(c.rpc(testing::tstat(1)).stat.size(), 54u);
        // Only sent, not waited for: the read has nothing to answer with until an event comes.
        // Publishing before the subscription exists could lose the event, hence the wait for the
        // count.
        ASSERT_TRUE(c.send(testing::tread(1, 1000, 2)));
        ASSERT_TRUE(testing::eventually([&] { return server.subscriptions() == 1; }));
        server.publish("long", std::string(500, 'y'));
        const auto reply = c.receive();
        ASSERT_TRUE(reply.has_value());
        // The topic and a space are 5 bytes, then come the payload and a newline: 506, well within
        // the count of 1000.
        EXPECT_EQ(reply->data.size(), 5u + 500 + 1);
        // The clunk also ends the subscription, so the next round can wait for a count of exactly
        // 1 again.
        EXPECT_EQ(c.rpc(testing::tclunk(1, 9)).type, ninep::Rclunk);
    }
}

// With all of 9P2000, the server's own rules for the session.
struct FullDispatch : ::testing::Test {
    TestServer server{testing::fullProtocolOptions()};
};

// Tversion agrees on the client's msize, but on no more than the server's own
// and on none too small for its replies; no reply is then longer than it, a
// line too long for one Rread going on in the next.
TEST_F(FullDispatch, MsizeIsAgreedAndNoReplyIsLonger)
{
    // The payload alone is as long as the largest message, so the line cannot fit into one Rread
    // at any msize in the table.
    const std::string payload(ninep::maxMessageSize, 'x');
    const std::string line = "big " + payload + "\n";
    const struct {
        uint32_t asked;
        std::optional<uint32_t> agreed; // absent: refused
    } cases[] = {
        {0, std::nullopt},
        {25, std::nullopt},
        {40, std::nullopt},
        {minMsize - 1, std::nullopt},
        {minMsize, minMsize},
        {8192, 8192},
        {8216, 8216},
        {ninep::maxMessageSize, ninep::maxMessageSize},
        {ninep::maxMessageSize + 1, ninep::maxMessageSize},
        {0xFFFFFFFF, ninep::maxMessageSize},
    };
    for (const auto& cse : cases) {
        SCOPED_TRACE(cse.asked);
        TestClient c(server.path);
        const ninep::Message version = c.rpc(testing::tversion(ninep::noTag, cse.asked));
        if (!cse.agreed) {
            EXPECT_EQ(version.type, ninep::Rerror);
            // An msize too small is refused with an error, where one too large is quietly lowered
            // to the server's own.
            EXPECT_EQ(version.ename, errMsizeTooSmall);
            // The connection goes on, and may ask again.
            EXPECT_EQ(c.rpc(testing::tversion(ninep::noTag, minMsize)).msize, minMsize);
            continue;
        }
        const uint32_t msize = *cse.agreed;
        EXPECT_EQ(version.type, ninep::Rversion);
        EXPECT_EQ(version.msize, msize);
        EXPECT_EQ(version.version, "9P2000");
        c.rpc(testing::tattach(0));
        c.rpc(testing::twalk(0, 1, {"event"}));
        ninep::Message stat;
        stat.type = ninep::Tstat;
        stat.fid = 1;
        const ninep::Message statReply = c.rpc(stat);
        EXPECT_EQ(statReply.type, ninep::Rstat);
        EXPECT_LE(ninep::encodeMessage(statReply).size(), msize);
        // A filter of 5000 bytes is refused; error replies have to keep within the msize like the
        // others.
        const ninep::Message refused = c.rpc(testing::twrite(1, std::string(5000, 'a')));
        EXPECT_EQ(refused.ename, errFilterTooLong);
        EXPECT_LE(ninep::encodeMessage(refused).size(), msize);
        // The largest count there is, so that the msize alone limits the reply.
        ASSERT_TRUE(c.send(testing::tread(1, 0xFFFFFFFF, 2)));
        ASSERT_TRUE(testing::eventually([&] { return server.subscriptions() == 1; }));
        server.publish("big", payload);
        size_t got = 0;
        // Three reads are enough to see a line go on. At the largest msize two finish it: the line
        // is 5 bytes longer than the payload, so the second read brings the ioHeaderSize + 5 bytes
        // left by the first. At a small msize the loop stops with the line unfinished.
        for (int reads = 0; reads < 3 && got < line.size(); ++reads) {
            // The first read was sent before the publish; the later ones pick up the rest of a
            // line already there.
            if (reads > 0) {
                ASSERT_TRUE(c.send(testing::tread(1, 0xFFFFFFFF, 3)));
            }
            auto reply = c.receive();
            ASSERT_TRUE(reply.has_value());
            ASSERT_EQ(reply->type, ninep::Rread);
            EXPECT_LE(ninep::encodeMessage(*reply).size(), msize);
            // Each reply is filled as far as the msize lets it, and only the last piece of the
            // line may be shorter.
            EXPECT_EQ(reply->data.size(), std::min<size_t>(msize - ninep::ioHeaderSize, line.size() - got));
            EXPECT_EQ(reply->data, line.substr(got, reply->data.size()));
            got += reply->data.size();
        }
        EXPECT_EQ(c.rpc(testing::tclunk(1, 9)).type, ninep::Rclunk);
        // A clunk ends the subscription even when part of the line was never read.
        EXPECT_EQ(server.subscriptions(), 0u);
    }
}

// A refused Tversion leaves the msize agreed before.
TEST_F(FullDispatch, ARefusedMsizeKeepsTheOneAgreedBefore)
{
    TestClient c(server.path);
    EXPECT_EQ(c.rpc(testing::tversion(ninep::noTag, minMsize)).msize, minMsize);
    EXPECT_EQ(c.rpc(testing::tversion(ninep::noTag, 40)).ename, errMsizeTooSmall);
    c.rpc(testing::tattach(0));
    c.rpc(testing::twalk(0, 1, {"event"}));
    // The count of 8192 is more than the line's 1006 bytes, so a short reply can only come from
    // the msize agreed first.
    ASSERT_TRUE(c.send(testing::tread(1, 8192, 2)));
    ASSERT_TRUE(testing::eventually([&] { return server.subscriptions() == 1; }));
    server.publish("long", std::string(1000, 'y'));
    const auto reply = c.receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->data.size(), minMsize - ninep::ioHeaderSize);
}

// The version is ours if it is "9P2000" alone or followed by a dot and anything or nothing:
// "9P2000." passes, "9P2000x" does not, and case counts. Any other gets an Rversion saying
// "unknown", not an error.
TEST_F(FullDispatch, VersionIsOursOrUnknown)
{
    const struct {
        const char* offered;
        const char* answered;
    } cases[] = {
        {"9P2000", "9P2000"},   {"9P2000.u", "9P2000"}, {"9P2000.L", "9P2000"}, {"9P2000.", "9P2000"},
        {"9P2000x", "unknown"}, {"9P2001", "unknown"},  {"9P", "unknown"},      {"foo", "unknown"},
        {"", "unknown"},        {".9P2000", "unknown"}, {"9p2000", "unknown"},
    };
    TestClient c(server.path);
    for (const auto& cse : cases) {
        SCOPED_TRACE(cse.offered);
        // Tag 7 instead of noTag shows that the reply takes the request's tag. All rows go through
        // one connection, since an "unknown" does not close it.
        const ninep::Message reply = c.rpc(testing::tversion(7, 8192, cse.offered));
        EXPECT_EQ(reply.type, ninep::Rversion);
        EXPECT_EQ(reply.tag, 7);
        EXPECT_EQ(reply.msize, 8192u);
        EXPECT_EQ(reply.version, cse.answered);
    }
}

// A Tversion begins the connection afresh: its fids are clunked, their
// subscriptions ended; a refused one changes nothing.
TEST_F(FullDispatch, VersionClunksEveryFid)
{
    TestClient c(server.path);
    c.attachAndWalk(1);
    // A second fid, never read and so without a subscription, must go as well; the count below
    // therefore stays at 1.
    ASSERT_EQ(c.rpc(testing::twalk(0, 2, {"event"})).type, ninep::Rwalk);
    c.send(testing::tread(1, 100, 2));
    ASSERT_TRUE(testing::eventually([&] { return server.subscriptions() == 1; }));
    server.publish("a", "");
    EXPECT_EQ(c.receive()->data, "a\n");
    EXPECT_EQ(c.rpc(testing::tversion(ninep::noTag, 40)).ename, errMsizeTooSmall);
    EXPECT_EQ(server.subscriptions(), 1u);
    EXPECT_EQ(c.rpc(testing::tversion()).type, ninep::Rversion);
    // Checked without waiting: the subscriptions have to be gone by the time Rversion arrives.
    EXPECT_EQ(server.subscriptions(), 0u);
    for (uint32_t fid : {0u, 1u, 2u}) EXPECT_EQ(c.rpc(testing::twrite(fid, "x")).ename, errBadFid) << fid;
    EXPECT_EQ(c.rpc(testing::tattach(0)).type, ninep::Rattach);
    EXPECT_EQ(c.rpc(testing::twalk(0, 1, {"event"})).type, ninep::Rwalk);
    // The same numbers can be used again at once, and the new fid 1 takes a filter like any fresh
    // one.
    EXPECT_EQ(c.rpc(testing::twrite(1, "x")).type, ninep::Rwrite);
}

TEST_F(Dispatch, RequestsNeedNoVersionFirst)
{
    TestClient c(server.path);
    const ninep::Message attach = c.rpc(testing::tattach(0, 5));
    EXPECT_EQ(attach.type, ninep::Rattach);
    EXPECT_EQ(attach.qid.type, ninep::qidTypeDir);
    EXPECT_EQ(c.rpc(testing::twalk(0, 1, {"event"})).wqid.size(), 1u);
    // By default the attached fid stats as "event", although Rattach called it a directory. The
    // reply is a temporary that lives to the end of the whole expression, so the span stays valid
    // while it is decoded; 54 is the length of this entry.
    EXPECT_EQ(ninep::decodeStat(std::span(reinterpret_cast<const uint8_t*>(c.rpc(testing::tstat(0)).stat.data()), 54))->name,
              "event");
}

TEST_F(Dispatch, RefusedTypesGetNotImplementedAndTheConnectionGoesOn)
{
    TestClient c(server.path);
    // The even numbers are Tauth, Tflush, Tcreate, Tremove and Twstat. The odd ones are reply
    // types, which are refused in the same way when a client sends them.
    for (int type : {102, 108, 114, 122, 126, 101, 103, 105, 107, 109, 111, 113, 115, 117, 119, 121, 123, 125, 127}) {
        SCOPED_TRACE(type);
        ninep::Message m;
        m.type = static_cast<uint8_t>(type);
        // Using the type as the tag ties each error to the request that caused it.
        m.tag = static_cast<uint16_t>(type);
        ninep::Message reply = c.rpc(m);
        EXPECT_EQ(reply.type, ninep::Rerror);
        EXPECT_EQ(reply.tag, type);
        EXPECT_EQ(reply.ename, errNotImplemented);
    }
    EXPECT_EQ(c.rpc(testing::tversion(9)).type, ninep::Rversion);
}

// With the default options a second Tversion clunks nothing, in contrast to the full protocol: fid
// 1 still takes a write without a new attach or walk.
TEST_F(Dispatch, SecondVersionKeepsEntries)
{
    TestClient c(server.path);
    c.attachAndWalk(1);
    c.rpc(testing::twrite(1, "a.b"));
    EXPECT_EQ(c.rpc(testing::tversion()).type, ninep::Rversion);
    EXPECT_EQ(c.rpc(testing::twrite(1, "a.c")).type, ninep::Rwrite);
}

TEST_F(Dispatch, SameFidNumbersOnTwoConnectionsAreIndependent)
{
    TestClient a(server.path);
    TestClient b(server.path);
    a.attachAndWalk(1);
    b.attachAndWalk(1);
    // Only a's fid gets a filter. The fid of the same number on b has none and receives every
    // topic.
    a.rpc(testing::twrite(1, "x.*"));
    b.send(testing::tread(1, 100, 2));
    a.send(testing::tread(1, 100, 3));
    // Both reads must be subscribed before anything is published, or one of them could miss "x.1".
    ASSERT_TRUE(testing::eventually([&] { return server.subscriptions() == 2; }));
    server.publish("x.1", "");
    server.publish("y", "");
    EXPECT_EQ(b.receive()->data, "x.1\n");
    EXPECT_EQ(a.receive()->data, "x.1\n");
    // "y" was published before this read was sent; the subscription kept it in the meantime. For a
    // it was never selected, as "y" does not match "x.*".
    EXPECT_EQ(b.rpc(testing::tread(1, 100)).data, "y\n");
    // One's clunk leaves the other's stream alone.
    EXPECT_EQ(a.rpc(testing::tclunk(1)).type, ninep::Rclunk);
    // The clunk's reply comes after its subscription has ended, so the count needs no wait.
    EXPECT_EQ(server.subscriptions(), 1u);
    server.publish("x.2", "");
    EXPECT_EQ(b.rpc(testing::tread(1, 100)).data, "x.2\n");
    EXPECT_EQ(a.rpc(testing::tread(1, 100)).ename, errBadFid);
}

} // namespace
} // namespace tidelark::fileserver
