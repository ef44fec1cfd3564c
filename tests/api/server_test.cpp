// The embedding API's life of a server: started, ended while readers wait,
// stopped from many threads at once, moved, and kept apart from the process.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <tidelark/server.h>

#include "apitest.h"
#include "eventreader.h"
#include "testserver.h"
#include "tool.h"
#include "tuneprobe.h"

namespace tidelark::testing {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t readCount = 8192;

// The ids of this process's threads. A thread just joined can still be listed
// for a moment (its joiner is let go before the thread is taken off the list),
// so tests compare sets of ids rather than counts: a count taken in that moment
// is one too high for good. A sanitizer runtime may add a thread of its own at
// the first thread started, so one has come and gone before the first look.
std::set<std::string> threadIds()
{
    static const bool runtimeThreadsStarted = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)runtimeThreadsStarted;
    std::set<std::string> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ids.insert(entry.path().filename().string());
    return ids;
}

// The threads listed now that were not listed in `before`.
std::set<std::string> threadsAddedTo(const std::set<std::string>& before)
{
    std::set<std::string> added;
    std::ranges::set_difference(threadIds(), before, std::inserter(added, added.end()));
    return added;
}

TEST(ServerApi, TestFeedRunsOnlyWhenAskedFor)
{
    const std::string stateTopic = "session.abc.agent.xyz.state ";
    for (bool testFeed : {false, true}) {
        SCOPED_TRACE(testFeed ? "asked for at start" : "off, then started");
        const std::string path = privateSocketPath();
        Server server = startOn(path, testFeed);
        EventReader reader(path);
        if (!testFeed) {
            // The feed ticks every 500 ms: two ticks would have come by now.
            EXPECT_FALSE(reader.client.readableWithin(1200ms));
            EXPECT_TRUE(server.startTestFeed());
            EXPECT_TRUE(server.startTestFeed()); // a second call starts no second feed
        }
        ASSERT_TRUE(reader.client.readableWithin(3s));
        // A tick publishes the state first, then up to two others: a reader
        // that came in the middle of one gets those first.
        std::string line = reader.next();
        for (int others = 0; others < 2 && line.rfind(stateTopic, 0) != 0; ++others) line = reader.next();
        EXPECT_EQ(line.rfind(stateTopic, 0), 0u) << line;
    }
}

// However the server ends, its readers' connections close, nothing of it stays
// open or running, and its socket file is gone.
TEST(ServerApi, EndingTheServerClosesWaitingReadersAndLeavesNothingBehind)
{
    for (bool byStop : {true, false}) {
        SCOPED_TRACE(byStop ? "stop()" : "destructor");
        const size_t descriptors = openDescriptorCount();
        const std::set<std::string> threads = threadIds();
        const std::string path = privateSocketPath();
        {
            std::optional<Server> server = startOn(path);
            std::vector<std::unique_ptr<EventReader>> readers;
            for (int i = 0; i < 3; ++i) readers.push_back(std::make_unique<EventReader>(path));
            TestClient idle(path);
            TestClient attached(path);
            attached.attachAndWalk(eventFid);
            ASSERT_TRUE(eventually([&] { return server->subscriptionCount() == 3; }, patience));
            const size_t clientDescriptors = 5;

            if (byStop) {
                server->stop();
                EXPECT_EQ(server->subscriptionCount(), 0u);
            } else {
                server.reset();
            }
            for (auto& reader : readers) EXPECT_TRUE(reader->client.closedWithin(patience));
            EXPECT_TRUE(idle.closedWithin(patience));
            EXPECT_TRUE(attached.closedWithin(patience));
            EXPECT_FALSE(pathExists(path));
            // stop() joins every thread of the server and closes every descriptor before it returns;
            // only the kernel's taking a joined thread off the list may lag behind it.
            EXPECT_EQ(openDescriptorCount(), descriptors + clientDescriptors)
                << descriptors << " before the start and " << clientDescriptors << " of the clients";
            EXPECT_TRUE(eventually([&] { return threadsAddedTo(threads).empty(); }, patience))
                << threadsAddedTo(threads).size() << " threads of the server still listed";
        }
        EXPECT_EQ(openDescriptorCount(), descriptors);
    }
}

