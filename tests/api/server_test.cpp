// The embedding API: servers on private paths started, published into, read by
// clients, stopped while readers wait, moved, and given bad input.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <tidelark/server.h>

#include "eventreader.h"
#include "testserver.h"
#include "tool.h"
#include "tuneprobe.h"

namespace tidelark::testing {
namespace {

using namespace std::chrono_literals;
using ninep::Message;

constexpr auto patience = 5s;
constexpr uint32_t eventFid = 1;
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

bool pathExists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

Server startOn(const std::string& path, bool testFeed = false)
{
    StartResult started = start({.socketPath = path, .testFeed = testFeed});
    if (!started) throw std::runtime_error("start " + path + ": " + started.error);
    return std::move(*started.server);
}

TEST(ServerApi, PublishedEventReachesAReader)
{
    const std::string path = privateSocketPath();
    Server server = startOn(path);
    EXPECT_EQ(server.socketPath(), path);
    EXPECT_EQ(server.subscriptionCount(), 0u);
    EventReader reader(path);
    ASSERT_TRUE(eventually([&] { return server.subscriptionCount() == 1; }, patience));
    server.publish("host.load.1m", "0.42");
    EXPECT_EQ(reader.next(), "host.load.1m 0.42\n");
    server.publish("host.idle", "");
    EXPECT_EQ(reader.next(), "host.idle\n");

    TestClient other(path);
    other.attachAndWalk(eventFid);
    EXPECT_EQ(server.subscriptionCount(), 1u) << "a walk alone subscribes nothing";
    // The clunk waits behind the outstanding read, which the next event answers.
    ASSERT_TRUE(reader.client.send(tclunk(eventFid, 2)));
    server.publish("last", "1");
    const auto last = reader.client.receive();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->data, "last 1\n");
    const auto clunked = reader.client.receive();
    ASSERT_TRUE(clunked.has_value());
    EXPECT_EQ(clunked->type, ninep::Rclunk);
    EXPECT_EQ(server.subscriptionCount(), 0u);
}

TEST(ServerApi, FilterWrittenBeforeTheFirstReadSelectsTopics)
{
    const std::string path = privateSocketPath();
    Server server = startOn(path);
    EventReader hosts(path, "host.>\n");
    EventReader loads(path, "host.load.*");
    ASSERT_TRUE(eventually([&] { return server.subscriptionCount() == 2; }, patience));
    server.publish("session.abc.state", "idle");
    server.publish("host", "bare");
    server.publish("host.mem.available", "8123456");
    server.publish("host.load.5m", "0.30");
    EXPECT_EQ(hosts.next(), "host.mem.available 8123456\n");
    EXPECT_EQ(hosts.next(), "host.load.5m 0.30\n");
    EXPECT_EQ(loads.next(), "host.load.5m 0.30\n");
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

// Reads event lines on its own thread until a "t.N end" line, and checks that
// each publisher's events come in the order it published them.
struct OrderCheckingReader {
    std::string path;
    std::string filter;
    std::string onlyPrefix;
    std::atomic<bool> subscribed{false};
    std::atomic<bool> done{false};
    std::vector<std::string> faults;
    size_t lines = 0;
    std::thread thread;

    OrderCheckingReader(std::string p, std::string f, std::string prefix)
        : path(std::move(p)), filter(std::move(f)), onlyPrefix(std::move(prefix))
    {
        thread = std::thread([this] { run(); });
    }
    ~OrderCheckingReader()
    {
        if (thread.joinable()) thread.join();
    }

    void run()
    {
        std::map<std::string, long> last;
        try {
            EventReader reader(path, filter);
            subscribed = true;
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (std::chrono::steady_clock::now() < deadline) {
                const std::string line = reader.next();
                ++lines;
                const size_t blank = line.find(' ');
                if (blank == std::string::npos || line.back() != '\n' || line.rfind(onlyPrefix, 0) != 0) {
                    faults.push_back("unexpected line " + line);
                    break;
                }
                const std::string topic = line.substr(0, blank);
                const std::string payload = line.substr(blank + 1, line.size() - blank - 2);
                if (payload == "end") break;
                long n = -1;
                std::from_chars(payload.data(), payload.data() + payload.size(), n);
                if (last.contains(topic) && n <= last[topic]) faults.push_back(topic + " " + payload + " out of order");
                last[topic] = n;
            }
        } catch (const std::exception& failure) {
            faults.push_back(failure.what());
        }
        subscribed = true;
        done = true;
    }
};

TEST(ServerApi, PublishFromEightThreadsAtOnce)
{
    constexpr int publishers = 8;
    constexpr int eventsEach = 2000;
    const std::string path = privateSocketPath();
    Server server = startOn(path);
    OrderCheckingReader all(path, "*", "t.");
    OrderCheckingReader three(path, "t.3", "t.3 ");
    ASSERT_TRUE(eventually([&] { return all.subscribed && three.subscribed; }, patience));
    ASSERT_TRUE(eventually([&] { return server.subscriptionCount() == 2; }, patience));

    std::atomic<bool> publishing{true};
    std::vector<std::thread> threads;
    for (int p = 0; p < publishers; ++p) {
        threads.emplace_back([&server, p] {
            const std::string topic = "t." + std::to_string(p);
            for (int n = 0; n < eventsEach; ++n) server.publish(topic, std::to_string(n));
        });
    }
    // Subscriptions come and go while the fan-outs run.
    std::thread churn([&] {
        for (int i = 0; i < 20 && publishing; ++i) {
            EventReader passing(path, "t.*");
            passing.client.readableWithin(1ms);
            (void)server.subscriptionCount();
        }
    });
    for (auto& t : threads) t.join();
    publishing = false;
    churn.join();

    // The end marker may find a full queue, so it is offered until both have it.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!(all.done && three.done) && std::chrono::steady_clock::now() < deadline) {
        server.publish("t.3", "end");
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(all.done && three.done);
    server.stop();
    all.thread.join();
    three.thread.join();
    EXPECT_EQ(all.faults, std::vector<std::string>{});
    EXPECT_EQ(three.faults, std::vector<std::string>{});
    EXPECT_GT(all.lines, 1u);
    EXPECT_GT(three.lines, 1u);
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

// A unique directory of this test process, removed with what it holds at the end.
struct ScratchDir {
    std::string path = privateSocketPath() + ".d";
    ScratchDir() { std::filesystem::create_directory(path); }
    ~ScratchDir() { std::filesystem::remove_all(path); }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
};

// The longest path a Unix socket address holds, its terminating zero aside.
std::string longestPath(const std::string& dir)
{
    const size_t longest = sizeof(sockaddr_un{}.sun_path) - 1;
    std::string path = dir + "/";
    path += std::string(longest - path.size(), 'x');
    return path;
}

// The bounds are options of the server: each is held to as given.
TEST(ServerApi, TheBoundsAreOptions)
{
    const std::string path = privateSocketPath();
    StartResult started = start({.socketPath = path,
                                 .maxConnections = 2,
                                 .maxFids = 1,
                                 .maxSubscriptions = 1,
                                 .maxFilterLength = 3,
                                 .incompleteTimeout = 500ms});
    ASSERT_TRUE(started) << started.error;
    TestClient client(path);
    client.attachAndWalk(eventFid);
    EXPECT_EQ(client.rpc(twalk(0, eventFid + 1, {"event"})).ename, "too many fids");
    EXPECT_EQ(client.rpc(twrite(eventFid, "a.bc")).ename, "filter too long");
    TestClient second(path);
    ASSERT_TRUE(second.sendRaw(std::string("\x40", 1))); // a message that never comes whole
    // The maximum is two: a third client sees the end of the stream at once.
    TestClient third(path);
    EXPECT_TRUE(third.closedWithin(patience));
    EXPECT_TRUE(second.closedWithin(patience));
    EXPECT_EQ(client.rpc(twrite(eventFid, "a.b")).type, ninep::Rwrite);
}

TEST(ServerApi, BadInputFailsWithAReason)
{
    ScratchDir scratch;
    const std::string nonEmptyDir = scratch.path + "/full";
    std::filesystem::create_directory(nonEmptyDir);
    std::ofstream(nonEmptyDir + "/kept") << "x";
    // A file whose path no socket address holds stays where it is.
    const std::string tooLongFile = longestPath(scratch.path) + "-a-file";
    std::ofstream(tooLongFile) << "x";
    struct Case {
        const char* name;
        std::string path;
        bool errorNamesPath;
    } cases[] = {
        {"an empty path", "", false},
        {"a path one byte longer than a socket address holds", longestPath(scratch.path) + "yz", false},
        {"a path far too long", "/tmp/" + std::string(4096, 'x'), false},
        {"a file at a path too long for a socket", tooLongFile, true},
        {"a directory that does not exist", scratch.path + "/missing/x.sock", true},
        {"a non-empty directory at the path", nonEmptyDir, true},
    };
    using Call = StartResult (*)(const ServerOptions&);
    for (const auto& [callName, call] :
         {std::pair<const char*, Call>{"start", tidelark::start}, {"listen", tidelark::listen}}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(callName) + ": " + c.name);
            StartResult result;
            EXPECT_NO_THROW(result = call({.socketPath = c.path}));
            EXPECT_FALSE(result);
            EXPECT_FALSE(result.server.has_value());
            EXPECT_FALSE(result.error.empty());
            EXPECT_EQ(result.error.find('\n'), std::string::npos) << result.error;
            if (c.errorNamesPath) {
                EXPECT_NE(result.error.find(c.path), std::string::npos) << result.error;
            }
        }
    }
    // The failed start removed nothing that stood there.
    EXPECT_TRUE(pathExists(nonEmptyDir + "/kept"));
    EXPECT_TRUE(pathExists(tooLongFile));
}

// Whatever stands at the path is removed first, as the program does.
TEST(ServerApi, StartReplacesWhatStandsAtThePath)
{
    ScratchDir scratch;
    struct Case {
        const char* name;
        std::string path;
        std::function<void(const std::string&)> place;
    } cases[] = {
        {"nothing", scratch.path + "/none.sock", [](const std::string&) {}},
        {"a socket left by an earlier run", scratch.path + "/stale.sock",
         [](const std::string& p) {
             // A server whose process was killed leaves its socket file behind, bound to nobody.
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", p.c_str());
             ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
             ::close(fd);
         }},
        {"a plain file", scratch.path + "/file.sock", [](const std::string& p) { std::ofstream(p) << "x"; }},
        {"an empty directory", scratch.path + "/empty.d",
         [](const std::string& p) { std::filesystem::create_directory(p); }},
        {"nothing, on the longest path that fits", longestPath(scratch.path), [](const std::string&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.place(c.path);
        StartResult started = start({.socketPath = c.path});
        ASSERT_TRUE(started) << started.error;
        EXPECT_TRUE(started.error.empty());
        EventReader reader(c.path);
        ASSERT_TRUE(eventually([&] { return started.server->subscriptionCount() == 1; }, patience));
        started.server->publish("here", "1");
        EXPECT_EQ(reader.next(), "here 1\n");
        started.server->stop();
        EXPECT_FALSE(pathExists(c.path));
    }
}

// What onInterest was told, as "+filter" and "-filter", in order.
struct InterestCalls {
    std::mutex mu;
    std::vector<std::string> calls;
    std::function<void(std::string_view, bool)> callback()
    {
        return [this](std::string_view filter, bool interested) {
            std::lock_guard lock(mu);
            calls.push_back((interested ? "+" : "-") + std::string(filter));
        };
    }
    bool are(const std::vector<std::string>& want)
    {
        return eventually([&] {
            std::lock_guard lock(mu);
            return calls == want;
        }, patience);
    }
};

// The first and the last reader of each distinct filter text are told of;
// equal texts, white space around them removed, count once.
TEST(ServerApi, InterestIsToldForTheFirstAndLastReaderOfEachFilter)
{
    const std::string path = privateSocketPath();
    InterestCalls told;
    StartResult started = start({.socketPath = path, .onInterest = told.callback()});
    ASSERT_TRUE(started) << started.error;
    Server& server = *started.server;
    auto first = std::make_unique<EventReader>(path, "orders.>\n");
    ASSERT_TRUE(told.are({"+orders.>"}));
    auto second = std::make_unique<EventReader>(path, "  orders.>\t");
    ASSERT_TRUE(eventually([&] { return server.subscriptionCount() == 2; }, patience));
    // Calls come in order, so one owed for the second reader would come before this one.
    auto overlapping = std::make_unique<EventReader>(path, "orders.eu.*");
    ASSERT_TRUE(told.are({"+orders.>", "+orders.eu.*"}));
    auto unfiltered = std::make_unique<EventReader>(path);
    ASSERT_TRUE(told.are({"+orders.>", "+orders.eu.*", "+*"}));

    first.reset();
    ASSERT_TRUE(eventually([&] { return server.subscriptionCount() == 3; }, patience));
    overlapping.reset();
    ASSERT_TRUE(told.are({"+orders.>", "+orders.eu.*", "+*", "-orders.eu.*"}));
    second.reset();
    ASSERT_TRUE(told.are({"+orders.>", "+orders.eu.*", "+*", "-orders.eu.*", "-orders.>"}));
    // Readers still there when the server stops are told of as they go.
    server.stop();
    EXPECT_TRUE(told.are({"+orders.>", "+orders.eu.*", "+*", "-orders.eu.*", "-orders.>", "-*"}));
}

// A callback that throws is the user's fault, yet the bus has made the change
// by then: readers are still served, and no subscription outlives its reader.
TEST(ServerApi, InterestCallbackThatThrowsLosesNoSubscription)
{
    const std::string path = privateSocketPath();
    std::mutex mu;
    std::vector<std::string> lines;
    StartResult started = start({.socketPath = path,
                                 .log = [&](std::string_view message) {
                                     std::lock_guard lock(mu);
                                     lines.emplace_back(message);
                                 },
                                 .onInterest = [](std::string_view, bool) { throw std::runtime_error("no"); }});
    ASSERT_TRUE(started) << started.error;
    Server& server = *started.server;
    {
        EventReader orders(path, "orders.>");
        EventReader eu(path, "orders.eu.*");
        ASSERT_TRUE(eventually([&] { return server.subscriptionCount() == 2; }, patience));
        server.publish("orders.eu.1", "paid");
        EXPECT_EQ(orders.next(), "orders.eu.1 paid\n");
        EXPECT_EQ(eu.next(), "orders.eu.1 paid\n");
    }
    EXPECT_TRUE(eventually([&] { return server.subscriptionCount() == 0; }, patience));
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(mu);
        return lines.size() == 4;
    }, patience));
    std::lock_guard lock(mu);
    for (const std::string& line : lines) EXPECT_NE(line.find("onInterest threw"), std::string::npos) << line;
}

