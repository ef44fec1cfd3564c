// tidelark-nats -publish, the real binary: lines written into its publish
// file go into a real nats-server on their subjects, inside -subject.
#include <gtest/gtest.h>

#include <utility>

#include "fileserver/errors.h"
#include "interest.h"
#include "natstest.h"

namespace tidelark::testing {
namespace {

using namespace std::chrono_literals;
using natsbridge::errNotASubject;
using natsbridge::errOutsideBound;

// Bounds one wait, not a whole test: messagesUntil() starts it afresh for each message.
constexpr auto patience = 10s;
constexpr uint32_t publishFid = 2;

TEST(NatsPublishRule, TopicsMustBeNatsSubjectsInsideTheBound)
{
    const struct {
        const char* topic;
        const char* bound;
        // Empty where the topic may be published. A "*" in the bound takes exactly one token, so
        // "orders.*.1" admits "orders.eu.1" but neither the shorter "orders.eu" nor the longer
        // "orders.eu.1.x".
        std::string refusal;
    } cases[] = {
        {"orders.eu.1", ">", ""},
        {"orders.eu.1", "orders.>", ""},
        {"orders", "orders.>", errOutsideBound}, // ">" needs a token
        {"orders.eu.1", "orders.*.1", ""},
        {"orders.eu.2", "orders.*.1", errOutsideBound},
        {"orders.eu", "orders.*.1", errOutsideBound},
        {"orders.eu.1.x", "orders.*.1", errOutsideBound},
        {"x", "*", ""},
        {"x.y", "*", errOutsideBound},
        {"users.x", "orders.>", errOutsideBound},
        {"orders.*", ">", errNotASubject},
        {"orders.>", ">", errNotASubject},
        {"orders..x", ">", errNotASubject},
        {"orders.", ">", errNotASubject},
        {"a\tb", ">", errNotASubject},
        {"a\fb", ">", errNotASubject},
        {"orders.e*", ">", ""}, // a wildcard only as a whole token
    };
    for (const auto& cse : cases) {
        SCOPED_TRACE(std::string(cse.topic) + " under " + cse.bound);
        EXPECT_EQ(natsbridge::publishRefusal(cse.topic, cse.bound), cse.refusal);
    }
}

// A 9P2000 connection with a fid on the bridge's publish file.
struct Publisher {
    TestClient client;
    explicit Publisher(const std::string& path) : client(path)
    {
        // 9P wants the version settled before the attach, and the attach makes fid 0, which walk()
        // starts from.
        client.rpc(tversion());
        client.rpc(tattach(0));
    }
    // Must succeed before write() has a fid to name. The reply is handed back unchecked, so that a
    // test can also expect a refusal.
    ninep::Message walk() { return client.rpc(twalk(0, publishFid, {"publish"})); }
    ninep::Message write(const std::string& data) { return client.rpc(twrite(publishFid, data)); }
};

// Every message up to and including the one whose subject is `last`, as "SUBJECT|DATA".
std::vector<std::string> messagesUntil(NatsSubscriber& sub, std::string_view last)
{
    std::vector<std::string> got;
    for (;;) {
        natsMsg* msg = nullptr;
        // Any status but NATS_OK ends the wait. The marker then stands in the list, so the
        // caller's comparison fails and shows what did arrive.
        if (natsSubscription_NextMsg(&msg, sub.sub, std::chrono::milliseconds(patience).count()) != NATS_OK) {
            got.push_back("(timeout)");
            return got;
        }
        // Copied because the message owns its subject, and the comparison with `last` comes after
        // the message is destroyed.
        const std::string subject = natsMsg_GetSubject(msg);
        // Built with its length, since the data may hold a NUL.
        got.push_back(subject + "|" + std::string(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg))));
        natsMsg_Destroy(msg);
        if (subject == last) return got;
    }
}

using NatsPublish = NatsTest;