TEST(ServerApi, TwoServersOnTwoPathsAreIndependent)
{
    const std::string pathA = privateSocketPath();
    const std::string pathB = privateSocketPath();
    std::optional<Server> a = startOn(pathA);
    Server b = startOn(pathB);
    EventReader readerA(pathA);
    EventReader readerB(pathB);
    ASSERT_TRUE(eventually([&] { return a->subscriptionCount() == 1 && b.subscriptionCount() == 1; }, patience));

    a->publish("only.a", "1");
    EXPECT_EQ(readerA.next(), "only.a 1\n");
    EXPECT_FALSE(readerB.client.readableWithin(300ms));
    b.publish("only.b", "2");
    EXPECT_EQ(readerB.next(), "only.b 2\n");
    EXPECT_FALSE(readerA.client.readableWithin(300ms));

    a.reset();
    EXPECT_TRUE(readerA.client.closedWithin(patience));
    EXPECT_FALSE(pathExists(pathA));
    EXPECT_TRUE(pathExists(pathB));
    EventReader late(pathB);
    ASSERT_TRUE(eventually([&] { return b.subscriptionCount() == 2; }, patience));
    b.publish("still.b", "3");
    EXPECT_EQ(readerB.next(), "still.b 3\n");
    EXPECT_EQ(late.next(), "still.b 3\n");
}

// Whether the server closes the connection once the replies it sent are read.
bool closesAfterReplies(TestClient& client)
{
    for (int replies = 0; replies < 1000; ++replies) {
        if (!client.readableWithin(patience)) return false;
        if (!client.receive()) return true;
    }
    return false;
}

// A program's publishing threads may still run while another thread stops the server.
TEST(ServerApi, StopWhilePublishersRun)
{
    const std::string path = privateSocketPath();
    Server server = startOn(path);
    std::vector<std::unique_ptr<EventReader>> readers;
    for (const char* filter : {"*", "t.*", "t.1"}) readers.push_back(std::make_unique<EventReader>(path, filter));
    ASSERT_TRUE(eventually([&] { return server.subscriptionCount() == readers.size(); }, patience));

    std::atomic<bool> publishing{true};
    std::atomic<long> published{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < 4; ++p) {
        threads.emplace_back([&, p] {
            const std::string topic = "t." + std::to_string(p);
            for (long n = 0; publishing; ++n) {
                server.publish(topic, std::to_string(n));
                published.fetch_add(1);
            }
        });
    }
    ASSERT_TRUE(eventually([&] { return published.load() > 1000; }, patience));
    server.stop();
    const long atStop = published.load();
    ASSERT_TRUE(eventually([&] { return published.load() > atStop + 1000; }, patience));
    publishing = false;
    for (auto& t : threads) t.join();
    for (auto& reader : readers) EXPECT_TRUE(closesAfterReplies(reader->client));
    EXPECT_EQ(server.subscriptionCount(), 0u);
    EXPECT_FALSE(pathExists(path));
}

TEST(ServerApi, PublishAfterStopDoesNothingAndStopTwiceIsFine)
{
    const std::string path = privateSocketPath();
    Server server = startOn(path, true);
    EventReader reader(path);
    ASSERT_TRUE(eventually([&] { return server.subscriptionCount() == 1; }, patience));
    server.stop();
    EXPECT_TRUE(reader.client.closedWithin(patience));
    for (int i = 0; i < 100; ++i) server.publish("after.stop", std::to_string(i));
    EXPECT_EQ(server.subscriptionCount(), 0u);
    server.stop();
    server.startTestFeed();
    server.publish("after.second.stop", "x");
    EXPECT_FALSE(pathExists(path));
}

// Every stop that returns has stopped the server, also one that raced another.
TEST(ServerApi, StopsAtOnceFromManyThreadsAllReturnStopped)
{
    const std::string path = privateSocketPath();
    Server server = startOn(path, true);
    EventReader reader(path);
    ASSERT_TRUE(eventually([&] { return server.subscriptionCount() == 1; }, patience));
    std::atomic<int> stoppedUnseen{0};
    std::vector<std::thread> stoppers;
    for (int i = 0; i < 4; ++i) {
        stoppers.emplace_back([&] {
            server.stop();
            if (pathExists(path) || server.subscriptionCount() != 0) ++stoppedUnseen;
        });
    }
    for (auto& t : stoppers) t.join();
    EXPECT_EQ(stoppedUnseen.load(), 0);
    EXPECT_TRUE(reader.client.closedWithin(patience));
}

// Runs fn on a thread and says whether it returned within the time; a call that
// hangs is left behind rather than hanging the test.
bool returnsWithin(std::function<void()> fn, std::chrono::milliseconds timeout)
{
    auto task = std::make_shared<std::packaged_task<void()>>(std::move(fn));
    std::future<void> finished = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    return finished.wait_for(timeout) == std::future_status::ready;
}

