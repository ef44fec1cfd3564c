// tidelark-nats, the real binary, between Debian's nats-server on a loopback
// port and 9P2000 readers of its event file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "bus/topic.h"
#include "bus/topicrule.h"
#include "natstest.h"

namespace tidelark::testing {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

constexpr auto patience = 10s;

const std::string usageLine =
    "usage: tidelark-nats [-sock PATH] [-mode OCTAL] [-nats URL] [-subject SUBJECT] [-creds FILE] [-publish]\n";

bool exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

using Nats = NatsTest;

TEST(NatsBridgeCommandLine, UsageAndFailures)
{
    {
        ToolRun run(BRIDGE_BINARY, {"-h"}, std::nullopt);
        ASSERT_TRUE(run.ended(patience));
        EXPECT_TRUE(run.exitedWith(0));
        EXPECT_TRUE(run.outText.starts_with(usageLine)) << run.outText;
        EXPECT_EQ(run.errText, "");
    }
    {
        ToolRun run(BRIDGE_BINARY, {"--help"}, std::nullopt);
        ASSERT_TRUE(run.ended(patience));
        EXPECT_TRUE(run.exitedWith(0));
        EXPECT_TRUE(run.outText.starts_with(usageLine)) << run.outText;
    }
    for (const char* flag : {"-V", "-version", "--version"}) {
        ToolRun run(BRIDGE_BINARY, {flag}, std::nullopt);
        ASSERT_TRUE(run.ended(patience));
        EXPECT_TRUE(run.exitedWith(0));
        EXPECT_EQ(run.outText, "tidelark-nats " TIDELARK_VERSION "\n");
    }
    // The first line names what is wrong; the usage follows.
    struct Case {
        std::vector<std::string> args;
        std::string first;
    };
    const std::vector<Case> bad = {
        {{"-sock"}, "-sock needs a value"},
        {{"-x", "y"}, "unknown flag -x"},
        {{"stray"}, "unexpected argument stray"},
        {{"-sock", "/tmp/a.sock", "-nats"}, "-nats needs a value"},
        {{"-h", "-h"}, "-h stands alone"},
        {{"-sock", "/tmp/a.sock", "-V"}, "-V stands alone"},
        {{"-sock", "/tmp/a.sock", "--help"}, "--help stands alone"},
        {{"--sock"}, "--sock needs a value"},
        {{"--x"}, "unknown flag --x"},
        {{"-x=1"}, "unknown flag -x=1"},
        {{"-sock=/tmp/a.sock", "-y"}, "unknown flag -y"},
        {{"-creds"}, "-creds needs a value"},
        {{"-creds="}, "-creds= needs a file"},
        {{"--creds", ""}, "--creds needs a file"},
        {{"-nats=bogus://x"}, "-nats bogus://x: the scheme is not nats or tls"},
        {{"-mode", "0999"}, "-mode needs an octal mode of at most 0777, not '0999'"},
        {{"-publish", "-mode"}, "-mode needs a value"},
        {{"-sock", "/tmp/a.sock", "--version"}, "--version stands alone"},
        {{"-retain-max", "0"}, "-retain-max needs a number of at least 1, not '0'"},
        {{"-retain-max=12x"}, "-retain-max needs a number of at least 1, not '12x'"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.first);
        ToolRun run(BRIDGE_BINARY, c.args, std::nullopt);
        ASSERT_TRUE(run.ended(patience));
        EXPECT_TRUE(run.exitedWith(2));
        EXPECT_EQ(run.errText, "tidelark-nats: " + c.first + "\n" + run.errText.substr(run.errText.find('\n') + 1));
        EXPECT_TRUE(run.errText.substr(run.errText.find('\n') + 1).starts_with(usageLine)) << run.errText;
        EXPECT_EQ(run.outText, "");
    }
}

// A URL the client library cannot use would be tried for ever: it is a usage
// error at once, named without its password, and no socket is made.
TEST(NatsBridgeCommandLine, UnusableUrlsAreUsageErrors)
{
    const std::string rawComma = "-nats: a URL after a comma holds credentials but no scheme (a \",\" in a password is %2C)";
    struct Case {
        std::string nats;
        std::string first;
    };
    const std::vector<Case> bad = {
        {"bogus://x", "-nats bogus://x: the scheme is not nats or tls"},
        {"http://127.0.0.1:4222", "-nats http://127.0.0.1:4222: the scheme is not nats or tls"},
        {"not a url", "-nats not a url: the host is no name or address"},
        {"nats://", "-nats nats://: no host"},
        {"nats://u:secret@127.0.0.1:0", "-nats nats://127.0.0.1:0: the port is not a number from 1 to 65535"},
        {"nats://u:sec/ret@127.0.0.1:0", "-nats nats://127.0.0.1:0: the port is not a number from 1 to 65535"},
        {"tls://to/ken@127.0.0.1:0", "-nats tls://127.0.0.1:0: the port is not a number from 1 to 65535"},
        {"nats://127.0.0.1:65536", "-nats nats://127.0.0.1:65536: the port is not a number from 1 to 65535"},
        {"nats://127.0.0.1:abc", "-nats nats://127.0.0.1:abc: the port is not a number from 1 to 65535"},
        {"nats://[::1:4222", "-nats nats://[::1:4222: no closing ] after the IPv6 address"},
        {"nats://127.0.0.1:4222,,nats://127.0.0.1:4223", "-nats \"\": empty"},
        {"nats://127.0.0.1:4222, tls://x y", "-nats tls://x y: the host is no name or address"},
        {"nats://u:secret%zz@127.0.0.1:4222", "-nats nats://127.0.0.1:4222: a bad percent escape in the credentials"},
        {"nats://u:secret%2@127.0.0.1:4222", "-nats nats://127.0.0.1:4222: a bad percent escape in the credentials"},
        {"nats://u:secret%00@127.0.0.1:4222", "-nats nats://127.0.0.1:4222: a bad percent escape in the credentials"},
        {"nats://u:secret@127.0.0.1:4222,nats://u:sec/ret@127.0.0.1:4223",
         "-nats nats://127.0.0.1:4223: its credentials differ from those of an earlier server of the list"},
        // A raw "," in a password cuts the URL in two: neither piece is named.
        {"nats://u:qz,jw@127.0.0.1:4222", rawComma},
        {"nats://u:12,34@127.0.0.1:4222", rawComma},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.nats);
        const std::string path = privateSocketPath();
        ToolRun run(BRIDGE_BINARY, {"-sock", path, "-nats", c.nats}, std::nullopt);
        ASSERT_TRUE(run.ended(patience));
        EXPECT_TRUE(run.exitedWith(2)) << run.errText;
        EXPECT_TRUE(run.errText.starts_with("tidelark-nats: " + c.first + "\n" + usageLine)) << run.errText;
        EXPECT_EQ(run.outText, "");
        EXPECT_FALSE(exists(path));
        for (const char* secret : {"secret", "sec/ret", "to/ken", "qz", "jw", "u:12", "34@"}) {
            EXPECT_EQ(run.errText.find(secret), std::string::npos) << secret;
        }
    }
    // What the check lets through: names, addresses, a user, no scheme, no port, a path.
    for (const std::string nats : {"nats://127.0.0.1:4222", "tls://u:p@host-1.example_x:1", "127.0.0.1", "[::1]:4222",
                                   "nats://[::1]", "localhost:4222/", "nats://a,tls://b:65535", "nats://u%3A:p%25@a",
                                   "nats://t@a,nats://b,nats://t@c"}) {
        SCOPED_TRACE(nats);
        const std::string path = privateSocketPath();
        ToolRun run(BRIDGE_BINARY, {"-sock", path, "-nats", nats}, std::nullopt);
        // Listening says the URL passed and that SIGTERM is now waited for: sent
        // earlier, while a slow start (a sanitizer, a loaded machine) has not yet
        // reached main, it would kill the bridge instead.
        EXPECT_EQ(run.readLines(1, patience), "Listening on " + path + "\n") << run.errText;
        EXPECT_FALSE(run.ended(300ms)) << run.errText;
        ::kill(run.pid, SIGTERM);
        ASSERT_TRUE(run.ended(patience));
        EXPECT_TRUE(run.exitedWith(0)) << run.errText;
    }
}

