// orvek-9p's reading commands beyond one plain stream: sub, -r across a
// restart of the real daemon, -t and -j, and a terminal on either side.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <regex>
#include <tuple>

#include "testserver.h"
#include "tool.h"

namespace tidelark::testing {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

constexpr auto patience = 10s;

ServerOptions daemonLike()
{
    ServerOptions options;
    options.publishFile = true;
    options.fullProtocol = true; // as tidelarkd serves
    return options;
}

std::vector<std::string> withSock(const std::string& path, std::vector<std::string> args)
{
    args.insert(args.begin(), {"-sock", path});
    return args;
}

std::string firstLine(const std::string& text)
{
    return text.substr(0, text.find('\n') + (text.find('\n') == std::string::npos ? 0 : 1));
}

// sub subscribes and reads with no standard input; its words are filters.
TEST(OrvekSub, ReadsTheFilterItIsGiven)
{
    struct Case {
        std::vector<std::string> args; // after -sock PATH
        size_t fids; // subscribed before anything is published
        std::vector<std::pair<std::string, std::string>> publish;
        std::string out;
        std::string err; // its first line
        int status;
    };
    const std::vector<Case> cases = {
        {{"-n", "2", "sub", "a.*"}, 1, {{"a.1", "x"}, {"c.d", "no"}, {"a.2", "3"}}, "a.1 x\na.2 3\n", "", 0},
        {{"-n", "1", "-p", "1", "sub", "--", "-x.*"}, 1, {{"-x.y", "1"}}, "-x.y 1\n", "", 0},
        {{"sub"}, 0, {}, "", "orvek-9p: sub needs a FILTER\n", 2},
        {{"sub", "a.b hi"}, 0, {}, "", "orvek-9p: a filter holds no blank: to publish, use pub\n", 2},
        {{"sub", "a.*", "-x"}, 0, {}, "", "orvek-9p: -x after the command: flags come before it\n", 2},
        {{"-r=1", "sub", "a"}, 0, {}, "", "orvek-9p: -r takes no value\n", 2},
        {{"-t", "stat", "event"}, 0, {}, "", "orvek-9p: -t is for read, rdwr and sub, not stat\n", 2},
        {{"-r", "read", "notes"}, 0, {}, "", "orvek-9p: -r keeps reading a file named event, not notes\n", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back() + " " + c.out + c.err);
        TestServer server(daemonLike());
        ToolRun run(ORVEK_BINARY, withSock(server.path, c.args), std::nullopt);
        if (!c.publish.empty()) {
            ASSERT_TRUE(eventually([&] { return server.subscriptions() == c.fids; }, patience));
            EXPECT_EQ(server.connections(), 1u);
            for (const auto& [topic, payload] : c.publish) server.publish(topic, payload);
        }
        ASSERT_TRUE(run.ended(patience));
        EXPECT_TRUE(run.exitedWith(c.status)) << run.errText;
        EXPECT_EQ(run.outText, c.out);
        EXPECT_EQ(firstLine(run.errText), c.err);
        EXPECT_TRUE(eventually([&] { return server.connections() == 0; }, patience));
    }
}

// sub reads each filter through a fid of its own on one connection, the
// lines of all as they come, -n counting them all, up to the server's bound.
TEST(OrvekSub, EachFilterOnOneConnectionAndTheLinesOfAll)
{
    std::vector<std::string> tooMany = {"sub"};
    for (int i = 1; i <= 17; ++i) tooMany.push_back("f" + std::to_string(i));
    std::vector<std::string> tooManyFids = {"sub"};
    for (int i = 1; i <= 40; ++i) tooManyFids.push_back("f" + std::to_string(i));
    struct Case {
        std::vector<std::string> args; // after -sock PATH
        size_t fids;                   // subscribed before anything is published
        // Each published once the lines before it are read, and the lines
        // standard output then holds.
        std::vector<std::tuple<std::string, std::string, int>> publish;
        std::string out;
        std::string err; // its first line
        int status;
    };
    const std::vector<Case> cases = {
        {{"-n", "3", "sub", "a.*", "b.>"}, 2, {{"a.1", "x", 1}, {"c.d", "no", 1}, {"b.y.z", "2", 2}, {"a.2", "3", 3}},
         "a.1 x\nb.y.z 2\na.2 3\n", "", 0},
        // Selected by both, it comes once for each.
        {{"-n", "2", "sub", "a.*", "*"}, 2, {{"a.1", "x", 2}}, "a.1 x\na.1 x\n", "", 0},
        {{"-n", "2", "-p", "1", "-j", "sub", "x.>", "y"}, 2, {{"y", "", 1}, {"x.1", "a", 2}},
         "{\"topic\":\"y\",\"payload\":\"\"}\n{\"topic\":\"x.1\",\"payload\":\"a\"}\n", "", 0},
        // The server reads 16 fids of a connection at most.
        {tooMany, 0, {}, "", "orvek-9p: sub f17: too many subscriptions\n", 1},
        // 32 fids at most, the root's among them; each refusal names its filter.
        {tooManyFids, 0, {}, "", "orvek-9p: sub f32: too many fids\n", 1},
        {{"sub", "a", "1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17"}, 0, {}, "",
         "orvek-9p: sub 1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17: too many segments\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out + c.err);
        TestServer server(daemonLike());
        ToolRun run(ORVEK_BINARY, withSock(server.path, c.args), std::nullopt);
        if (!c.publish.empty()) {
            ASSERT_TRUE(eventually([&] { return server.subscriptions() == c.fids; }, patience));
            EXPECT_EQ(server.connections(), 1u);
            for (const auto& [topic, payload, lines] : c.publish) {
                server.publish(topic, payload);
                run.readLines(lines, patience);
            }
        }
        ASSERT_TRUE(run.ended(patience));
        EXPECT_TRUE(run.exitedWith(c.status)) << run.errText;
        EXPECT_EQ(run.outText, c.out);
        EXPECT_EQ(firstLine(run.errText), c.err);
        EXPECT_TRUE(eventually([&] { return server.connections() == 0; }, patience));
    }
    // Six fids of 64 reads each are more than the server reads ahead (256):
    // each fid's first read still reaches it, and the reads of the filters
    // with nothing to read never hold all of it, so the last filter's lines
    // go on coming, many more than its reads in flight.
    TestServer server(daemonLike());
    ToolRun run(ORVEK_BINARY, withSock(server.path, {"-n", "120", "sub", "f1", "f2", "f3", "f4", "f5", "f6"}),
                std::nullopt);
    ASSERT_TRUE(eventually([&] { return server.subscriptions() == 6; }, patience));
    std::string want;
    for (int batch = 0; batch < 2; ++batch) {
        // Fewer than a reader's queue holds at once.
        for (int i = 0; i < 60; ++i) {
            server.publish("f6", std::to_string(batch * 60 + i));
            want += "f6 " + std::to_string(batch * 60 + i) + "\n";
        }
        EXPECT_EQ(run.readLines((batch + 1) * 60, patience), want);
    }
    ASSERT_TRUE(run.ended(patience));
    EXPECT_TRUE(run.exitedWith(0)) << run.errText;
}

// tidelarkd on a path, as a user starts it.
struct Daemon {
    ToolRun run;
    Daemon(const std::string& path, std::vector<std::string> args)
        : run(TIDELARKD_BINARY, withSock(path, std::move(args)), std::nullopt)
    {
        EXPECT_EQ(run.readLines(1, patience), "Listening on " + path + "\n");
    }
    void stop()
    {
        ::kill(run.pid, SIGTERM);
        EXPECT_TRUE(run.ended(patience));
        EXPECT_TRUE(run.exitedWith(0));
    }
};

void publish(const std::string& path, const std::string& topic, const std::string& payload)
{
    ToolRun pub(ORVEK_BINARY, {"-sock", path, "pub", topic, payload}, std::nullopt);
    ASSERT_TRUE(pub.ended(patience));
    EXPECT_TRUE(pub.exitedWith(0)) << pub.errText;
}

// Until one comes back through `reader`, which then surely reads live events.
void probeUntilRead(const std::string& path, ToolRun& reader)
{
    const size_t before = std::count(reader.outText.begin(), reader.outText.end(), '\n');
    EXPECT_TRUE(eventually([&] {
        publish(path, "probe", "");
        reader.readLines(static_cast<int>(before) + 1, 50ms);
        return static_cast<size_t>(std::count(reader.outText.begin(), reader.outText.end(), '\n')) > before;
    }, patience));
}

std::vector<std::string> linesBut(const std::string& text, const std::string& left)
{
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        if (text.substr(at, nl - at) != left) lines.push_back(text.substr(at, nl - at));
    }
    return lines;
}

// -r keeps reading across a restart of the daemon on the same path: what was
// published before and after arrives, and only a retained value can come twice.
TEST(OrvekReconnect, ReadsOnAcrossARestartOfTidelarkd)
{
    const std::string path = privateSocketPath();
    const std::vector<std::string> retain = {"-retain", "st.>"};
    for (const char* command : {"read", "rdwr", "sub"}) {
        SCOPED_TRACE(command);
        auto first = std::make_unique<Daemon>(path, retain);
        publish(path, "st.a", "1");
        const std::vector<std::string> args = std::string(command) == "sub"    ? std::vector<std::string>{"-r", "sub", ">"}
                                              : std::string(command) == "rdwr" ? std::vector<std::string>{"-r", "rdwr", "event"}
                                                                               : std::vector<std::string>{"-r", "read", "event"};
        ToolRun reader(ORVEK_BINARY, withSock(path, args), std::string(command) == "rdwr" ? "*\n" : "");
        // The retained value first: the reader is subscribed.
        EXPECT_EQ(reader.readLines(1, patience), "st.a 1\n");
        publish(path, "x.1", "before");
        EXPECT_EQ(reader.readLines(2, patience), "st.a 1\nx.1 before\n");
        first->stop();
        std::string err;
        readLinesInto(reader.err.get(), err, 1, patience);
        EXPECT_EQ(err, "orvek-9p: connection lost, reconnecting\n");

        Daemon second(path, retain);
        // Retained by the new daemon, so it comes whenever the reader is back.
        publish(path, "st.b", "2");
        readLinesInto(reader.err.get(), err, 2, patience);
        EXPECT_EQ(err, "orvek-9p: connection lost, reconnecting\norvek-9p: reconnected\n");
        probeUntilRead(path, reader);
        publish(path, "x.2", "after");
        reader.readLines(static_cast<int>(std::count(reader.outText.begin(), reader.outText.end(), '\n')) + 1, patience);
        EXPECT_EQ(linesBut(reader.outText, "probe"),
                  (std::vector<std::string>{"st.a 1", "x.1 before", "st.b 2", "x.2 after"}));
        ::kill(reader.pid, SIGTERM);
        ASSERT_TRUE(reader.ended(patience));
        EXPECT_TRUE(reader.killedBy(SIGTERM));
        EXPECT_EQ(err + reader.errText, "orvek-9p: connection lost, reconnecting\norvek-9p: reconnected\n");
        second.stop();
    }
}

// Without -r a lost connection ends the reading with a failure, as before.
TEST(OrvekReconnect, WithoutItALostConnectionIsAFailure)
{
    const std::string path = privateSocketPath();
    Daemon daemon(path, {});
    ToolRun reader(ORVEK_BINARY, {"-sock", path, "sub", ">"}, std::nullopt);
    probeUntilRead(path, reader);
    daemon.stop();
    ASSERT_TRUE(reader.ended(patience));
    EXPECT_TRUE(reader.exitedWith(1));
    EXPECT_EQ(reader.errText, "orvek-9p: connection closed by server\n");
}

// With -r, a server that answers and refuses what was read before is a
// failure, not a reason to try again for ever.
TEST(OrvekReconnect, ARefusalAfterReconnectingIsAFailure)
{
    const std::string path = privateSocketPath();
    auto first = std::make_unique<Daemon>(path, std::vector<std::string>{});
    ToolRun reader(ORVEK_BINARY, {"-sock", path, "-r", "sub", "a", ">"}, std::nullopt);
    probeUntilRead(path, reader);
    first->stop();
    Daemon second(path, {"-max-subscriptions", "1"});
    ASSERT_TRUE(reader.ended(patience));
    EXPECT_TRUE(reader.exitedWith(1));
    EXPECT_EQ(reader.errText, "orvek-9p: connection lost, reconnecting\norvek-9p: reconnected\n"
                              "orvek-9p: sub >: too many subscriptions\n");
    second.stop();
}

bool havePython()
{
    ToolRun probe("/bin/sh", {"-c", "command -v python3"}, "");
    return probe.ended(patience) && probe.exitedWith(0);
}

// -j writes one JSON object a line that a JSON parser takes back to the
// topic and payload, bytes that are not UTF-8 as the code points of their
// values; -t puts the receive time first, as an RFC 3339 time.
TEST(OrvekOutput, JsonLinesParseAndTimesComeFirst)
{
    if (!havePython()) GTEST_SKIP() << "python3 is not installed: scripts/test.sh installs it";
    const struct {
        std::string topic;
        std::string payload;
        std::string parsed; // python's json.dumps of what json.loads made of the line
    } events[] = {
        {"a.b", "plain words", R"({"topic": "a.b", "payload": "plain words"})"},
        {"a.c", "", R"({"topic": "a.c", "payload": ""})"},
        {"q.\"x\\", "tab\there \x01\x1b\x7f", R"({"topic": "q.\"x\\", "payload": "tab\there \u0001\u001b\u007f"})"},
        {"u.\xc3\xa9", "\xe2\x82\xac \xf0\x9f\x98\x80", R"({"topic": "u.\u00e9", "payload": "\u20ac \ud83d\ude00"})"},
        {"bad.\xff", "\xc3 \xe0\x80\x80 \xed\xa0\x80", R"({"topic": "bad.\u00ff", "payload": "\u00c3 \u00e0\u0080\u0080 \u00ed\u00a0\u0080"})"},
    };
    const std::string script = R"(
import datetime, json, sys
for line in sys.stdin.buffer.read().decode('utf-8').splitlines():
    obj = json.loads(line)
    if 'time' in obj:
        datetime.datetime.fromisoformat(obj.pop('time'))
        print('time ', end='')
    print(json.dumps(obj))
)";
    for (const bool withTime : {false, true}) {
        SCOPED_TRACE(withTime ? "-t -j" : "-j");
        TestServer server(daemonLike());
        std::vector<std::string> args = {"-sock", server.path, "-n", std::to_string(std::size(events)), "-j", "read", "event"};
        if (withTime) args.insert(args.begin() + 2, "-t");
        ToolRun reader(ORVEK_BINARY, args, std::nullopt);
        ASSERT_TRUE(eventually([&] { return server.subscriptions() == 1; }, patience));
        for (const auto& e : events) server.publish(e.topic, e.payload);
        ASSERT_TRUE(reader.ended(patience));
        EXPECT_TRUE(reader.exitedWith(0)) << reader.errText;
        ToolRun python("/usr/bin/env", {"python3", "-c", script}, reader.outText);
        ASSERT_TRUE(python.ended(patience));
        EXPECT_TRUE(python.exitedWith(0)) << python.errText << reader.outText;
        std::string want;
        for (const auto& e : events) want += (withTime ? "time " : "") + e.parsed + "\n";
        EXPECT_EQ(python.outText, want);
    }
}