TEST(ServerApi, PublishToReachesOnlyTheReadersOfThatFilter)
{
    const std::string path = privateSocketPath();
    Server server = startOn(path);
    EventReader orders(path, "orders.>");
    EventReader ordersAgain(path, "orders.> ");
    EventReader eu(path, "orders.eu.*");
    EventReader unfiltered(path);
    ASSERT_TRUE(eventually([&] { return server.subscriptionCount() == 4; }, patience));
    EXPECT_TRUE(server.publishTo("orders.>", "orders.eu.1", "paid"));
    EXPECT_EQ(orders.next(), "orders.eu.1 paid\n");
    EXPECT_EQ(ordersAgain.next(), "orders.eu.1 paid\n");
    EXPECT_TRUE(server.publishTo("*", "orders.eu.2", ""));
    EXPECT_EQ(unfiltered.next(), "orders.eu.2\n");
    EXPECT_TRUE(server.publishTo("orders.eu.*", "orders.eu.3", "x"));
    EXPECT_EQ(eu.next(), "orders.eu.3 x\n");
    // Nothing else reached anyone.
    EXPECT_FALSE(orders.client.readableWithin(200ms));
    EXPECT_FALSE(ordersAgain.client.readableWithin(0ms));
    EXPECT_FALSE(unfiltered.client.readableWithin(0ms));
    EXPECT_FALSE(eu.client.readableWithin(0ms));
    server.stop();
    EXPECT_FALSE(server.publishTo("orders.>", "orders.eu.4", ""));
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

} // namespace
} // namespace tidelark::testing