// --flag is -flag, and -flag=VALUE carries its value.
TEST(NatsBridgeCommandLine, FlagsTakeTwoDashesAndAnEqualsSign)
{
    const std::string path = privateSocketPath();
    ToolRun run(BRIDGE_BINARY, {"--sock=" + path, "-nats=nats://127.0.0.1:1", "--subject", "a.>"}, std::nullopt);
    EXPECT_EQ(run.readLines(1, patience), "Listening on " + path + "\n") << run.errText;
    std::string err;
    readLinesInto(run.err.get(), err, 1, patience);
    EXPECT_TRUE(err.ends_with(" nats: cannot connect to nats://127.0.0.1:1; trying every second\n")) << err;
    ::kill(run.pid, SIGTERM);
    ASSERT_TRUE(run.ended(patience));
    EXPECT_TRUE(run.exitedWith(0)) << run.errText;
}

// TIDELARK_SOCK names the socket as it does for the clients; -sock wins.
TEST(NatsBridgeCommandLine, ListensWhereTidelarkSockSaysUnlessSockDoes)
{
    const std::string fromEnvironment = privateSocketPath();
    const std::string fromFlag = privateSocketPath();
    const struct {
        std::string variable;
        std::vector<std::string> args;
        std::string listens;
    } cases[] = {
        {"TIDELARK_SOCK=" + fromEnvironment, {}, fromEnvironment},
        {"TIDELARK_SOCK=" + fromEnvironment, {"-sock", fromFlag}, fromFlag},
        {"TIDELARK_SOCK=", {"-sock", fromFlag}, fromFlag},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable + " " + c.listens);
        std::vector<std::string> args = {c.variable, BRIDGE_BINARY, "-nats", "nats://127.0.0.1:1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolRun run("/usr/bin/env", args, std::nullopt);
        EXPECT_EQ(run.readLines(1, patience), "Listening on " + c.listens + "\n") << run.errText;
        EXPECT_FALSE(run.ended(300ms)) << run.errText;
        ::kill(run.pid, SIGTERM);
        ASSERT_TRUE(run.ended(patience));
        EXPECT_TRUE(run.exitedWith(0)) << run.errText;
        EXPECT_FALSE(exists(c.listens));
    }
}