// The clock orvek-9p stamps lines with; time() may read a coarser one that
// lags it across a second's boundary.
time_t wallSeconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

// -t alone: the receive time in RFC 3339, milliseconds and the zone TZ names
// (as its offset), a blank, then the line.
TEST(OrvekOutput, TheTimeIsTheLocalZonesToTheMillisecond)
{
    const struct {
        std::string tz;
        std::string offset;
        long seconds; // east of UTC
    } zones[] = {
        {"UTC0", "+00:00", 0},
        {"XST-05:30", "+05:30", 5 * 3600 + 30 * 60},
        {"YST+03", "-03:00", -3 * 3600},
    };
    const std::regex form(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.\d{3}([+-]\d\d:\d\d) a\.b x y\n)");
    for (const auto& zone : zones) {
        SCOPED_TRACE(zone.tz);
        TestServer server(daemonLike());
        const time_t before = wallSeconds();
        ToolRun reader("/usr/bin/env", {"TZ=" + zone.tz, ORVEK_BINARY, "-sock", server.path, "-n", "1", "-t", "read", "event"},
                       std::nullopt);
        ASSERT_TRUE(eventually([&] { return server.subscriptions() == 1; }, patience));
        server.publish("a.b", "x y");
        ASSERT_TRUE(reader.ended(patience));
        const time_t after = wallSeconds();
        EXPECT_TRUE(reader.exitedWith(0)) << reader.errText;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(reader.outText, m, form)) << reader.outText;
        EXPECT_EQ(m[7].str(), zone.offset);
        // The wall clock of that zone: taken back to UTC it is the time of the run.
        tm wall{};
        wall.tm_year = std::stoi(m[1].str()) - 1900;
        wall.tm_mon = std::stoi(m[2].str()) - 1;
        wall.tm_mday = std::stoi(m[3].str());
        wall.tm_hour = std::stoi(m[4].str());
        wall.tm_min = std::stoi(m[5].str());
        wall.tm_sec = std::stoi(m[6].str());
        const time_t received = ::timegm(&wall) - zone.seconds;
        EXPECT_GE(received, before);
        EXPECT_LE(received, after);
    }
}