TEST_F(NatsPublish, LinesArriveOnNatsInOrderAndOnlyInsideTheBound)
{
    BridgeRun bridge(nats.url(), "orders.>", {"-publish"});
    ASSERT_TRUE(bridge.listening());
    // The event file being served does not show that the bridge has reached NATS, so that is
    // waited for separately.
    ASSERT_TRUE(bridge.logged("nats: connected to " + nats.url() + "\n", patience));
    NatsClient client(nats.url());
    // Wider than the bridge's bound, so that a message published outside "orders.>" would be seen
    // too.
    NatsSubscriber all(client, ">");
    ASSERT_EQ(natsConnection_Flush(client.nc), NATS_OK); // the subscription stands
    Publisher publisher(bridge.path);
    ASSERT_EQ(publisher.walk().type, ninep::Rwalk);

    // Many lines in one write, then one in another: in order, blanks kept,
    // the event lines' escapes undone.
    const std::string lines = "orders.eu.1 paid 12.50\norders.eu.2\norders.us.3  two  blanks \norders.eu.4 a\\nb\\\\c\\0";
    // The last line has no newline and still counts as a line; the reply counts the bytes as
    // written, before unescaping.
    EXPECT_EQ(publisher.write(lines).count, lines.size());
    EXPECT_EQ(publisher.write("orders.end last\n").type, ninep::Rwrite);
    // Only the first blank separates subject from data, so the second one after "orders.us.3"
    // belongs to the data. The length 18 is 12 for "orders.eu.4|" and 6 for a, newline, b,
    // backslash, c and the final NUL.
    EXPECT_EQ(messagesUntil(all, "orders.end"),
              (std::vector<std::string>{"orders.eu.1|paid 12.50", "orders.eu.2|", "orders.us.3| two  blanks ",
                                        std::string("orders.eu.4|a\nb\\c\0", 18), "orders.end|last"}));

    // A line outside the bound, or no subject NATS takes, refuses its whole write.
    const struct {
        // Each write opens with a line that would pass alone, to show that nothing of a refused
        // write goes out. The wildcard and the empty topic get the file server's own errors, not
        // the errNotASubject of publishRefusal().
        std::string data;
        const char* refusal;
    } refused[] = {
        {"orders.eu.5 fine\nusers.x outside\n", errOutsideBound},
        {"orders.eu.5 fine\norders.* wildcard\n", fileserver::errWildcardSegment},
        {"orders.eu.5 fine\norders.a\tb tab\n", errNotASubject},
        {"orders.eu.5 fine\n\n", fileserver::errEmptyTopic},
    };
    for (const auto& cse : refused) {
        SCOPED_TRACE(cse.data);
        const ninep::Message reply = publisher.write(cse.data);
        EXPECT_EQ(reply.type, ninep::Rerror);
        EXPECT_EQ(reply.ename, cse.refusal);
    }
    EXPECT_EQ(publisher.write("orders.end again").type, ninep::Rwrite);
    // Had any "orders.eu.5" slipped out, it would stand before this message in the list.
    EXPECT_EQ(messagesUntil(all, "orders.end"), std::vector<std::string>{"orders.end|again"});
    EXPECT_EQ(publisher.client.rpc(tread(publishFid, 100)).ename, fileserver::errWriteOnly);
}

TEST_F(NatsPublish, ReadersOfTheBridgeReadBackWhatWasWritten)
{
    BridgeRun bridge(nats.url(), ">", {"-publish"});
    ASSERT_TRUE(bridge.listening());
    ASSERT_TRUE(bridge.logged("nats: connected to " + nats.url() + "\n", patience));
    NatsClient client(nats.url());
    EventReader reader(bridge.path, "back.>", onDemand);
    // NATS keeps nothing for later subscribers, so lines written before the reader's subscription
    // is live would be lost to it.
    ASSERT_TRUE(probeUntilLive(client, reader, "back.probe"));
    Publisher publisher(bridge.path);
    ASSERT_EQ(publisher.walk().type, ninep::Rwalk);
    EXPECT_EQ(publisher.write("back.1 a\\nb  c\nback.2\n").type, ninep::Rwrite);
    // The escape undone on the way to NATS is put back in the event line, so the reader gets the
    // very text written.
    EXPECT_EQ(nextEvent(reader, patience), "back.1 a\\nb  c");
    EXPECT_EQ(nextEvent(reader, patience), "back.2");
}

TEST_F(NatsPublish, OffWithoutTheFlag)
{
    BridgeRun bridge(nats.url(), ">");
    ASSERT_TRUE(bridge.listening());
    Publisher publisher(bridge.path);
    // Without the flag the name itself is missing from the tree, so the walk already fails.
    EXPECT_EQ(publisher.walk().ename, fileserver::errNotFound);
}

} // namespace
} // namespace tidelark::testing