// A second bridge where one serves refuses, touching nothing; a socket an
// earlier run left is taken over.
TEST(NatsBridgeCommandLine, RefusesALiveSocketAndTakesOverAStaleOne)
{
    const std::string path = privateSocketPath();
    ToolRun first(BRIDGE_BINARY, {"-sock", path, "-nats", "nats://127.0.0.1:1"}, std::nullopt);
    ASSERT_EQ(first.readLines(1, patience), "Listening on " + path + "\n") << first.errText;
    struct stat before{};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    ToolRun second(BRIDGE_BINARY, {"-sock", path, "-nats", "nats://127.0.0.1:1"}, std::nullopt);
    ASSERT_TRUE(second.ended(patience));
    EXPECT_TRUE(second.exitedWith(1));
    EXPECT_EQ(second.errText, "tidelark-nats: listen unix " + path + ": another server is listening there\n");
    struct stat after{};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    ::kill(first.pid, SIGKILL); // leaves its socket behind, answered by nobody
    ASSERT_TRUE(first.ended(patience));
    ASSERT_TRUE(exists(path));
    ToolRun third(BRIDGE_BINARY, {"-sock", path, "-nats", "nats://127.0.0.1:1"}, std::nullopt);
    EXPECT_EQ(third.readLines(1, patience), "Listening on " + path + "\n") << third.errText;
    ::kill(third.pid, SIGTERM);
    ASSERT_TRUE(third.ended(patience));
    EXPECT_FALSE(exists(path));
}

TEST(NatsBridgeCommandLine, FailuresAreOneLineAndStatusOne)
{
    {
        ToolRun run(BRIDGE_BINARY, {"-sock", "/nonexistent-dir/x.sock"}, std::nullopt);
        ASSERT_TRUE(run.ended(patience));
        EXPECT_TRUE(run.exitedWith(1));
        EXPECT_EQ(run.errText, "tidelark-nats: listen unix /nonexistent-dir/x.sock: bind: No such file or directory\n");
    }
    {
        // Said before anything is listened on.
        const std::string path = privateSocketPath();
        ToolRun run(BRIDGE_BINARY, {"-sock", path, "-creds", "/nonexistent-dir/x.creds"}, std::nullopt);
        ASSERT_TRUE(run.ended(patience));
        EXPECT_TRUE(run.exitedWith(1));
        EXPECT_EQ(run.errText, "tidelark-nats: -creds /nonexistent-dir/x.creds: No such file or directory\n");
        EXPECT_EQ(run.outText, "");
        EXPECT_FALSE(exists(path));
    }
    // The client library refuses the subject before any server is asked; the
    // socket, already listened on, is removed again.
    const std::string path = privateSocketPath();
    ToolRun run(BRIDGE_BINARY, {"-sock", path, "-nats", "nats://127.0.0.1:1", "-subject", "a..b"}, std::nullopt);
    ASSERT_TRUE(run.ended(patience));
    EXPECT_TRUE(run.exitedWith(1));
    EXPECT_EQ(run.errText, "tidelark-nats: subscribe to a..b: Invalid Subject\n");
    EXPECT_FALSE(exists(path));
}

TEST_F(Nats, MessagesReachOrvekRead)
{
    BridgeRun bridge(nats.url(), ">");
    ASSERT_TRUE(bridge.listening());
    ASSERT_TRUE(bridge.logged("nats: connected to " + nats.url() + "\n", patience));
    ToolRun reader(ORVEK_BINARY, {"-sock", bridge.path, "read", "event"}, std::nullopt);
    NatsClient client(nats.url());
    bool live = false;
    const auto probeDeadline = std::chrono::steady_clock::now() + probePatience;
    while (!live && std::chrono::steady_clock::now() < probeDeadline) {
        client.publish("probe", probeData);
        live = !reader.readLines(1, 50ms).empty();
    }
    ASSERT_TRUE(live);
    client.publish("orders.eu.1", "paid 12.50");
    client.publish("sensors.kitchen.temp", "21.5");
    client.publish("empty", "");
    const std::string want = "orders.eu.1 paid 12.50\nsensors.kitchen.temp 21.5\nempty\n";
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!reader.outText.ends_with(want) && std::chrono::steady_clock::now() < deadline) {
        reader.readLines(static_cast<int>(std::count(reader.outText.begin(), reader.outText.end(), '\n')) + 1, 100ms);
    }
    EXPECT_TRUE(reader.outText.ends_with(want)) << reader.outText;
}

// For every subscription subject NATS accepts, except the whole "*" below, a
// reader with that filter gets exactly what NATS itself delivers.
TEST_F(Nats, FiltersSelectWhatNatsDelivers)
{
    const std::vector<std::string> subjects = {"a",      "b",       "A",     "a.b",     "a.c", "b.b",   "A.b",
                                               "a.b.c",  "a.c.c",   "x.b.c", "a.b.c.d", "**",  "a.**",  "a.b.**",
                                               "a.>x",   "x.y.z.w", "a.*",   "a.>"};
    const std::vector<std::string> filters = {"a",     "a.b",   "A.b",   "a.*",   "*.b",  "*.*",   "a.>",  ">",
                                              "a.*.c", "*.b.>", "a.b.>", "a.**",  "**",   "a.>x",  "*.*.*", "*.>",
                                              "a.*.>", "x.*.z.w"};
    BridgeRun bridge(nats.url(), ">");
    ASSERT_TRUE(bridge.listening());
    NatsClient publisher(nats.url());
    NatsClient direct(nats.url());
    for (const std::string& filter : filters) {
        SCOPED_TRACE(filter);
        // A subject the filter selects, wildcards turned literal, marks the end.
        std::string last;
        for (size_t start = 0; start <= filter.size();) {
            const size_t dot = std::min(filter.find('.', start), filter.size());
            const std::string segment = filter.substr(start, dot - start);
            last += (last.empty() ? "" : ".") + (segment == "*" || segment == ">" ? "end"s : segment);
            start = dot + 1;
        }
        EventReader reader(bridge.path, filter, onDemand);
        ASSERT_TRUE(probeUntilLive(publisher, reader, last));
        NatsSubscriber subscriber(direct, filter);
        std::set<std::string> expected;
        std::set<std::string> publishable; // a wildcard segment is no topic: NATS delivers it, the bridge does not
        for (const std::string& subject : subjects) {
            publisher.publish(subject, "x");
            if (bus::matchTopic(filter, subject)) expected.insert(subject);
            if (bus::matchTopic(filter, subject) && !bus::topicFault(subject, {})) publishable.insert(subject);
        }
        publisher.publish(last, "end");

        const auto natsGot = subscriber.subjectsUntil("end", patience);
        ASSERT_TRUE(natsGot);
        EXPECT_EQ(std::set<std::string>(natsGot->begin(), natsGot->end()), expected);
        EXPECT_EQ(natsGot->size(), expected.size());
        std::set<std::string> bridged;
        size_t lines = 0;
        for (;;) {
            const auto line = nextEvent(reader, patience);
            ASSERT_TRUE(line);
            if (*line == last + " end") break;
            ASSERT_TRUE(line->ends_with(" x")) << *line;
            bridged.insert(line->substr(0, line->size() - 2));
            ++lines;
        }
        EXPECT_EQ(bridged, publishable);
        EXPECT_EQ(lines, publishable.size());
    }
    EXPECT_TRUE(bridge.logged("nats: dropped a message on a.>: topic holds a wildcard segment, * or >\n", patience));
}