// At a terminal, control bytes of a line are shown escaped, so that a line
// cannot drive the terminal; into a pipe they go as they are.
TEST(OrvekTerminal, ControlBytesAreEscapedAtATerminalAndRawElsewhere)
{
    const std::string payload = "\x1b]0;title\x07 \x1b[2J\xc2\x9b\x08\x00\tkept \xc3\xa9 \\x1b \x7f"s;
    const std::string escaped = "\\x1b]0;title\\x07 \\x1b[2J\\xc2\\x9b\\x08\\x00\tkept \xc3\xa9 \\x1b \\x7f";
    const struct {
        Terminal on;
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {Terminal::output, {"-n", "1", "read", "event"}, "a.b " + escaped + "\n"},
        {Terminal::output, {"-n", "1", "sub", "a.*"}, "a.b " + escaped + "\n"},
        {Terminal::none, {"-n", "1", "read", "event"}, "a.b " + payload + "\n"},
        {Terminal::none, {"-n", "1", "sub", "a.*"}, "a.b " + payload + "\n"},
        // JSON escapes them itself, and stays JSON at a terminal.
        {Terminal::output, {"-n", "1", "-j", "read", "event"},
         R"({"topic":"a.b","payload":"\u001b]0;title\u0007 \u001b[2J\u009b\b\u0000\tkept )"
         "\xc3\xa9"
         R"( \\x1b \u007f"})"
         "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[c.args.size() - 2] + (c.on == Terminal::output ? " at a terminal" : " into a pipe"));
        TestServer server(daemonLike());
        ToolRun reader(ORVEK_BINARY, withSock(server.path, c.args), c.on, std::nullopt);
        ASSERT_TRUE(eventually([&] { return server.subscriptions() == 1; }, patience));
        server.publish("a.b", payload);
        EXPECT_EQ(reader.readLines(1, patience), c.out);
        ASSERT_TRUE(reader.ended(patience));
        EXPECT_TRUE(reader.exitedWith(0)) << reader.errText;
    }
}