namespace tidelark::testing {
namespace {

// What a reader receives until the line `last`, which is left out.
std::string linesUntil(EventReader& reader, const std::string& last)
{
    std::string got;
    while (!got.ends_with(last)) {
        const std::string data = reader.next();
        if (data.starts_with("(")) return got + data;
        got += data;
    }
    return got.substr(0, got.size() - last.size());
}

// A line must stay one line whose first word is the topic: what would break
// it is refused, and nothing of it reaches a reader.
TEST(ServerApi, PublishRefusesWhatWouldNotStayOneLine)
{
    using namespace std::string_literals;
    struct Case {
        std::string topic;
        std::string payload;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"a.b", "x y", true},
        {"a", "", true},
        {"a", "tab\tand NUL \0 stay"s, true},
        {"", "x", false},
        {"a b", "x", false},
        {"a\nforged.line x", "y", false},
        {"a\r", "x", false},
        {"a\0b"s, "x", false},
        {"a", "one\ntwo", false},
        {"a", "cr\r", false},
        {"a", "\n", false},
    };
    const std::string path = privateSocketPath();
    Server server = startOn(path);
    EventReader reader(path);
    ASSERT_TRUE(eventually([&] { return server.subscriptionCount() == 1; }, patience));
    std::string expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.topic + "|" + c.payload);
        EXPECT_EQ(server.publish(c.topic, c.payload), c.accepted);
        if (c.accepted) expected += c.topic + (c.payload.empty() ? "" : " " + c.payload) + "\n";
    }
    ASSERT_TRUE(server.publish("end", "."));
    EXPECT_EQ(linesUntil(reader, "end .\n"), expected);
}