// The one difference: our whole filter "*" selects every topic, where NATS's
// subject "*" is one token of any name.
TEST_F(Nats, TheWholeStarReadsEveryTopic)
{
    BridgeRun bridge(nats.url(), ">");
    ASSERT_TRUE(bridge.listening());
    NatsClient publisher(nats.url());
    NatsClient direct(nats.url());
    EventReader reader(bridge.path, "*", onDemand);
    ASSERT_TRUE(probeUntilLive(publisher, reader, "p"));
    NatsSubscriber subscriber(direct, "*");
    for (const char* subject : {"a", "a.b", "a.b.c"}) publisher.publish(subject, "x");
    publisher.publish("end", "end");
    EXPECT_EQ(subscriber.subjectsUntil("end", patience), (std::vector<std::string>{"a"}));
    for (const char* want : {"a x", "a.b x", "a.b.c x", "end end"}) EXPECT_EQ(nextEvent(reader, patience), want);
}

// A payload's newlines, carriage returns, NULs and backslashes are escaped, so
// each message is one line and the escapes undo exactly.
TEST_F(Nats, PayloadsCannotBreakTheLines)
{
    struct Case {
        std::string data;
        std::string line; // after the topic
    };
    const std::vector<Case> cases = {
        {"one\ntwo", " one\\ntwo"},
        {"\n", " \\n"},
        {"a\0b"s, " a\\0b"},
        {"\0\0"s, " \\0\\0"},
        {"back\\slash", " back\\\\slash"},
        {"\\n", " \\\\n"},
        {"\\0\n", " \\\\0\\n"},
        {"cr\r\n", " cr\\r\\n"},
        {"tab\tand é stay", " tab\tand é stay"},
        {"", ""},
    };
    BridgeRun bridge(nats.url(), "frame.>");
    ASSERT_TRUE(bridge.listening());
    NatsClient publisher(nats.url());
    EventReader reader(bridge.path, "", onDemand);
    ASSERT_TRUE(probeUntilLive(publisher, reader, "frame.probe"));
    for (size_t i = 0; i < cases.size(); ++i) publisher.publish("frame." + std::to_string(i), cases[i].data);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const auto line = nextEvent(reader, patience);
        ASSERT_TRUE(line);
        EXPECT_EQ(*line, "frame." + std::to_string(i) + cases[i].line);
        std::string undone;
        for (size_t at = 0; at < cases[i].line.size(); ++at) {
            const char c = cases[i].line[at];
            if (c != '\\') {
                undone += c;
                continue;
            }
            const char next = cases[i].line[++at];
            undone += next == 'n' ? '\n' : next == 'r' ? '\r' : next == '0' ? '\0' : next;
        }
        EXPECT_EQ(undone, cases[i].data.empty() ? "" : " " + cases[i].data);
    }
}

// A message of 1 MiB passes, even when escaping makes its line longer still;
// one byte more is dropped with a log line, and the next message follows.
TEST(NatsBridgeSize, MessagesOverOneMebibyteAreDropped)
{
    if (!natsServerBinary()) GTEST_SKIP() << "nats-server is not installed (scripts/test.sh installs it)";
    NatsServer nats;
    nats.maxPayload = 2 << 20;
    ASSERT_TRUE(nats.start());
    {
        BridgeRun bridge(nats.url(), ">");
        ASSERT_TRUE(bridge.listening());
        NatsClient publisher(nats.url());
        EventReader reader(bridge.path, "big.*", onDemand);
        ASSERT_TRUE(probeUntilLive(publisher, reader, "big.probe"));
        const std::string full = std::string((1 << 20) - 1, 'a') + "\n";
        publisher.publish("big.full", full);
        publisher.publish("big.over", std::string((1 << 20) + 1, 'b'));
        publisher.publish("big.after", "x");
        EXPECT_EQ(nextEvent(reader, patience), "big.full " + full.substr(0, full.size() - 1) + "\\n");
        EXPECT_EQ(nextEvent(reader, patience), "big.after x");
        EXPECT_TRUE(bridge.logged("nats: dropped a message of 1048577 bytes on big.over: over the 1 MiB limit\n",
                                  patience))
            << bridge.run.errText;
    }
    nats_CloseAndWait(10000);
}

