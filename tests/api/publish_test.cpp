// The embedding API's events: published, read by filter, told of interest,
// and held to the one rule of a topic and of a line.
#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <tidelark/server.h>

#include "apitest.h"
#include "eventreader.h"
#include "testserver.h"

namespace tidelark::testing {
namespace {

using namespace std::chrono_literals;

// Runs a real server on a socket of its own in each test and compares what its clients read with
// what the program published. An event goes only to the subscriptions there when it is published,
// so the tests wait on subscriptionCount() before they publish. Since a reader gets its lines in
// order, the next expected line also shows that nothing unwanted came before it. The refusal and
// escape tests extend this with an end marker and compare all that came ahead of it. The threaded
// test keeps its faults in the reader objects and looks at them only after joining their threads.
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
    // An empty payload leaves out the blank too: the line is the topic and its newline, with no
    // trailing space.
    server.publish("host.idle", "");
    EXPECT_EQ(reader.next(), "host.idle\n");

    TestClient other(path);
    other.attachAndWalk(eventFid);
    EXPECT_EQ(server.subscriptionCount(), 1u) << "a walk alone subscribes nothing";
    // The clunk waits behind the outstanding read, which the next event answers.
    ASSERT_TRUE(reader.client.send(tclunk(eventFid, 2)));
    server.publish("last", "1");
    // Two replies are due, in this order: the read's, carrying the event, then the clunk's.
    const auto last = reader.client.receive();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->data, "last 1\n");
    const auto clunked = reader.client.receive();
    ASSERT_TRUE(clunked.has_value());
    EXPECT_EQ(clunked->type, ninep::Rclunk);
    // Read without waiting: the subscription has to be gone by the time Rclunk arrives, not some
    // time after.
    EXPECT_EQ(server.subscriptionCount(), 0u);
}

TEST(ServerApi, FilterWrittenBeforeTheFirstReadSelectsTopics)
{
    const std::string path = privateSocketPath();
    Server server = startOn(path);
    // One filter is written with a newline at its end and the other without; both must be taken.
    EventReader hosts(path, "host.>\n");
    EventReader loads(path, "host.load.*");
    ASSERT_TRUE(eventually([&] { return server.subscriptionCount() == 2; }, patience));
    server.publish("session.abc.state", "idle");
    // "host.>" needs at least one segment after "host", so the bare topic is not selected. Were it
    // delivered, it would be the first line of the reader `hosts` and fail the check below.
    server.publish("host", "bare");
    server.publish("host.mem.available", "8123456");
    server.publish("host.load.5m", "0.30");
    EXPECT_EQ(hosts.next(), "host.mem.available 8123456\n");
    EXPECT_EQ(hosts.next(), "host.load.5m 0.30\n");
    // This is the first line of `loads`: "host.mem.available" was published earlier but has "mem"
    // where the filter wants "load".
    EXPECT_EQ(loads.next(), "host.load.5m 0.30\n");
}

// Reads event lines on its own thread until a "t.N end" line, and checks that
// each publisher's events come in the order it published them.
struct OrderCheckingReader {
    std::string path;
    std::string filter;
    std::string onlyPrefix;
    std::atomic<bool> subscribed{false};
    std::atomic<bool> done{false};
    // Written by the reading thread without a lock, as is `lines`; the test may look at both only
    // after joining `thread`.
    std::vector<std::string> faults;
    size_t lines = 0;
    std::thread thread;

    OrderCheckingReader(std::string p, std::string f, std::string prefix)
        : path(std::move(p)), filter(std::move(f)), onlyPrefix(std::move(prefix))
    {
        // Started in the constructor's body, when every member is initialized, since run() uses
        // them at once. The thread holds `this`, so the object must stay where it is.
        thread = std::thread([this] { run(); });
    }
    ~OrderCheckingReader()
    {
        // The test joins the thread itself when it gets that far. This join is for an early return
        // from a failed ASSERT, where destroying a joinable std::thread would end the process.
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
                // The test for a missing blank comes first, so back() is never called on an empty
                // line. rfind with position 0 looks only at the start of the line, which makes it
                // a prefix test.
                if (blank == std::string::npos || line.back() != '\n' || line.rfind(onlyPrefix, 0) != 0) {
                    faults.push_back("unexpected line " + line);
                    break;
                }
                const std::string topic = line.substr(0, blank);
                // Cuts off the blank and the newline: "t.3 17\n" has 7 characters and its blank at
                // 3, so 7 - 3 - 2 = 2 characters are taken from position 4, "17".
                const std::string payload = line.substr(blank + 1, line.size() - blank - 2);
                if (payload == "end") break;
                // Stays -1 when the payload is not a number, which then counts as out of order
                // once the topic has had a numbered event.
                long n = -1;
                std::from_chars(payload.data(), payload.data() + payload.size(), n);
                // Gaps are allowed, because a full queue may drop events; repeats and steps back
                // are not. After 4, a 7 passes, but a second 7 or a 5 is a fault. Asking
                // contains() first keeps last[topic] from inserting a 0 that would make event 0 a
                // fault.
                if (last.contains(topic) && n <= last[topic]) faults.push_back(topic + " " + payload + " out of order");
                last[topic] = n;
            }
        } catch (const std::exception& failure) {
            // An exception leaving a thread's function would end the whole process, so it is kept
            // as a fault for the test to report.
            faults.push_back(failure.what());
        }
        // Set again for the case that the EventReader could not be made: the test then goes on to
        // report the fault rather than wait for a subscription that never comes.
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
    // The prefix ends in a blank, so only the topic "t.3" itself passes, not a longer one that
    // begins with the same text.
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
        // Ends after 20 rounds or once the publishers are joined, whichever is first, so that
        // churn.join() does not wait long.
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
        // "t.3" is the one publisher's topic that both filters select, so a single marker can end
        // both readers.
        server.publish("t.3", "end");
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(all.done && three.done);
    // Comes before the joins: if the deadline passed, a reader may still wait for a line, and
    // stopping closes its connection.
    server.stop();
    all.thread.join();
    three.thread.join();
    EXPECT_EQ(all.faults, std::vector<std::string>{});
    EXPECT_EQ(three.faults, std::vector<std::string>{});
    // The end line is counted too, so more than one line means that at least one numbered event
    // arrived.
    EXPECT_GT(all.lines, 1u);
    EXPECT_GT(three.lines, 1u);
}

