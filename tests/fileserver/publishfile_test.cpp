// The publish file as a client gets it, through a server on a private path.
#include "fileserver/publishfile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "eventreader.h"
#include "fileserver/errors.h"
#include "testserver.h"

namespace tidelark::fileserver {
namespace {

using testing::EventReader;
using testing::tclunk;
using testing::TestClient;
using testing::TestServer;
using testing::tread;
using testing::tstat;
using testing::twalk;
using testing::twrite;

ninep::Dir statOf(TestClient& c, uint32_t fid)
{
    const ninep::Message reply = c.rpc(tstat(fid));
    EXPECT_EQ(reply.type, ninep::Rstat);
    auto dir = ninep::decodeStat(std::span(reinterpret_cast<const uint8_t*>(reply.stat.data()), reply.stat.size()));
    return dir.value_or(ninep::Dir{});
}

constexpr const char* marker = "test.marker";

// Every event line published before now, in order: what the reader of every
// event gets until a marker published after them.
std::vector<std::string> drain(TestServer& server, EventReader& all)
{
    server.publish(marker, "");
    std::vector<std::string> lines;
    for (;;) {
        const std::optional<std::string> line = all.nextLine(std::chrono::seconds(10));
        if (!line) {
            ADD_FAILURE() << "no marker: " << all.failure;
            return lines;
        }
        if (*line == marker) return lines;
        lines.push_back(*line + "\n");
    }
}

// A reader of every event, subscribed before anything is published.
struct AllEvents {
    EventReader reader;
    explicit AllEvents(TestServer& server) : reader(server.path, "*")
    {
        EXPECT_TRUE(testing::eventually([&] { return server.subscriptions() == 1; }));
    }
};

ServerOptions withPublishFile()
{
    ServerOptions options;
    options.publishFile = true;
    return options;
}

// Its qid beside "event", which has path 0.
constexpr ninep::Qid publishFileQid{ninep::qidTypeFile, 0, 1};

// A topic of n one-byte segments.
std::string segments(size_t n)
{
    std::string topic = "s";
    for (size_t i = 1; i < n; ++i) topic += ".s";
    return topic;
}

struct PublishFile : ::testing::Test {
    TestServer server{withPublishFile()};
    AllEvents all{server};
    TestClient c{server.path};