// A subject past the topic bounds every way into the server holds to reaches
// no reader and is said in the log, its start only; the next message follows.
// (NATS's own line bound, 4 KiB by default, keeps a subject from being longer.)
TEST_F(Nats, SubjectsPastTheTopicBoundsAreDroppedAndSaid)
{
    BridgeRun bridge(nats.url(), ">");
    ASSERT_TRUE(bridge.listening());
    NatsClient publisher(nats.url());
    EventReader reader(bridge.path, "deep.>", onDemand);
    ASSERT_TRUE(probeUntilLive(publisher, reader, "deep.probe"));
    std::string most = "deep";
    while (std::count(most.begin(), most.end(), '.') + 1 < static_cast<std::ptrdiff_t>(defaultMaxTopicSegments))
        most += "." + std::string(100, 's');
    publisher.publish(most + ".over", "x");
    publisher.publish(most, "y");
    EXPECT_EQ(nextEvent(reader, patience), most + " y");
    EXPECT_TRUE(bridge.logged("nats: dropped a message on " + most.substr(0, 128) + "... (" +
                                  std::to_string(most.size() + 5) + " bytes): topic has too many segments\n",
                              patience))
        << bridge.run.errText;
}

// Each loss and each return of the engine is one log line naming it; the
// readers stay connected and events flow again. Of a list of servers, one
// that is never there changes nothing, and no password reaches the log.
TEST_F(Nats, KeepsServingAcrossRestartsOfNats)
{
    const std::string url = "nats://tester:secret@127.0.0.1:" + std::to_string(freeLoopbackPort()) +
                            ",nats://tester:secret@127.0.0.1:" + std::to_string(nats.port);
    BridgeRun bridge(url, "r.>");
    ASSERT_TRUE(bridge.listening());
    ASSERT_TRUE(bridge.logged("nats: connected to " + nats.url() + "\n", patience)) << bridge.run.errText;
    EventReader reader(bridge.path, "", onDemand);
    {
        NatsClient publisher(nats.url());
        ASSERT_TRUE(probeUntilLive(publisher, reader, "r.probe"));
    }
    for (size_t restart = 1; restart <= 2; ++restart) {
        SCOPED_TRACE(restart);
        nats.kill();
        ASSERT_TRUE(bridge.logged("nats: lost the connection to " + nats.url() + "; reconnecting every second\n",
                                  patience, restart))
            << bridge.run.errText;
        ASSERT_TRUE(nats.start());
        ASSERT_TRUE(bridge.logged("nats: reconnected to " + nats.url() + "\n", patience, restart))
            << bridge.run.errText;
        NatsClient publisher(nats.url());
        ASSERT_TRUE(probeUntilLive(publisher, reader, "r.probe"));
        publisher.publish("r.after", std::to_string(restart));
        EXPECT_EQ(nextEvent(reader, patience), "r.after " + std::to_string(restart));
    }
    EXPECT_EQ(bridge.count("lost the connection"), 2u);
    EXPECT_EQ(bridge.count("reconnected"), 2u);
    EXPECT_EQ(bridge.run.errText.find("secret"), std::string::npos) << bridge.run.errText;
}

// A reader that falls behind loses events for itself alone; within 10 s one
// log line says how many were dropped for how many readers, and by which
// filters, the most first.
TEST_F(Nats, LogsWhatReadersDrop)
{
    BridgeRun bridge(nats.url(), "d.>");
    ASSERT_TRUE(bridge.listening());
    NatsClient publisher(nats.url());
    EventReader slow(bridge.path, "", onDemand);
    EventReader slowX(bridge.path, "d.x", onDemand);
    ASSERT_TRUE(probeUntilLive(publisher, slow, "d.probe"));
    ASSERT_TRUE(probeUntilLive(publisher, slowX, "d.x"));
    constexpr int sent = 200;
    for (int i = 0; i < sent; ++i) publisher.publish("d.x", std::to_string(i));
    for (int i = 0; i < sent; ++i) publisher.publish("d.y", std::to_string(i));
    const std::string before = "readers fell behind: ";
    ASSERT_TRUE(bridge.logged(" for 1 reader\n", 15s)) << bridge.run.errText;
    std::smatch line;
    const std::regex shape(R"(readers fell behind: (\d+) events dropped for 2 readers whose queue was full, )"
                           R"(in the last 10 s; the most by filter: "\*" (\d+) for 1 reader, "d\.x" (\d+) for 1 reader\n)");
    ASSERT_TRUE(std::regex_search(bridge.run.errText, line, shape)) << bridge.run.errText;
    const int dropped = std::stoi(line[1]), ofAll = std::stoi(line[2]), ofX = std::stoi(line[3]);
    EXPECT_EQ(dropped, ofAll + ofX);
    // Each queue holds 64 and a few probes may have been among them.
    EXPECT_GE(ofAll, 2 * sent - 64);
    EXPECT_LE(ofAll, 2 * sent);
    EXPECT_GE(ofX, sent - 64);
    EXPECT_LE(ofX, sent);
    EXPECT_EQ(bridge.count(before), 1u);
}

// The tests' engine has started only once it listens itself: a port another
// holds, such as the engine of a suite running beside, is no start, though
// something answers there.
TEST(NatsTestServer, APortAnotherHoldsIsNoStart)
{
    if (!natsServerBinary()) GTEST_SKIP() << "nats-server is not installed (scripts/test.sh installs it)";
    NatsServer other;
    ASSERT_TRUE(other.start());
    for (const bool clientPort : {true, false}) {
        SCOPED_TRACE(clientPort ? "its client port" : "its monitoring port");
        NatsServer nats;
        if (clientPort) {
            nats.port = other.port;
        } else {
            nats.monitorPort = other.monitorPort;
        }
        EXPECT_FALSE(nats.start());
        EXPECT_LT(nats.pid, 0);
    }
}