// One rule for every way a topic enters, publish, publishTo and a forget, and
// its reason as publishRefusal names it; the bounds are options.
TEST(ServerApi, EveryWayInHoldsTopicsToOneRule)
{
    const std::string path = privateSocketPath();
    StartResult started =
        start({.socketPath = path, .retain = {">"}, .maxTopicLength = 12, .maxTopicSegments = 3});
    ASSERT_TRUE(started) << started.error;
    Server& server = *started.server;
    const struct {
        std::string topic;
        std::string refusal; // empty: taken
    } cases[] = {
        {"a.b.c", ""},
        {"twelve.bytes", ""},
        {"thirteen.byte", "topic too long"},
        {"a.b.c.d", "topic has too many segments"},
        {"a..b", "topic holds an empty segment"},
        {".a", "topic holds an empty segment"},
        {"a.", "topic holds an empty segment"},
        {"a.*", "topic holds a wildcard segment, * or >"},
        {">", "topic holds a wildcard segment, * or >"},
        {"a b", "topic holds a blank, newline, carriage return or NUL"},
        {"", "empty topic"},
    };
    EventReader reader(path, "*");
    ASSERT_TRUE(eventually([&] { return server.subscriptionCount() == 1; }, patience));
    std::string expected;
    for (const auto& c : cases) {
        SCOPED_TRACE("topic '" + c.topic + "'");
        const bool taken = c.refusal.empty();
        EXPECT_EQ(server.publishRefusal(c.topic, "v"), c.refusal);
        EXPECT_EQ(server.publish(c.topic, "v"), taken);
        EXPECT_EQ(server.publishTo("*", c.topic, "w"), taken);
        if (taken) expected += c.topic + " v\n" + c.topic + " w\n";
        EXPECT_EQ(server.forgetRetained(c.topic), taken);
    }
    EXPECT_EQ(server.publishRefusal("a.b", "x\ny"), "payload holds a newline or carriage return");
    ASSERT_TRUE(server.publish("end", "."));
    EXPECT_EQ(linesUntil(reader, "end .\n"), expected);
}

