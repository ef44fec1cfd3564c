// The replies of the file service as a client gets them, through a server on a private path.
#include "fileserver/dispatch.h"

#include <gtest/gtest.h>

#include "fileserver/errors.h"
#include "testserver.h"
#include "wire.h"

namespace tidelark::fileserver {
namespace {

using testing::framed;
using testing::le32;
using testing::TestClient;
using testing::TestServer;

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
    for (const auto& cse : cases) {
        SCOPED_TRACE(cse.what);
        ASSERT_TRUE(c.sendRaw(cse.request));
        auto reply = c.receive();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(ninep::encodeMessage(*reply), cse.reply);
    }
    EXPECT_EQ(cases[4].reply.size(), 63u);
}

TEST_F(Dispatch, RequestsNeedNoVersionFirst)
{
    TestClient c(server.path);
    const ninep::Message attach = c.rpc(testing::tattach(0, 5));
    EXPECT_EQ(attach.type, ninep::Rattach);
    EXPECT_EQ(attach.qid.type, ninep::qidTypeDir);
    EXPECT_EQ(c.rpc(testing::twalk(0, 1, {"event"})).wqid.size(), 1u);
    EXPECT_EQ(ninep::decodeStat(std::span(reinterpret_cast<const uint8_t*>(c.rpc(testing::tstat(0)).stat.data()), 54))->name,
              "event");
}

TEST_F(Dispatch, RefusedTypesGetNotImplementedAndTheConnectionGoesOn)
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
    a.rpc(testing::twrite(1, "x.*"));
    b.send(testing::tread(1, 100, 2));
    a.send(testing::tread(1, 100, 3));
    ASSERT_TRUE(testing::eventually([&] { return server.subscriptions() == 2; }));
    server.publish("x.1", "");
    server.publish("y", "");
    EXPECT_EQ(b.receive()->data, "x.1\n");
    EXPECT_EQ(a.receive()->data, "x.1\n");
    EXPECT_EQ(b.rpc(testing::tread(1, 100)).data, "y\n");
    // One's clunk leaves the other's stream alone.
    EXPECT_EQ(a.rpc(testing::tclunk(1)).type, ninep::Rclunk);
    EXPECT_EQ(server.subscriptions(), 1u);
    server.publish("x.2", "");
    EXPECT_EQ(b.rpc(testing::tread(1, 100)).data, "x.2\n");
    EXPECT_EQ(a.rpc(testing::tread(1, 100)).ename, errBadFid);
}

} // namespace
} // namespace tidelark::fileserver