// Started before the engine, it serves the event file at once and connects
// when the engine comes.
TEST(NatsBridgeStart, ServesBeforeNatsIsThere)
{
    if (!natsServerBinary()) GTEST_SKIP() << "nats-server is not installed (scripts/test.sh installs it)";
    NatsServer nats;
    nats.port = freeLoopbackPort();
    {
        BridgeRun bridge(nats.url(), ">");
        ASSERT_TRUE(bridge.listening());
        ASSERT_TRUE(bridge.logged("nats: cannot connect to " + nats.url() + "; trying every second\n", patience))
            << bridge.run.errText;
        EventReader reader(bridge.path, "s.*", onDemand);
        EXPECT_FALSE(reader.nextLine(200ms));
        ASSERT_TRUE(nats.start());
        ASSERT_TRUE(bridge.logged("nats: connected to " + nats.url() + "\n", patience)) << bridge.run.errText;
        NatsClient publisher(nats.url());
        ASSERT_TRUE(probeUntilLive(publisher, reader, "s.probe"));
        publisher.publish("s.late", "here");
        EXPECT_EQ(nextEvent(reader, patience), "s.late here");
    }
    nats_CloseAndWait(10000);
}

// Started with no standard descriptors at all, the bridge opens /dev/null on
// each before anything else, its creds file first among what follows: a
// client's socket never gets one of their numbers. NATS need not be there.
TEST(NatsBridgeStart, OpensClosedStandardDescriptorsOnDevNull)
{
    const std::string path = privateSocketPath();
    const std::string creds = std::string(NATS_CREDS_DIR) + "/user.creds";
    const std::string url = "nats://127.0.0.1:" + std::to_string(freeLoopbackPort());
    const Fd binary(::open(BRIDGE_BINARY, O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(binary.valid());
    const pid_t pid = startWithoutStandardDescriptors(binary.get(), {"-sock", path, "-nats", url, "-creds", creds});
    ASSERT_GT(pid, 0);
    Child child(pid);
    ASSERT_TRUE(eventually([&] { return listensOn(pid, path); }, patience));
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        EXPECT_EQ(descriptorTarget(pid, fd), "/dev/null") << "descriptor " << fd;
    }
    ::kill(pid, SIGTERM);
    const int status = child.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(exists(path));
}

// A refusal is no loss: the library gives the connection up, and the bridge
// ends with the reason and status 1, its socket removed, at start or later.
TEST(NatsBridgeRefused, EndsWhenNatsRefusesItForGood)
{
    if (!natsServerBinary()) GTEST_SKIP() << "nats-server is not installed (scripts/test.sh installs it)";
    NatsServer nats;
    nats.config = "authorization { user: tester, password: right }";
    ASSERT_TRUE(nats.start());
    // At start the server's own reason is the exit's, for no credentials,
    // wrong ones, and TLS asked of a server without it.
    struct Case {
        std::string url;
        std::string reason;
    };
    const std::string at = "127.0.0.1:" + std::to_string(nats.port);
    const std::vector<Case> refused = {
        {"nats://" + at, "Authorization Violation"},
        {"nats://tester:wrong@" + at, "Authorization Violation"},
        {"nats://tester:wr/ong@" + at, "Authorization Violation"},
        {"tls://tester:right@" + at, "Secure Connection not available"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.url);
        BridgeRun bridge(c.url, ">");
        ASSERT_TRUE(bridge.run.ended(patience));
        EXPECT_TRUE(bridge.run.exitedWith(1)) << bridge.run.errText;
        // Refused for good, it does not try again, and says nothing of trying: one line, the reason.
        EXPECT_EQ(bridge.run.errText, "tidelark-nats: NATS connection closed for good: " + c.reason + "\n");
        EXPECT_FALSE(exists(bridge.path));
        EXPECT_EQ(bridge.run.errText.find("wr/ong"), std::string::npos) << bridge.run.errText;
    }
    {
        BridgeRun bridge("nats://tester:right@127.0.0.1:" + std::to_string(nats.port), ">");
        ASSERT_TRUE(bridge.listening());
        ASSERT_TRUE(bridge.logged("nats: connected to " + nats.url() + "\n", patience)) << bridge.run.errText;
        // Any other sender of the signal that carries the library's news changes nothing.
        ::kill(bridge.run.pid, SIGUSR1);
        EventReader reader(bridge.path, "", onDemand);
        nats.kill();
        nats.config = "authorization { user: tester, password: changed }";
        ASSERT_TRUE(nats.start());
        ASSERT_TRUE(bridge.run.ended(patience));
        EXPECT_TRUE(bridge.run.exitedWith(1)) << bridge.run.errText;
        EXPECT_TRUE(bridge.run.errText.ends_with("\ntidelark-nats: NATS connection closed for good: Authorization Violation\n"))
            << bridge.run.errText;
        EXPECT_FALSE(exists(bridge.path));
        EXPECT_TRUE(reader.client.closedWithin(patience));
        EXPECT_EQ(bridge.run.errText.find("right"), std::string::npos);
    }
    nats_CloseAndWait(10000);
}

// A loopback port that accepts and answers as some other protocol, or not at all.
struct NotNats {
    Fd listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    int port = freeLoopbackPort();
    std::string greeting; // sent to each client; none: silence
    std::vector<Fd> clients;
    std::atomic<bool> stopping{false};
    std::thread thread;
    explicit NotNats(std::string says) : greeting(std::move(says))
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener.get(), 16) != 0) {
            throw std::runtime_error("cannot listen on a loopback port");
        }
        thread = std::thread([this] {
            for (;;) {
                Fd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (stopping || !client) return;
                if (!greeting.empty()) writeFully(client.get(), greeting);
                clients.push_back(std::move(client));
            }
        });
    }
    ~NotNats()
    {
        stopping = true;
        ::shutdown(listener.get(), SHUT_RDWR);
        thread.join();
    }
    std::string url() const { return "nats://127.0.0.1:" + std::to_string(port); }
};