// Any bytes fit through the four escapes, and undoing them gives the bytes back.
TEST(ServerApi, EscapePayloadMakesAnyPayloadOneLine)
{
    using namespace std::string_literals;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},
        {"", ""},
        {"one\ntwo", "one\\ntwo"},
        {"cr\r\n", "cr\\r\\n"},
        {"a\0b"s, "a\\0b"},
        {"back\\slash", "back\\\\slash"},
        {"\\n", "\\\\n"},
        {"tab\t é", "tab\t é"},
    };
    const std::string path = privateSocketPath();
    Server server = startOn(path);
    EventReader reader(path);
    ASSERT_TRUE(eventually([&] { return server.subscriptionCount() == 1; }, patience));
    std::string expected;
    for (const auto& [data, escaped] : cases) {
        SCOPED_TRACE(escaped);
        EXPECT_EQ(escapePayload(data), escaped);
        std::string undone;
        for (size_t at = 0; at < escaped.size(); ++at) {
            const char c = escaped[at];
            const char next = c == '\\' ? escaped[++at] : c;
            undone += c != '\\' ? c : next == 'n' ? '\n' : next == 'r' ? '\r' : next == '0' ? '\0' : next;
        }
        EXPECT_EQ(undone, data);
        EXPECT_TRUE(server.publish("t", escapePayload(data)));
        expected += "t" + (escaped.empty() ? "" : " " + escaped) + "\n";
    }
    ASSERT_TRUE(server.publish("end", "."));
    EXPECT_EQ(linesUntil(reader, "end .\n"), expected);
}