// What onInterest was told, as "+filter" and "-filter", in order.
struct InterestCalls {
    std::mutex mu;
    std::vector<std::string> calls;
    // The returned function holds `this`, so this object must outlive the server that calls it; a
    // test therefore declares it before the server.
    std::function<void(std::string_view, bool)> callback()
    {
        return [this](std::string_view filter, bool interested) {
            std::lock_guard lock(mu);
            calls.push_back((interested ? "+" : "-") + std::string(filter));
        };
    }
    bool are(const std::vector<std::string>& want)
    {
        // Compares the whole list, so a call too many or out of order never becomes equal and the
        // wait runs out. It returns at the first match, so a call that comes later shows only in
        // the next comparison.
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
    // No call is expected for this reader, so its arrival can be seen only in the count.
    ASSERT_TRUE(eventually([&] { return server.subscriptionCount() == 2; }, patience));
    // Calls come in order, so one owed for the second reader would come before this one.
    auto overlapping = std::make_unique<EventReader>(path, "orders.eu.*");
    ASSERT_TRUE(told.are({"+orders.>", "+orders.eu.*"}));
    // A reader that writes no filter is told of as "*".
    auto unfiltered = std::make_unique<EventReader>(path);
    ASSERT_TRUE(told.are({"+orders.>", "+orders.eu.*", "+*"}));

    first.reset();
    // `second` still holds the same filter text, so no "-orders.>" is owed yet. Waiting for the
    // count makes sure this departure is dealt with before the next, and a wrong call would then
    // stand ahead of "-orders.eu.*".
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
    // The log callback uses the mutex and the list by reference, so both are declared before the
    // server and outlive it.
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
        // Two filters, each told of once when its reader comes and once when it goes, make four
        // throws and so four log lines.
        return lines.size() == 4;
    }, patience));
    // Declared after the server and so released before it is destroyed, when the log callback
    // might need the mutex again.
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
    // The topic would match all four filters, but publishTo goes by the filter's text: only the
    // two "orders.>" readers get it, the one written with a trailing blank among them.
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

// What a reader receives until the line `last`, which is left out.
std::string linesUntil(EventReader& reader, const std::string& last)
{
    std::string got;
    while (!got.ends_with(last)) {
        const std::string data = reader.next();
        // Data that begins with "(" ends the loop and is returned with what came before, so the
        // caller's comparison fails and shows it rather than waiting on for a marker.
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
    // The s suffix keeps the bytes after a NUL, where a plain literal would be cut. A NUL is
    // accepted in a payload but refused in a topic. Unrefused, "a\nforged.line x" with payload "y"
    // would reach readers as two lines, "a" and "forged.line x y".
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
    // Equality covers both sides: each accepted line came once and in order, and no piece of a
    // refused one came between them.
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
    // The first rows sit on the bounds: "a.b.c" has exactly 3 segments and "twelve.bytes" exactly
    // 12 bytes, and both are taken; one byte or one segment more is refused.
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
        // The filter has to be the text the reader subscribed with, so a taken topic reaches it
        // twice, with "v" and then with "w".
        EXPECT_EQ(server.publishTo("*", c.topic, "w"), taken);
        if (taken) expected += c.topic + " v\n" + c.topic + " w\n";
        // Forgetting succeeds only for a topic that is kept. The filter ">" retains every topic,
        // so the publish above has left a value to forget, and the call must come after it.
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
    // The backslash needs an escape of its own to keep two payloads apart: a newline becomes a
    // backslash and an n, while a backslash followed by an n becomes two backslashes and an n.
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
            // A backslash takes the next character with it, so an escaped backslash cannot start
            // another escape: two backslashes and an n give one backslash, then a plain n.
            const char next = c == '\\' ? escaped[++at] : c;
            undone += c != '\\' ? c : next == 'n' ? '\n' : next == 'r' ? '\r' : next == '0' ? '\0' : next;
        }
        EXPECT_EQ(undone, data);
        // publish() refuses a raw newline or carriage return, so its success here shows that the
        // escaped text holds neither.
        EXPECT_TRUE(server.publish("t", escapePayload(data)));
        expected += "t" + (escaped.empty() ? "" : " " + escaped) + "\n";
    }
    ASSERT_TRUE(server.publish("end", "."));
    EXPECT_EQ(linesUntil(reader, "end .\n"), expected);
}

} // namespace
} // namespace tidelark::testing