// A port that does not speak NATS is named as such, not as a timeout.
TEST(NatsBridgeRefused, APortThatIsNotNatsIsNamedSo)
{
    const struct {
        std::string greeting;
        std::string reason;
    } cases[] = {
        {"HTTP/1.1 400 Bad Request\r\n\r\n", "not a NATS server: it sent 'HTTP/1.1' where NATS sends INFO"},
        {"SSH-2.0-OpenSSH_9.2\r\n", "not a NATS server: it sent 'SSH-2.0-OpenSSH_9.2' where NATS sends INFO"},
        {"", "no NATS server answered within 2 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        NotNats port(c.greeting);
        BridgeRun bridge(port.url(), ">");
        ASSERT_TRUE(bridge.run.ended(20s));
        EXPECT_TRUE(bridge.run.exitedWith(1)) << bridge.run.errText;
        EXPECT_EQ(bridge.run.errText, "tidelark-nats: NATS connection closed for good: " + c.reason + "\n");
        EXPECT_FALSE(exists(bridge.path));
    }
    nats_CloseAndWait(10000);
}

// Sets environment variables for the programs started while it lives.
struct ScopedEnvironment {
    std::vector<std::string> names;
    explicit ScopedEnvironment(const std::vector<std::pair<std::string, std::string>>& variables)
    {
        for (const auto& [name, value] : variables) {
            ::setenv(name.c_str(), value.c_str(), 1);
            names.push_back(name);
        }
    }
    ~ScopedEnvironment()
    {
        for (const std::string& name : names) ::unsetenv(name.c_str());
    }
};

// What every local user sees of the process in ps.
std::string commandLineOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::replace(line.begin(), line.end(), '\0', ' ');
    return line;
}

std::string fileText(const std::string& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Credentials reach NATS from the environment or a credentials file, so none
// is on the command line; percent-encoded ones in a URL are decoded; a URL's
// go before the environment's.
TEST(NatsBridgeCredentials, FromTheEnvironmentOrAFileNeverTheCommandLine)
{
    if (!natsServerBinary()) GTEST_SKIP() << "nats-server is not installed (scripts/test.sh installs it)";
    const std::string creds = NATS_CREDS_DIR;
    // The server trusts the operator whose account signed the user of user.creds.
    const std::string operatorMode = "operator: " + creds + "/operator.jwt\n" + fileText(creds + "/server.conf");
    const std::string password = "pa:ss/w@rd%";
    const std::string token = "t0ken/s3cr%et";
    struct Case {
        std::string what;
        std::vector<std::string> serverFlags;
        std::string serverConfig;
        std::vector<std::pair<std::string, std::string>> environment;
        std::vector<std::string> bridgeArgs;
        std::string credentialsInUrl; // before the "@"
        std::string secret;           // never on the command line
    };
    const std::vector<Case> cases = {
        {"user and password from the environment", {"--user", "tester", "--pass", password}, "",
         {{"NATS_USER", "tester"}, {"NATS_PASSWORD", password}}, {}, "", password},
        {"token from the environment", {"--auth", token}, "", {{"NATS_TOKEN", token}}, {}, "", token},
        {"user JWT and NKey seed from a credentials file", {}, operatorMode, {}, {"-creds", creds + "/user.creds"}, "",
         "SU"},
        {"user and password percent-encoded in the URL", {"--user", "te:st", "--pass", password}, "", {}, {},
         "te%3Ast:pa%3Ass%2Fw%40rd%25", ""},
        {"token percent-encoded in the URL", {"--auth", token}, "", {}, {}, "t0ken%2Fs3cr%25et", ""},
        {"the URL's before the environment's", {"--user", "tester", "--pass", password}, "",
         {{"NATS_USER", "tester"}, {"NATS_PASSWORD", "wrong"}}, {}, "tester:pa%3Ass%2Fw%40rd%25", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NatsServer nats;
        nats.flags = c.serverFlags;
        nats.config = c.serverConfig;
        ASSERT_TRUE(nats.start());
        const std::string at = "127.0.0.1:" + std::to_string(nats.port);
        const std::string url = "nats://" + (c.credentialsInUrl.empty() ? "" : c.credentialsInUrl + "@") + at;
        {
            const ScopedEnvironment environment(c.environment);
            BridgeRun bridge(url, "c.>", c.bridgeArgs);
            ASSERT_TRUE(bridge.listening()) << bridge.run.errText;
            ASSERT_TRUE(bridge.logged("nats: connected to nats://" + at + "\n", patience)) << bridge.run.errText;
            if (!c.secret.empty()) {
                EXPECT_EQ(commandLineOf(bridge.run.pid).find(c.secret), std::string::npos);
            }
            EXPECT_EQ(bridge.run.errText.find(c.secret.empty() ? "pa:ss" : c.secret), std::string::npos);
            // The publisher proves itself through the library's options.
            NatsLogin login;
            if (!c.bridgeArgs.empty()) {
                login.credsFile = creds + "/user.creds";
            } else if (c.serverFlags[0] == "--auth") {
                login.token = token;
            } else {
                login.user = c.serverFlags[1];
                login.password = password;
            }
            NatsClient publisher("nats://" + at, login);
            EventReader reader(bridge.path, "c.>", onDemand);
            ASSERT_TRUE(probeUntilLive(publisher, reader, "c.probe"));
            publisher.publish("c.one", "through");
            EXPECT_EQ(nextEvent(reader, patience), "c.one through");
        }
        {
            // Without them the same server refuses the bridge.
            BridgeRun bridge("nats://" + at, "c.>");
            ASSERT_TRUE(bridge.run.ended(patience));
            EXPECT_TRUE(bridge.run.exitedWith(1)) << bridge.run.errText;
            EXPECT_EQ(bridge.run.errText, "tidelark-nats: NATS connection closed for good: Authorization Violation\n");
        }
    }
    nats_CloseAndWait(10000);
}

// SIGINT, SIGTERM and SIGHUP stop it in order, with NATS there or away: status 0,
// the socket removed, waiting readers let go, and no loss logged.
TEST_F(Nats, StopsInOrderOnSignals)
{
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        for (const bool natsThere : {true, false}) {
            SCOPED_TRACE(std::to_string(sig) + (natsThere ? " with NATS" : " without NATS"));
            if (natsThere && nats.pid < 0) {
                ASSERT_TRUE(nats.start());
            }
            if (!natsThere) nats.kill();
            BridgeRun bridge(nats.url(), ">");
            ASSERT_TRUE(bridge.listening());
            ASSERT_TRUE(bridge.logged(natsThere ? "nats: connected to" : "nats: cannot connect to", patience));
            EventReader reader(bridge.path, "", onDemand);
            EXPECT_FALSE(reader.nextLine(100ms)); // a read waits
            ::kill(bridge.run.pid, sig);
            ASSERT_TRUE(bridge.run.ended(patience));
            EXPECT_TRUE(bridge.run.exitedWith(0)) << bridge.run.errText;
            EXPECT_FALSE(exists(bridge.path));
            EXPECT_TRUE(reader.client.closedWithin(patience));
            EXPECT_EQ(bridge.run.errText.find("lost"), std::string::npos) << bridge.run.errText;
        }
    }
}

} // namespace
} // namespace tidelark::testing

