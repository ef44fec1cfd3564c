/*
 * Sends malformed, truncated and random 9P messages to a test server, each on a connection of its
 * own, and checks that the server ends that connection and no other. A table of bad messages is
 * built first, then a single test sweeps through it and through seeded random bytes. After each
 * bad send a well-behaved client makes a round trip, while a reader with a pending read and
 * several half-sent messages stay open throughout. Only after the sweep is an event published, to
 * show that the reader is still served.
 */
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ninep/message.h"
#include "robustness.h"
#include "testserver.h"
#include "wire.h"

namespace tidelark::testing {
namespace {

using namespace std::chrono_literals;

// Generous: only a wedged server misses it.
constexpr auto bound = 10s;

// A 9P string is a two-byte little-endian length and then the bytes, with no terminator: "event"
// becomes 05 00 and five letters. The length must fit in 16 bits.
std::string str(const std::string& s)
{
    return le16(static_cast<uint16_t>(s.size())) + s;
}

struct BadCase {
    std::string what;
    std::string bytes;
    bool halfClose = false; // the message is cut: the client then stops writing
};

std::vector<BadCase> malformedCases()
{
    std::vector<BadCase> cases;
    // The size field counts itself, and a header takes 4 + 1 + 2 = 7 bytes, so 0 to 6 are all too
    // small. Sizes 5 and 6 get their one or two remaining bytes, so the server is not left waiting
    // for more. The test on size keeps the unsigned subtraction from wrapping.
    for (uint32_t size = 0; size <= 6; ++size)
        cases.push_back({"size field " + std::to_string(size), le32(size) + std::string(size > 4 ? size - 4 : 0, '\x64')});
    for (int type : {0, 99, 106, 128, 200, 255})
        cases.push_back({"refused type " + std::to_string(type), framed(static_cast<uint8_t>(type), le32(0))});
    // Count and names agree here, so nothing but the protocol's limit of 16 names is exceeded.
    std::string seventeen = le32(0) + le32(1) + le16(17);
    for (int i = 0; i < 17; ++i) seventeen += str("event");
    // 11 bytes long: the header and a four-byte fid. The cuts below leave 10 bytes and 9, both
    // ending inside the fid.
    const std::string clunk = ninep::encodeMessage(tclunk(1));
    std::string twoNames = le32(0) + le32(1) + le16(2) + str("event");
    std::string threeNamesForTwo = le32(0) + le32(1) + le16(2) + str("a") + str("b") + str("c");
    // framed() gives a size that fits the body, so only the fields are wrong; frame() takes the
    // size as told, for the oversized ones. The last two sizes would be negative if read as
    // signed. The cut messages need the half-close, since the server would otherwise wait for the
    // rest.
    const std::vector<BadCase> fields = {
        {"Tversion without its version", framed(ninep::Tversion, le32(8192))},
        {"Tversion string longer than the message", framed(ninep::Tversion, le32(8192) + le16(10) + "9P2000")},
        {"Tversion with a byte left over", framed(ninep::Tversion, le32(8192) + str("9P2000") + "x")},
        {"Tattach without aname", framed(ninep::Tattach, le32(0) + le32(ninep::noFid) + str("u"))},
        {"Tread without count", framed(ninep::Tread, le32(1) + std::string(8, '\0'))},
        {"Tclunk with bytes left over", framed(ninep::Tclunk, le32(1) + "xyz")},
        {"Tstat too short", framed(ninep::Tstat, "\x01")},
        {"Tclunk fid cut short", framed(ninep::Tclunk, "ab")},
        {"Twrite count above its data", framed(ninep::Twrite, le32(1) + std::string(8, '\0') + le32(10) + "abcde")},
        {"Twrite count below its data", framed(ninep::Twrite, le32(1) + std::string(8, '\0') + le32(2) + "abcde")},
        {"Twalk count above its names", framed(ninep::Twalk, twoNames)},
        {"Twalk count below its names", framed(ninep::Twalk, threeNamesForTwo)},
        {"Twalk of 17 names", framed(ninep::Twalk, seventeen)},
        {"Twstat stat longer than the message", framed(ninep::Twstat, le32(0) + le16(60) + "abc")},
        {"Rread count above its data", framed(ninep::Rread, le32(100) + "abc")},
        {"size one past the limit", frame(ninep::maxMessageSize + 1, ninep::Twrite, 1, "")},
        {"size 0x7FFFFFFF", frame(0x7FFFFFFFu, ninep::Twrite, 1, "")},
        {"size 0x80000000", frame(0x80000000u, ninep::Twrite, 1, "")},
        {"size 0xFFFFFFFF", frame(0xFFFFFFFFu, ninep::Twrite, 1, "")},
        {"cut in its last field", clunk.substr(0, clunk.size() - 1), true},
        {"cut half-way", clunk.substr(0, 9), true},
    };
    cases.insert(cases.end(), fields.begin(), fields.end());
    return cases;
}

// The well-behaved client's round trip, bounded so that a wedged server fails instead of hanging.
bool roundTrip(TestClient& good, uint16_t tag)
{
    // The caller passes a new tag each time, so a late reply to an earlier request does not pass
    // for this one.
    if (!good.send(tstat(0, tag)) || !good.readableWithin(bound)) return false;
    auto reply = good.receive();
    return reply && reply->type == ninep::Rstat && reply->tag == tag;
}

// Whether the server ends the connection within the bound, replies aside.
bool endsWithin(TestClient& c)
{
    // The bound holds for each wait, not for the whole loop. Replies are taken and dropped,
    // because random bytes may happen to form a valid request.
    for (;;) {
        if (!c.readableWithin(bound)) return false;
        if (c.closedWithin(bound)) return true;
        if (!c.receive()) return true;
    }
}

TEST(BadInput, EveryMalformedClassClosesItsConnectionAloneWithoutReply)
{
    // The unfinished connections below are to outlast the sweep, however long
    // a loaded machine takes for it, and not be closed for their time.
    ServerOptions options;
    options.incompleteTimeout = 1h;
    TestServer server(options);
    TestClient good(server.path);
    good.attachAndWalk(1);
    TestClient reader(server.path);
    reader.attachAndWalk(1);
    // Left unanswered during the sweep, as nothing is published until "after.sweep".
    ASSERT_TRUE(reader.send(tread(1, 8192)));

    // Connections that stop in the middle of a message stay open and delay no one.
    std::vector<std::unique_ptr<TestClient>> unfinished;
    // One stops in its body, one right after its header and one inside the size field. The last
    // needs its length given, as a zero byte would end the string early.
    for (const std::string& part : {frame(100, ninep::Twrite, 1, "abc"), frame(ninep::maxMessageSize, ninep::Twrite, 1, ""),
                                    std::string("\x10\x00", 2)}) {
        unfinished.push_back(std::make_unique<TestClient>(server.path));
        ASSERT_TRUE(unfinished.back()->sendRaw(part));
    }

    uint16_t tag = 10;
    for (const BadCase& cse : malformedCases()) {
        SCOPED_TRACE(cse.what);
        TestClient bad(server.path);
        // Taking the version reply first means that anything that still arrives would be an answer
        // to the bad bytes.
        bad.rpc(tversion());
        ASSERT_TRUE(bad.sendRaw(cse.bytes));
        if (cse.halfClose) ::shutdown(bad.fd.get(), SHUT_WR);
        // Asked before the bad connection is seen to close, so the good client is served while the
        // server deals with the bad one.
        EXPECT_TRUE(roundTrip(good, ++tag));
        EXPECT_TRUE(bad.closedWithin(bound));
    }

    // A fixed seed gives the same bytes in every run, so the step in the trace is enough to find a
    // failing input again.
    std::mt19937 random(20261221);
    for (int i = 0; i < 40; ++i) {
        SCOPED_TRACE("random bytes, seed step " + std::to_string(i));
        // Between 16 and 615 bytes.
        std::string bytes(16 + random() % 600, '\0');
        for (char& b : bytes) b = static_cast<char>(random());
        // Half of them carry a believable size field, so that more than the framing is tried.
        if (i % 2) bytes.replace(0, 4, le32(static_cast<uint32_t>(bytes.size())));
        TestClient bad(server.path);
        ASSERT_TRUE(bad.sendRaw(bytes));
        ::shutdown(bad.fd.get(), SHUT_WR);
        EXPECT_TRUE(roundTrip(good, ++tag));
        EXPECT_TRUE(endsWithin(bad));
    }

    // These must have outlived the whole sweep.
    for (const auto& c : unfinished) EXPECT_FALSE(c->closedWithin(10ms));
    server.publish("after.sweep", "ok");
    ASSERT_TRUE(reader.readableWithin(bound));
    auto event = reader.receive();
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->data, "after.sweep ok\n");
    EXPECT_TRUE(roundTrip(good, ++tag));
    unfinished.clear();
    // good and reader remain. The server may notice the closed connections a little later, so the
    // count is polled.
    EXPECT_TRUE(eventually([&] { return server.connections() == 2; }, bound));
}

} // namespace
} // namespace tidelark::testing