    PublishFile()
    {
        c.rpc(testing::tversion());
        c.rpc(testing::tattach(0));
        EXPECT_EQ(c.rpc(twalk(0, 1, {"publish"})).wqid.at(0), publishFileQid);
    }
};

TEST_F(PublishFile, EachWriteIsPublishedWholeOrNotAtAll)
{
    const struct {
        const char* what;
        std::string data;
        std::vector<std::string> published; // event lines, in order
        const char* refusal = nullptr;
    } cases[] = {
        {"one event", "a.b hi\n", {"a.b hi\n"}},
        {"no final newline", "a.b hi", {"a.b hi\n"}},
        {"topic alone", "a.b\n", {"a.b\n"}},
        {"a blank and no payload", "a.b \n", {"a.b\n"}},
        {"the payload's blanks kept", "a.b  two  blanks \tand a tab \n", {"a.b  two  blanks \tand a tab \n"}},
        {"many lines in order", "x.1 one\nx.2\nx.3 three\n", {"x.1 one\n", "x.2\n", "x.3 three\n"}},
        {"a NUL and a tab in the payload", std::string("a.b x\0y\tz\n", 10), {std::string("a.b x\0y\tz\n", 10)}},
        {"an empty write", "", {}},
        {"an empty line", "a.b 1\n\nc.d 2\n", {}, errEmptyTopic},
        {"a leading blank", " a.b\n", {}, errEmptyTopic},
        {"a lone newline", "\n", {}, errEmptyTopic},
        {"a NUL in the topic", std::string("ok 1\na\0b 2\n", 11), {}, errBadTopic},
        {"a carriage return ending the topic", "ok 1\na.b\r\n", {}, errBadTopic},
        {"a carriage return in the payload", "a.b 1\r\nc.d 2\n", {}, errBadPayload},
        {"a bad last line refuses the first", "a.b 1\nc.d 2\r", {}, errBadPayload},
        // A topic no filter selects sensibly, and topics past their bounds.
        {"an empty segment", "ok 1\na..b 2\n", {}, errEmptySegment},
        {"an empty first segment", ".a 1\n", {}, errEmptySegment},
        {"an empty last segment", "a. 1\n", {}, errEmptySegment},
        {"a segment *", "ok 1\na.*.b 2\n", {}, errWildcardSegment},
        {"a segment >", "a.> 2\n", {}, errWildcardSegment},
        {"the longest topic", std::string(defaultMaxTopicLength, 't') + " x\n",
         {std::string(defaultMaxTopicLength, 't') + " x\n"}},
        {"a topic too long", "ok 1\n" + std::string(defaultMaxTopicLength + 1, 't') + "\n", {}, errTopicTooLong},
        {"the most segments", segments(defaultMaxTopicSegments) + "\n", {segments(defaultMaxTopicSegments) + "\n"}},
        {"too many segments", segments(defaultMaxTopicSegments + 1) + "\n", {}, errTopicSegments},
        {"a forget of a topic never publishable", "ok 1\n forget a..b\n", {}, errEmptySegment},
    };
    for (const auto& cse : cases) {
        SCOPED_TRACE(cse.what);
        const ninep::Message reply = c.rpc(twrite(1, cse.data));
        if (cse.refusal) {
            EXPECT_EQ(reply.type, ninep::Rerror);
            EXPECT_EQ(reply.ename, cse.refusal);
        } else {
            EXPECT_EQ(reply.type, ninep::Rwrite);
            EXPECT_EQ(reply.count, cse.data.size());
        }
        EXPECT_EQ(drain(server, all.reader), cse.published);
    }
}

// A client that writes and closes at once still has what it wrote carried
// out, even when a change to its subscriptions ahead of the write waits for
// its turn, and the closed socket refuses the replies.
TEST_F(PublishFile, WhatAClientWroteBeforeClosingIsPublished)
{
    const struct {
        const char* what;
        size_t subscribed; // fids reading `event`, each clunked ahead of the write
    } cases[] = {
        {"no change ahead", 0},
        {"one clunk ahead", 1},
        {"two clunks ahead, a turn each", 2},
    };
    for (const auto& cse : cases) {
        SCOPED_TRACE(cse.what);
        for (int round = 0; round < 20; ++round) {
            TestClient d(server.path);
            d.rpc(testing::tversion());
            d.rpc(testing::tattach(0));
            d.rpc(twalk(0, 1, {"publish"}));
            // One read at a time: requests behind a waiting read wait with it.
            for (size_t i = 0; i < cse.subscribed; ++i) {
                const auto fid = static_cast<uint32_t>(10 + i);
                d.rpc(twalk(0, fid, {"event"}));
                ASSERT_TRUE(d.send(tread(fid, 8000, 5)));
                ASSERT_TRUE(testing::eventually([&] { return server.subscriptions() == 2 + i; }));
                server.publish("wake", "");
                ASSERT_TRUE(d.receive().has_value());
            }
            (void)drain(server, all.reader);
            std::string bytes;
            for (size_t i = 0; i < cse.subscribed; ++i) bytes += ninep::encodeMessage(tclunk(static_cast<uint32_t>(10 + i), 6));
            const std::string line = "x.done " + std::to_string(round) + "\n";
            bytes += ninep::encodeMessage(twrite(1, line, 7));
            ASSERT_TRUE(d.sendRaw(bytes));
            d.fd.reset();
            ASSERT_TRUE(testing::eventually([&] { return server.connections() == 2; })); // `all` and `c`
            EXPECT_EQ(drain(server, all.reader), std::vector<std::string>{line});
        }
    }
}

// A write of many lines is checked and published a step at a time: a fault
// in its last line still publishes none of the lines before it.
TEST_F(PublishFile, AWriteOfManyStepsIsCheckedWholeFirst)
{
    constexpr size_t lineCount = 200000;
    std::string good;
    for (size_t i = 0; i < lineCount; ++i) good += "a.b\n";
    const struct {
        const char* what;
        std::string data;
        uint64_t published;
        const char* refusal = nullptr;
    } cases[] = {
        {"every line good", good, lineCount},
        {"the last line an empty topic", good + "\n", 0, errEmptyTopic},
        {"the last line too deep", good + segments(defaultMaxTopicSegments + 1) + "\n", 0, errTopicSegments},
    };
    for (const auto& cse : cases) {
        SCOPED_TRACE(cse.what);
        const uint64_t before = server.server.stats().eventsPublished;
        const ninep::Message reply = c.rpc(twrite(1, cse.data));
        if (cse.refusal) {
            EXPECT_EQ(reply.type, ninep::Rerror);
            EXPECT_EQ(reply.ename, cse.refusal);
        } else {
            EXPECT_EQ(reply.type, ninep::Rwrite);
            EXPECT_EQ(reply.count, cse.data.size());
        }
        EXPECT_EQ(server.server.stats().eventsPublished, before + cse.published);
    }
}

TEST_F(PublishFile, ReachesReadersOfTheEventFileAndIsCounted)
{
    TestClient reader(server.path);
    reader.attachAndWalk(2);
    EXPECT_EQ(reader.rpc(twrite(2, "a.*")).type, ninep::Rwrite);
    reader.send(tread(2, 100, 7));
    ASSERT_TRUE(testing::eventually([&] { return server.subscriptions() == 2; }));
    const uint64_t before = server.server.stats().eventsPublished;
    EXPECT_EQ(c.rpc(twrite(1, "b.x no\na.x yes\n")).type, ninep::Rwrite);
    EXPECT_EQ(reader.receive()->data, "a.x yes\n");
    EXPECT_EQ(server.server.stats().eventsPublished, before + 2);
}

TEST_F(PublishFile, IsWriteOnlyWithAnEntryOfItsOwn)
{
    const ninep::Message read = c.rpc(tread(1, 100));
    EXPECT_EQ(read.type, ninep::Rerror);
    EXPECT_EQ(read.ename, errWriteOnly);

    const ninep::Dir publish = statOf(c, 1);
    EXPECT_EQ(publish.name, "publish");
    EXPECT_EQ(publish.mode, 0222u);
    EXPECT_EQ(publish.qid, publishFileQid);
    EXPECT_EQ(c.rpc(twalk(0, 3, {"event"})).type, ninep::Rwalk);
    EXPECT_EQ(statOf(c, 3).name, "event");
    EXPECT_EQ(statOf(c, 3).mode, 0666u);
    // The root answers as before.
    EXPECT_EQ(statOf(c, 0), statOf(c, 3));

    // A clone names the same file; a clunk lets it go.
    EXPECT_EQ(c.rpc(twalk(1, 4, {})).type, ninep::Rwalk);
    EXPECT_EQ(statOf(c, 4).name, "publish");
    EXPECT_EQ(c.rpc(twrite(4, "a.b via clone")).type, ninep::Rwrite);
    EXPECT_EQ(drain(server, all.reader), std::vector<std::string>{"a.b via clone\n"});
    EXPECT_EQ(c.rpc(tclunk(4)).type, ninep::Rclunk);
    EXPECT_EQ(c.rpc(twrite(4, "a.b")).ename, errBadFid);
    // Opening it is as for the event file.
    ninep::Message open;
    open.type = ninep::Topen;
    open.fid = 1;
    open.mode = 1;
    EXPECT_EQ(c.rpc(open).type, ninep::Ropen);
    // The event file's fids take filters as ever, and publish nothing.
    EXPECT_EQ(c.rpc(twrite(3, "a.b hi\n")).type, ninep::Rwrite);
    EXPECT_TRUE(drain(server, all.reader).empty());
}

TEST(PublishFileOff, IsNotThere)
{
    TestServer server;
    TestClient c(server.path);
    c.rpc(testing::tattach(0));
    EXPECT_EQ(c.rpc(twalk(0, 1, {"publish"})).ename, errNotFound);
}

TEST(PublishFileHooks, TheEmbedderChecksAndTakesEveryLine)
{
    std::mutex mu;
    std::vector<std::string> taken;
    ServerOptions options = withPublishFile();
    options.publishCheck = [](std::string_view topic) {
        return topic.starts_with("mine.") ? std::string() : std::string("not mine");
    };
    options.onPublish = [&](std::string_view topic, std::string_view payload) {
        std::lock_guard lock(mu);
        taken.push_back(std::string(topic) + "|" + std::string(payload));
    };
    TestServer server(options);
    AllEvents all(server);
    TestClient c(server.path);
    c.rpc(testing::tattach(0));
    c.rpc(twalk(0, 1, {"publish"}));
    const ninep::Message refused = c.rpc(twrite(1, "mine.a 1\nyours.b 2\n"));
    EXPECT_EQ(refused.ename, "not mine");
    EXPECT_EQ(c.rpc(twrite(1, "mine.a 1\nmine.b  2\n")).count, 19u);
    {
        std::lock_guard lock(mu);
        EXPECT_EQ(taken, (std::vector<std::string>{"mine.a|1", "mine.b| 2"}));
    }
    // The server's own rule comes first.
    EXPECT_EQ(c.rpc(twrite(1, "\n")).ename, errEmptyTopic);
    // Nothing went to the server's own bus.
    EXPECT_EQ(server.server.stats().eventsPublished, 0u);
    EXPECT_TRUE(drain(server, all.reader).empty());
}

// A check's reason longer than an Rerror within the msize holds is cut to
// fit, at the start of a character; a shorter one goes whole.
TEST(PublishFileHooks, AReasonIsCutToTheMsize)
{
    const size_t room = minMsize - ninep::headerSize - 2;
    const std::string plain(300, 'r');
    const std::string straddling = std::string(room - 1, 'r') + "\xC3\xA9" + std::string(50, 'r'); // é across the end
    // An ename's length field holds no more than 0xFFFF, whatever the msize.
    const std::string overLength = std::string(0xFFFF - 1, 'r') + "\xC3\xA9" + std::string(50, 'r');
    ServerOptions options = withPublishFile();
    options.fullProtocol = true; // an msize the server keeps
    options.publishCheck = [&](std::string_view topic) {
        return topic == "a" ? plain : topic == "b" ? straddling : overLength;
    };
    TestServer server(options);
    const struct {
        uint32_t msize;
        std::string topic;
        std::string ename;
    } cases[] = {
        {8192, "a", plain},
        {8192, "b", straddling},
        {minMsize, "a", plain.substr(0, room)},
        {minMsize, "b", straddling.substr(0, room - 1)},
        {ninep::maxMessageSize, "c", overLength.substr(0, 0xFFFF - 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.msize) + " " + c.topic);
        TestClient client(server.path);
        EXPECT_EQ(client.rpc(testing::tversion(ninep::noTag, c.msize)).msize, c.msize);
        client.rpc(testing::tattach(0));
        client.rpc(twalk(0, 1, {"publish"}));
        const ninep::Message refused = client.rpc(twrite(1, c.topic + " 1\n"));
        // Not EXPECT_EQ: a failure would print 64 KiB texts.
        EXPECT_TRUE(refused.ename == c.ename) << refused.ename.size() << " bytes, " << c.ename.size() << " expected";
        EXPECT_LE(ninep::encodeMessage(refused).size(), c.msize);
    }
}

} // namespace
} // namespace tidelark::fileserver