TEST(ServerApi, MovedFromServerIsHarmless)
{
    const std::string pathA = privateSocketPath();
    const std::string pathB = privateSocketPath();
    StartResult started = start({.socketPath = pathA});
    ASSERT_TRUE(started) << started.error;
    Server moved = std::move(*started.server);
    Server& husk = *started.server;
    husk.publish("to.nobody", "1");
    EXPECT_EQ(husk.subscriptionCount(), 0u);
    (void)husk.socketPath();
    husk.startTestFeed();
    EXPECT_TRUE(returnsWithin([&husk] { husk.serve(); }, 2000ms)) << "serve() of a moved-from server waits";
    husk.stop();
    husk.stop();

    // The owner it moved to serves on.
    EventReader readerA(pathA);
    ASSERT_TRUE(eventually([&] { return moved.subscriptionCount() == 1; }, patience));
    moved.publish("moved", "1");
    EXPECT_EQ(readerA.next(), "moved 1\n");

    // Assigning over a running server stops that one first.
    Server other = startOn(pathB);
    EventReader readerB(pathB);
    ASSERT_TRUE(eventually([&] { return other.subscriptionCount() == 1; }, patience));
    other = std::move(moved);
    EXPECT_TRUE(readerB.client.closedWithin(patience));
    EXPECT_FALSE(pathExists(pathB));
    EXPECT_EQ(other.socketPath(), pathA);
    other.publish("assigned", "2");
    EXPECT_EQ(readerA.next(), "assigned 2\n");
    moved.publish("to.nobody", "3");
    moved.stop();
    started.server.reset();
    other.publish("after.husks.end", "4");
    EXPECT_EQ(readerA.next(), "after.husks.end 4\n");
}

TEST(ServerApi, ListenAcceptsNobodyUntilServe)
{
    const std::string path = privateSocketPath();
    StartResult listened = listen({.socketPath = path});
    ASSERT_TRUE(listened) << listened.error;
    Server& server = *listened.server;
    TestClient early(path); // waits in the listen queue
    ASSERT_TRUE(early.send(tversion()));
    EXPECT_FALSE(early.readableWithin(500ms));

    std::thread serving([&server] { server.serve(); });
    const auto version = early.receive();
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(version->type, ninep::Rversion);
    early.rpc(tattach(0));
    early.rpc(twalk(0, eventFid, {"event"}));
    early.send(tread(eventFid, readCount));
    ASSERT_TRUE(eventually([&] { return server.subscriptionCount() == 1; }, patience));
    server.publish("served", "1");
    const auto line = early.receive();
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->data, "served 1\n");

    early.send(tread(eventFid, readCount));
    server.stop();
    serving.join();
    EXPECT_TRUE(early.closedWithin(patience));
    EXPECT_FALSE(pathExists(path));
}

// Whether the allocator's settings can be seen here: the sanitizers bring allocators of their own.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
constexpr bool glibcAllocator = true;
#else
constexpr bool glibcAllocator = false;
#endif

// A server changes nothing of the process unless the program asks; asked, a
// closed standard descriptor is opened on /dev/null and the allocator maps
// large blocks of its own and gives them back when they are freed. Seen in a
// process of its own, started afresh, so that it holds in any order and when
// repeated.
TEST(ServerApi, LeavesTheProcessAloneUnlessAsked)
{
    using namespace tuneprobe;
    for (const bool tune : {false, true}) {
        SCOPED_TRACE(tune ? "tuneProcess" : "left alone");
        const std::string path = privateSocketPath();
        ToolRun probe(TUNE_PROBE_BINARY, {path, tune ? tuneArgument : "alone"}, std::nullopt);
        ASSERT_TRUE(probe.ended(patience));
        ASSERT_TRUE(WIFEXITED(probe.status)) << probe.errText;
        const int seen = WEXITSTATUS(probe.status);
        ASSERT_NE(seen, startFailed) << probe.errText;
        ASSERT_NE(seen, usageFailed);
        EXPECT_EQ((seen & stdinOnDevNull) != 0, tune);
        if (glibcAllocator) {
            EXPECT_EQ((seen & largeBlockMapped) != 0, tune);
        }
        EXPECT_FALSE(pathExists(path));
    }
}

} // namespace
} // namespace tidelark::testing
