// Access rules through the embedding API, for the uid this test runs as: what
// a reader and a publisher are refused, what a retained replay hands out, the
// log of refusals, and reloading the file.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <tidelark/server.h>

#include "eventreader.h"
#include "testserver.h"

namespace tidelark::testing {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t eventFid = 1;
constexpr uint32_t publishFid = 2;

// An access file of the test's own, removed after it.
struct AccessFile {
    std::string path = privateSocketPath() + ".access";
    explicit AccessFile(const std::string& text) { write(text); }
    ~AccessFile() { ::unlink(path.c_str()); }
    void write(const std::string& text) const { std::ofstream(path, std::ios::trunc) << text; }
};

std::string me()
{
    return "uid " + std::to_string(::getuid()) + "\n";
}

struct Log {
    std::mutex mu;
    std::vector<std::string> lines;
    std::function<void(std::string_view)> sink()
    {
        return [this](std::string_view line) {
            std::lock_guard lock(mu);
            lines.emplace_back(line);
        };
    }
    std::vector<std::string> matching(std::string_view part)
    {
        std::lock_guard lock(mu);
        std::vector<std::string> found;
        for (const std::string& line : lines)
            if (line.find(part) != std::string::npos) found.push_back(line);
        return found;
    }
};

// A client with fid 1 on "event" and fid 2 on "publish".
struct Client {
    TestClient c;
    uint32_t nextFid = 10;
    explicit Client(const std::string& path) : c(path)
    {
        c.attachAndWalk(eventFid);
        EXPECT_EQ(c.rpc(twalk(0, publishFid, {"publish"})).type, ninep::Rwalk);
    }
    std::string publish(const std::string& data)
    {
        const ninep::Message reply = c.rpc(twrite(publishFid, data));
        return reply.type == ninep::Rerror ? reply.ename : "ok";
    }
    // The first read of a fid of its own under the filter: the error, or the line it gave.
    std::string read(const std::string& filter)
    {
        const uint32_t fid = nextFid++;
        EXPECT_EQ(c.rpc(twalk(0, fid, {"event"})).type, ninep::Rwalk);
        EXPECT_EQ(c.rpc(twrite(fid, filter)).type, ninep::Rwrite);
        const ninep::Message reply = c.rpc(tread(fid, 8000));
        return reply.type == ninep::Rerror ? reply.ename : reply.data;
    }
};

// A reader gets no line its rules do not grant: a filter that could select
// one is refused at its first read, and a retained replay follows the filter
// it was granted. A write into "publish" with one line outside the rules
// publishes none of it, and forgetting needs the right to publish.
TEST(Access, RefusesWhatTheRulesDoNotGrant)
{
    const AccessFile rules(me() + "read a.*.me\npublish a.*.me\npublish note\n");
    Log log;
    ServerOptions options;
    options.log = log.sink();
    options.publishFile = true;
    options.accessFile = rules.path;
    options.retain = {">"};
    TestServer server(options);
    server.publish("a.1.me", "one");
    server.publish("a.2.other", "two");
    server.publish("a.3.me", "three");

    Client client(server.path);
    EXPECT_EQ(client.read("a.>"), "permission denied");
    EXPECT_EQ(client.read(""), "permission denied"); // every topic
    EXPECT_EQ(client.read("  a.*.me  "), "a.1.me one\n");
    EXPECT_EQ(server.subscriptions(), 1u);
    EventReader reader(server.path, "a.*.me"); // a connection of its own with the same rights
    EXPECT_EQ(reader.next(), "a.1.me one\n");
    EXPECT_EQ(reader.next(), "a.3.me three\n"); // a.2.other is kept, and not replayed to it
    const struct {
        std::string data;
        std::string reply;
    } writes[] = {
        {"a.4.me four\nb.1 x\n", "permission denied: b.1"},
        {"a.4.me four\na.4.them x\n", "permission denied: a.4.them"},
        {"note\n forget a.2.other\n", "permission denied: a.2.other"},
        {" forget note.x\n", "permission denied: note.x"},
        {"a.5.me five\n forget a.1.me\nnote\n", "ok"},
    };
    for (const auto& w : writes) EXPECT_EQ(client.publish(w.data), w.reply) << w.data;
    // Nothing of the refused writes was published: the next line is the allowed write's.
    EXPECT_EQ(reader.next(), "a.5.me five\n");
    EventReader late(server.path, "a.*.me");
    EXPECT_EQ(late.next(), "a.3.me three\n"); // a.1.me was forgotten
    EXPECT_EQ(late.next(), "a.5.me five\n");

    // Logged with the uid and what was refused; the second refusal within
    // the second is left out of the log and counted in the next line.
    const std::string uid = "access: uid " + std::to_string(::getuid());
    EXPECT_EQ(log.matching("access:"), std::vector<std::string>{uid + " may not read 'a.>'"});
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(client.read("b.>"), "permission denied");
    EXPECT_EQ(log.matching("access:").back(), uid + " may not read 'b.>' (and 5 refusals left out of the log before)");
    // The same refusal of the same client is logged once.
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(client.read("b.>"), "permission denied");
    EXPECT_EQ(client.publish("a.4.them x\n"), "permission denied: a.4.them");
    EXPECT_EQ(log.matching("access:").back(), uid + " may not publish 'a.4.them'");
}

// A reload applies to the filters read and the writes from then on; the
// subscriptions made before stay. A file with a fault keeps the rules.
TEST(Access, ReloadKeepsSubscriptionsAndAFaultKeepsTheRules)
{
    const AccessFile rules(me() + "read a.>\npublish >\n");
    ServerOptions options;
    options.publishFile = true;
    options.accessFile = rules.path;
    TestServer server(options);
    EventReader before(server.path, "a.>");
    ASSERT_TRUE(eventually([&] { return server.subscriptions() == 1; }));

    rules.write(me() + "read b.>\npublish >\n");
    EXPECT_EQ(server.server.reloadAccess(), "");
    server.publish("a.x", "after");
    EXPECT_EQ(before.next(), "a.x after\n");
    Client client(server.path);
    EXPECT_EQ(client.read("a.>"), "permission denied");

    rules.write(me() + "read >\nfrobnicate\n");
    EXPECT_EQ(server.server.reloadAccess(), rules.path + ":3: unknown word 'frobnicate' (user, group, uid, anyone, read, publish or token)");
    EXPECT_EQ(client.read("a.>"), "permission denied");
    ::unlink(rules.path.c_str());
    EXPECT_EQ(server.server.reloadAccess(), rules.path + ": No such file or directory");
    EventReader granted(server.path, "b.>");
    ASSERT_TRUE(eventually([&] { return server.subscriptions() == 2; }));
    server.publish("b.y", "still");
    EXPECT_EQ(granted.next(), "b.y still\n");

    TestServer open;
    EXPECT_EQ(open.server.reloadAccess(), "access: the server has no access file");
    options.socketPath = privateSocketPath();
    StartResult failed = start(options);
    EXPECT_FALSE(failed);
    EXPECT_EQ(failed.error, "access " + rules.path + ": No such file or directory");
}

// A filter written after the first read changes nothing of what the fid is
// handed: its replay goes on under the filter it was granted, past the steps
// the store hands out at a time.
TEST(Access, AFilterWrittenAfterTheFirstReadWidensNothing)
{
    const AccessFile rules(me() + "read a.*.me\n");
    ServerOptions options;
    options.accessFile = rules.path;
    options.retain = {">"};
    TestServer server(options);
    constexpr int kept = 100;
    for (int i = 0; i < kept; ++i) {
        server.publish("a." + std::to_string(1000 + i) + ".me", "mine");
        server.publish("a." + std::to_string(1000 + i) + ".them", "theirs");
    }
    TestClient c(server.path);
    c.attachAndWalk(eventFid);
    ASSERT_EQ(c.rpc(twrite(eventFid, "a.*.me")).type, ninep::Rwrite);
    EXPECT_EQ(c.rpc(tread(eventFid, 8000)).data, "a.1000.me mine\n");
    ASSERT_EQ(c.rpc(twrite(eventFid, ">")).type, ninep::Rwrite);
    server.publish("a.live.them", "theirs");
    server.publish("a.live.me", "end");
    for (int i = 1; i <= kept; ++i) {
        const std::string line = c.rpc(tread(eventFid, 8000)).data;
        const std::string expected = i < kept ? "a." + std::to_string(1000 + i) + ".me mine\n" : "a.live.me end\n";
        ASSERT_EQ(line, expected);
    }
}

} // namespace
} // namespace tidelark::testing