// rdwr at a terminal reads as soon as its first line is written; the lines
// typed after it are written, said not to apply, and do not.
TEST(OrvekTerminal, RdwrReadsAfterTheFirstTypedLine)
{
    TestServer server(daemonLike());
    ToolRun reader(ORVEK_BINARY, {"-sock", server.path, "-n", "2", "rdwr", "event"}, Terminal::input, "a.*\n");
    ASSERT_TRUE(eventually([&] { return server.subscriptions() == 1; }, patience));
    server.publish("a.b", "1");
    EXPECT_EQ(reader.readLines(1, patience), "a.b 1\n");
    writeFully(reader.terminal.get(), "b.*\n");
    std::string err;
    readLinesInto(reader.err.get(), err, 1, patience);
    EXPECT_EQ(err, "orvek-9p: reading began after line 1: filter lines written later do not apply\n");
    server.publish("b.c", "not read");
    server.publish("a.d", "2");
    ASSERT_TRUE(reader.ended(patience));
    EXPECT_TRUE(reader.exitedWith(0)) << reader.errText;
    EXPECT_EQ(reader.outText, "a.b 1\na.d 2\n");
    // Ctrl-D before any line: reading starts with no filter.
    TestServer other(daemonLike());
    ToolRun all(ORVEK_BINARY, {"-sock", other.path, "-n", "1", "rdwr", "event"}, Terminal::input, "\x04");
    ASSERT_TRUE(eventually([&] { return other.subscriptions() == 1; }, patience));
    other.publish("z.z", "any");
    ASSERT_TRUE(all.ended(patience));
    EXPECT_EQ(all.outText, "z.z any\n");
}

} // namespace
} // namespace tidelark::testing
