#include "fileserver/dispatch.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <thread>

#include "fileserver/errors.h"
#include "testserver.h"
#include "workers/worker.h"

namespace tidelark::fileserver {
namespace {

using namespace std::chrono_literals;
using testing::TestClient;
using testing::TestServer;

std::string le32(uint32_t v)
{
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

std::string raw(uint8_t type, uint16_t tag, const std::string& fields)
{
    return le32(static_cast<uint32_t>(7 + fields.size())) + static_cast<char>(type) + static_cast<char>(tag) +
           static_cast<char>(tag >> 8) + fields;
}

struct Serve : ::testing::Test {
    TestServer server;
};

TEST_F(Serve, FixedRepliesByteForByte)
{
    TestClient c(server.path);
    const struct {
        const char* what;
        std::string request;
        std::string reply;
    } cases[] = {
        {"Tversion, any version", raw(100, 0xFFFF, le32(8192) + std::string("\x08\x00" "9P2000.u", 10)),
         raw(101, 0xFFFF, le32(8192) + std::string("\x06\x00" "9P2000", 8))},
        {"Tversion msize 0", raw(100, 3, le32(0) + std::string("\x02\x00" "xx", 4)),
         raw(101, 3, le32(0) + std::string("\x06\x00" "9P2000", 8))},
        {"Tattach with NOFID", raw(104, 4, le32(0) + le32(0xFFFFFFFF) + std::string(4, '\0')),
         raw(105, 4, std::string("\x80", 1) + std::string(12, '\0'))},
        {"Topen of an unknown fid", raw(112, 5, le32(77) + std::string(1, '\2')), raw(113, 5, std::string(17, '\0'))},
        {"Tstat", raw(124, 6, le32(0)),
         raw(125, 6,
             std::string("\x36\x00\x34\x00", 4) + std::string(2 + 4 + 13, '\0') + le32(0666) + std::string(16, '\0') +
                 std::string("\x05\x00" "event", 7) + std::string(6, '\0'))},
    };
    for (const auto& cse : cases) {
        SCOPED_TRACE(cse.what);
        ASSERT_TRUE(c.sendRaw(cse.request));
        auto reply = c.receive();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(ninep::encodeMessage(*reply), cse.reply);
    }
    EXPECT_EQ(cases[4].reply.size(), 63u);
}

TEST_F(Serve, RequestsNeedNoVersionFirst)
{
    TestClient c(server.path);
    const ninep::Message attach = c.rpc(testing::tattach(0, 5));
    EXPECT_EQ(attach.type, ninep::Rattach);
    EXPECT_EQ(attach.qid.type, ninep::qidTypeDir);
    EXPECT_EQ(c.rpc(testing::twalk(0, 1, {"event"})).wqid.size(), 1u);
    ninep::Message stat;
    stat.type = ninep::Tstat;
    stat.fid = 0;
    EXPECT_EQ(ninep::decodeStat(std::span(reinterpret_cast<const uint8_t*>(c.rpc(stat).stat.data()), 54))->name,
              "event");
}

TEST_F(Serve, RefusedTypesGetNotImplementedAndTheConnectionGoesOn)
{
    TestClient c(server.path);
    for (int type : {102, 108, 114, 122, 126, 101, 103, 105, 107, 109, 111, 113, 115, 117, 119, 121, 123, 125, 127}) {
        SCOPED_TRACE(type);
        ninep::Message m;
        m.type = static_cast<uint8_t>(type);
        m.tag = static_cast<uint16_t>(type);
        ninep::Message reply = c.rpc(m);
        EXPECT_EQ(reply.type, ninep::Rerror);
        EXPECT_EQ(reply.tag, type);
        EXPECT_EQ(reply.ename, errNotImplemented);
    }
    EXPECT_EQ(c.rpc(testing::tversion(9)).type, ninep::Rversion);
}

TEST_F(Serve, MalformedInputClosesOnlyThatConnectionWithoutReply)
{
    const std::string clunk = ninep::encodeMessage(testing::tclunk(1));
    std::string badCount = ninep::encodeMessage(testing::twrite(1, "abc"));
    badCount[19] = 4;
    ninep::Message walk17 = testing::twalk(0, 1, std::vector<std::string>(17, "event"));
    const struct {
        const char* what;
        std::string bytes;
        bool halfClose; // the message is cut: the client stops writing
    } cases[] = {
        {"size 0", le32(0), false},
        {"size 3", le32(3), false},
        {"size 4", le32(4), false},
        {"size 5", le32(5) + "x", false},
        {"size 6", le32(6) + "xy", false},
        {"type 99", raw(99, 1, le32(1)), false},
        {"type 106", raw(106, 1, le32(1)), false},
        {"type 128", raw(128, 1, le32(1)), false},
        {"fields too short", clunk.substr(0, 4) + clunk.substr(4, 6), true},
        {"field cut", raw(120, 1, "ab"), false},
        {"bytes left over", raw(120, 1, le32(1) + "z"), false},
        {"count disagrees", badCount, false},
        {"17 walk names", ninep::encodeMessage(walk17), false},
        {"oversized size", le32(0x7FFFFFFF), false},
        {"cut half-way", clunk.substr(0, 9), true},
    };
    TestClient bystander(server.path);
    bystander.rpc(testing::tversion());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestClient bad(server.path);
        ASSERT_TRUE(bad.sendRaw(c.bytes));
        if (c.halfClose) ::shutdown(bad.fd.get(), SHUT_WR);
        EXPECT_TRUE(bad.closedWithin(5s));
        EXPECT_EQ(bystander.rpc(testing::tattach(0)).type, ninep::Rattach);
    }
}

TEST_F(Serve, SilentClientDoesNotDelayOthers)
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

TEST_F(Serve, SecondVersionKeepsEntries)
{
    TestClient c(server.path);
    c.attachAndWalk(1);
    c.rpc(testing::twrite(1, "a.b"));
    EXPECT_EQ(c.rpc(testing::tversion()).type, ninep::Rversion);
    EXPECT_EQ(c.rpc(testing::twrite(1, "a.c")).type, ninep::Rwrite);
}

TEST_F(Serve, SameFidNumbersOnTwoConnectionsAreIndependent)
{
    TestClient a(server.path);
    TestClient b(server.path);
    a.attachAndWalk(1);
    b.attachAndWalk(1);
    a.rpc(testing::twrite(1, "x.*"));
    b.send(testing::tread(1, 100, 2));
    a.send(testing::tread(1, 100, 3));
    ASSERT_TRUE(testing::eventually([&] { return bus::subscriptionCount(server.bus) == 2; }));
    bus::publish(server.bus, "x.1", "");
    bus::publish(server.bus, "y", "");
    EXPECT_EQ(b.receive()->data, "x.1\n");
    EXPECT_EQ(a.receive()->data, "x.1\n");
    EXPECT_EQ(b.rpc(testing::tread(1, 100)).data, "y\n");
    // One's clunk leaves the other's stream alone.
    EXPECT_EQ(a.rpc(testing::tclunk(1)).type, ninep::Rclunk);
    EXPECT_EQ(bus::subscriptionCount(server.bus), 1u);
    bus::publish(server.bus, "x.2", "");
    EXPECT_EQ(b.rpc(testing::tread(1, 100)).data, "x.2\n");
    EXPECT_EQ(a.rpc(testing::tread(1, 100)).ename, errBadFid);
}

TEST_F(Serve, EndingAConnectionEndsItsSubscriptions)
{
    {
        TestClient c(server.path);
        c.attachAndWalk(1);
        c.rpc(testing::twalk(0, 2, {"event"}));
        c.send(testing::tread(2, 100));
        ASSERT_TRUE(testing::eventually([&] { return bus::subscriptionCount(server.bus) == 1; }));
        bus::publish(server.bus, "first", "");
        EXPECT_EQ(c.receive()->data, "first\n");
        ASSERT_EQ(bus::subscriptionCount(server.bus), 1u);
    }
    EXPECT_TRUE(testing::eventually([&] { return bus::subscriptionCount(server.bus) == 0; }));
    EXPECT_TRUE(testing::eventually([] { return workers::liveConnectionCount() == 0; }));
}

TEST_F(Serve, ClientKilledDuringWaitingReadLeavesNothingBehind)
{
    const size_t baseline = testing::openDescriptorCount();
    {
        TestClient c(server.path);
        c.attachAndWalk(1);
        c.rpc(testing::twrite(1, "matches.nothing"));
        c.send(testing::tread(1, 100));
        ASSERT_TRUE(testing::eventually([&] { return bus::subscriptionCount(server.bus) == 1; }));
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(testing::eventually([&] { return bus::subscriptionCount(server.bus) == 0; }));
    EXPECT_TRUE(testing::eventually([] { return workers::liveConnectionCount() == 0; }));
    EXPECT_TRUE(testing::eventually([&] { return testing::openDescriptorCount() == baseline; }));
}

TEST_F(Serve, HalfClosedClientStillGetsItsWaitingRead)
{
    TestClient c(server.path);
    c.attachAndWalk(1);
    c.send(testing::tread(1, 100));
    ::shutdown(c.fd.get(), SHUT_WR);
    ASSERT_TRUE(testing::eventually([&] { return bus::subscriptionCount(server.bus) == 1; }));
    bus::publish(server.bus, "late", "");
    auto reply = c.receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->data, "late\n");
}

} // namespace
} // namespace tidelark::fileserver