namespace tidelark::testing {
namespace {

// With -retain, a second reader of a subject learns the last message the
// bridge delivered on it at once, before any live one.
TEST_F(Nats, ASecondReaderLearnsTheRetainedValuesAtOnce)
{
    BridgeRun bridge(nats.url(), ">", {"-retain", "state.>"});
    ASSERT_TRUE(bridge.listening());
    NatsClient publisher(nats.url());
    EventReader first(bridge.path, "state.>", onDemand);
    ASSERT_TRUE(probeUntilLive(publisher, first, "state.probe"));
    publisher.publish("state.a", "idle");
    publisher.publish("state.b", "busy");
    publisher.publish("state.a", "thinking");
    publisher.publish("other.c", "not kept");
    for (const char* want : {"state.a idle", "state.b busy", "state.a thinking"}) {
        const auto line = nextEvent(first, patience);
        ASSERT_TRUE(line.has_value());
        EXPECT_EQ(*line, want);
    }
    EventReader second(bridge.path, "state.>", onDemand);
    std::vector<std::string> replayed;
    for (int i = 0; i < 2; ++i) {
        const auto line = nextEvent(second, patience);
        ASSERT_TRUE(line.has_value());
        replayed.push_back(*line);
    }
    EXPECT_EQ(replayed, (std::vector<std::string>{"state.a thinking", "state.b busy"}));
    EventReader everything(bridge.path, ">", onDemand);
    const auto kept = nextEvent(everything, patience);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(*kept, "state.a thinking");
}

// With -retain and no -publish the file publish takes forget lines alone, and
// -retain-max bounds the subjects kept.
TEST_F(Nats, ForgetsWithoutPublishAndKeepsAtMostRetainMax)
{
    BridgeRun bridge(nats.url(), ">", {"-retain", "state.>", "-retain-max", "2"});
    ASSERT_TRUE(bridge.listening());
    NatsClient publisher(nats.url());
    EventReader first(bridge.path, "state.>", onDemand);
    ASSERT_TRUE(probeUntilLive(publisher, first, "state.probe"));
    // The probe's subject is kept too, and is the first to go past two.
    for (const char* subject : {"state.a", "state.b", "state.c"}) publisher.publish(subject, "v");
    for (const char* want : {"state.a v", "state.b v", "state.c v"}) EXPECT_EQ(nextEvent(first, patience), want);

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"forget", "state.b"}, 0, ""},
        {{"forget", "state.none"}, 0, ""},
        {{"pub", "state.d", "x"}, 1, "orvek-9p: publishing needs tidelark-nats -publish\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> args = {"-sock", bridge.path};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolRun run(ORVEK_BINARY, args, std::nullopt);
        ASSERT_TRUE(run.ended(patience));
        EXPECT_TRUE(run.exitedWith(c.status));
        EXPECT_EQ(run.errText, c.err);
    }
    // Of the two kept, state.b is forgotten: state.c alone is left.
    EventReader second(bridge.path, "state.>", onDemand);
    EXPECT_EQ(nextEvent(second, patience), "state.c v");
    publisher.publish("state.e", "live");
    EXPECT_EQ(nextEvent(second, patience), "state.e live");
}

} // namespace
} // namespace tidelark::testing