// The socket file gets the mode asked for whatever the umask, and the umask's
// when none is asked for.
TEST(ServerApi, SocketModeSetsThePermissionBits)
{
    struct Case {
        mode_t umask;
        std::optional<unsigned> mode;
        unsigned expected;
    };
    const std::vector<Case> cases = {
        {077, 0666, 0666}, {077, 0660, 0660}, {0, 0600, 0600}, {022, std::nullopt, 0755}, {077, std::nullopt, 0700},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.umask) + " " + std::to_string(c.mode.value_or(1)));
        const mode_t previous = ::umask(c.umask);
        const std::string path = privateSocketPath();
        StartResult started = start({.socketPath = path, .socketMode = c.mode});
        ::umask(previous);
        ASSERT_TRUE(started) << started.error;
        struct stat st{};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, c.expected);
        EventReader reader(path);
        ASSERT_TRUE(eventually([&] { return started.server->subscriptionCount() == 1; }, patience));
        started.server->publish("m", "1");
        EXPECT_EQ(reader.next(), "m 1\n");
    }
    // The mode is named in octal, as it is written.
    for (const auto& [mode, named] : {std::pair{010000u, "010000"}, {0177777u, "0177777"}}) {
        const std::string path = privateSocketPath();
        StartResult refused = start({.socketPath = path, .socketMode = mode});
        EXPECT_FALSE(refused);
        EXPECT_EQ(refused.error, "listen unix " + path + ": the socket mode " + named + " is more than 07777");
        EXPECT_FALSE(pathExists(path));
    }
}

// Standard error on a file while it lives.
struct CapturedStderr {
    std::string file = privateSocketPath() + ".stderr";
    Fd saved{::dup(STDERR_FILENO)};
    CapturedStderr()
    {
        Fd to(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ::dup2(to.get(), STDERR_FILENO);
    }
    ~CapturedStderr()
    {
        restore();
        ::unlink(file.c_str());
    }
    void restore()
    {
        if (saved) ::dup2(saved.get(), STDERR_FILENO);
        saved.reset();
    }
    std::string text() const
    {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

// The log function takes the lines of the workers and of the accept loop, and
// nothing reaches standard error.
TEST(ServerApi, LogTakesEveryLineOfTheServer)
{
    std::mutex mu;
    std::vector<std::string> lines;
    const auto logged = [&](std::string_view text) {
        std::lock_guard lock(mu);
        for (const std::string& line : lines) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    };
    CapturedStderr captured;
    {
        const std::string path = privateSocketPath();
        StartResult started = start({.socketPath = path, .log = [&](std::string_view message) {
                                         std::lock_guard lock(mu);
                                         lines.emplace_back(message);
                                     }});
        ASSERT_TRUE(started) << started.error;
        // A worker's line: a message larger than any msize.
        {
            TestClient client(path);
            ASSERT_TRUE(client.sendRaw(std::string("\xff\xff\xff\x7f", 4)));
            EXPECT_TRUE(client.closedWithin(patience));
        }
        EXPECT_TRUE(eventually([&] { return logged("ninep: message of 2147483647 bytes refused"); }, patience));
        // The accept loop's line: no descriptor left for the connection.
        {
            rlimit saved{};
            ::getrlimit(RLIMIT_NOFILE, &saved);
            rlimit few = saved;
            few.rlim_cur = openDescriptorCount() + 16;
            ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
            std::vector<Fd> filling;
            for (Fd fd; (fd = Fd(::dup(STDIN_FILENO)));) filling.push_back(std::move(fd));
            // The clients' own sockets, both made before either connects, so
            // that the server's accept cannot take the descriptor the second
            // needs; the server then has none, and closes a client at once.
            filling.pop_back();
            filling.pop_back();
            Fd first(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            Fd second(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            path.copy(address.sun_path, sizeof address.sun_path - 1);
            const auto connected = [&](const Fd& fd) {
                return fd && ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
            };
            const bool bothConnected = connected(first) && connected(second);
            const bool seen = bothConnected && eventually([&] {
                return logged("accept: 1 client closed at once: out of descriptors");
            }, patience);
            filling.clear();
            ::setrlimit(RLIMIT_NOFILE, &saved);
            EXPECT_TRUE(bothConnected);
            EXPECT_TRUE(seen);
            TestClient client(path);
            client.attachAndWalk(eventFid);
        }
    }
    captured.restore();
    EXPECT_EQ(captured.text(), "");
    std::lock_guard lock(mu);
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        EXPECT_FALSE(line.starts_with("20")) << "a time stamp: " << line;
    }
}

// The counters follow connections, readers, what is published, what readers
// take and what a full queue loses; the dropping readers are counted afresh
// at each call.
TEST(ServerApi, StatsCountWhatHappens)
{
    const std::string path = privateSocketPath();
    Server server = startOn(path);
    ServerStats none = server.stats();
    EXPECT_EQ(none.connections, 0u);
    EXPECT_EQ(none.subscriptions, 0u);
    EXPECT_EQ(none.eventsPublished, 0u);
    EXPECT_EQ(none.linesDelivered, 0u);
    EXPECT_EQ(none.eventsDropped, 0u);
    EXPECT_EQ(none.droppingSubscriptions, 0u);

    std::optional<EventReader> slow(std::in_place, path, "a.>");
    EventReader keeping(path, "b.>");
    TestClient idle(path);
    ASSERT_TRUE(eventually([&] { return server.subscriptionCount() == 2; }, patience));
    // The idle client is counted once a worker has taken it, which its connect does not wait for.
    ASSERT_TRUE(eventually([&] { return server.stats().connections == 3; }, patience));
    // One is handed to the waiting read, 64 queue, the rest are lost for that reader alone.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(server.publish("a.x", std::to_string(i)));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(server.publish("b.x", std::to_string(i)));
    EXPECT_FALSE(server.publish("bad topic", "x"));
    std::string got;
    for (int i = 0; i < 3; ++i) got += keeping.next();
    EXPECT_EQ(got, "b.x 0\nb.x 1\nb.x 2\n");
    ServerStats stats;
    // The slow reader's first event is taken by its waiting read as the worker gets to it.
    EXPECT_TRUE(eventually([&] { return server.stats().linesDelivered == 4; }, patience));
    stats = server.stats();
    EXPECT_EQ(stats.connections, 3u);
    EXPECT_EQ(stats.subscriptions, 2u);
    EXPECT_EQ(stats.eventsPublished, 103u);
    EXPECT_EQ(stats.linesDelivered, 4u);
    EXPECT_EQ(stats.eventsDropped, 35u);
    EXPECT_EQ(stats.droppingSubscriptions, 0u); // counted by the calls in eventually()

    ASSERT_TRUE(server.publish("a.y", ""));
    ASSERT_TRUE(server.publishTo("a.>", "z", ""));
    stats = server.stats();
    EXPECT_EQ(stats.eventsPublished, 105u);
    EXPECT_EQ(stats.eventsDropped, 37u);
    EXPECT_EQ(stats.droppingSubscriptions, 1u);
    EXPECT_EQ(server.stats().droppingSubscriptions, 0u);

    // A reader that dropped and left still counts in the next call.
    ASSERT_TRUE(server.publish("a.y", ""));
    slow.reset();
    EXPECT_TRUE(eventually([&] { return server.subscriptionCount() == 1; }, patience));
    stats = server.stats();
    EXPECT_EQ(stats.droppingSubscriptions, 1u);
    EXPECT_EQ(stats.eventsDropped, 38u);
    EXPECT_TRUE(eventually([&] { return server.stats().connections == 2; }, patience));
    server.stop();
    stats = server.stats();
    EXPECT_EQ(stats.connections, 0u);
    EXPECT_EQ(stats.subscriptions, 0u);
    EXPECT_EQ(stats.eventsPublished, 106u);
}

// What each filter's readers lost, the most first, counted afresh at each call.
TEST(ServerApi, DropsByFilterNameTheFiltersThatLost)
{
    const std::string path = privateSocketPath();
    Server server = startOn(path);
    EXPECT_TRUE(server.dropsByFilter().empty());
    EventReader wide1(path, "a.>"), wide2(path, "a.>"), narrow(path, "a.b"), other(path, "x");
    ASSERT_TRUE(eventually([&] { return server.subscriptionCount() == 4; }, patience));
    // Each reader of a.b takes one at its waiting read and queues 64: 35 lost each.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(server.publish("a.b", std::to_string(i)));
    const std::vector<FilterDrops> drops = server.dropsByFilter();
    ASSERT_EQ(drops.size(), 2u);
    EXPECT_EQ(drops[0].filter, "a.>");
    EXPECT_EQ(drops[0].events, 70u);
    EXPECT_EQ(drops[0].readers, 2u);
    EXPECT_EQ(drops[1].filter, "a.b");
    EXPECT_EQ(drops[1].events, 35u);
    EXPECT_EQ(drops[1].readers, 1u);
    EXPECT_EQ(server.stats().eventsDropped, 105u);
    EXPECT_TRUE(server.dropsByFilter().empty());
    ASSERT_TRUE(server.publish("a.c", ""));
    const std::vector<FilterDrops> next = server.dropsByFilter();
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].filter, "a.>");
    EXPECT_EQ(next[0].events, 2u);
    EXPECT_EQ(next[0].total, 72u); // since the filter's first reader: the look before counts too
    // What the queues hold now: 64 of a.b for each reader of a.b and of a.>,
    // and the one handed to its read, if the worker has not answered it yet.
    const ServerStats stats = server.stats();
    EXPECT_GE(stats.queuedEvents, 3u * 64);
    EXPECT_LE(stats.queuedEvents, 3u * 65);
    EXPECT_GT(stats.queuedBytes, 3u * 64 * (sizeof("a.b 9") + 16 - 1));
    server.stop();
    EXPECT_TRUE(server.dropsByFilter().empty());
}

// Many publishers and readers at once while another thread reads the
// counters: the totals add up (and TSan sees no race).
TEST(ServerApi, StatsWhilePublishersRun)
{
    const std::string path = privateSocketPath();
    Server server = startOn(path);
    std::vector<std::unique_ptr<EventReader>> readers;
    for (int i = 0; i < 4; ++i) readers.push_back(std::make_unique<EventReader>(path));
    ASSERT_TRUE(eventually([&] { return server.subscriptionCount() == 4; }, patience));
    constexpr int publishers = 4;
    constexpr int each = 2000;
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        while (!done) {
            const ServerStats s = server.stats();
            EXPECT_LE(s.linesDelivered + s.eventsDropped, s.eventsPublished * 4);
            std::this_thread::sleep_for(1ms);
        }
    });
    std::vector<std::thread> threads;
    for (int p = 0; p < publishers; ++p) {
        threads.emplace_back([&server] {
            for (int i = 0; i < each; ++i) server.publish("t", "x");
        });
    }
    for (std::thread& t : threads) t.join();
    done = true;
    watcher.join();
    const ServerStats s = server.stats();
    EXPECT_EQ(s.eventsPublished, uint64_t{publishers * each});
    // Each reader took one, holds 64 and lost the rest, give or take what its worker took meanwhile.
    EXPECT_TRUE(eventually([&] {
        const ServerStats now = server.stats();
        return now.linesDelivered + now.eventsDropped + 4 * 64 >= now.eventsPublished * 4 &&
               now.linesDelivered + now.eventsDropped <= now.eventsPublished * 4;
    }, patience));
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
