// orvek-9p against the server on a private path, and against a scripted peer
// that answers each request as a case wants.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <regex>

#include "ninep/io.h"
#include "sys/unixsocket.h"
#include "testserver.h"
#include "tool.h"
#include "wire.h"

namespace tidelark::testing {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using ninep::Message;

// The upper bound handed to the waits on the tool and the server, so that something that does not
// happen ends as a failed expectation instead of a hang.
constexpr auto patience = 10s;

// The first line of the usage text. The tests compare exactly this many characters and leave what
// follows unchecked, so the help below it can change without touching them, while a new flag has
// to be added here.
const std::string usageLine =
    "usage: orvek-9p [-sock PATH] [-msize N] [-n LINES] [-p READS] [-r] [-t] [-j] COMMAND FILE | -V\n";

// The server lets go of a client's connection and subscriptions.
void expectNothingLeft(TestServer& server, size_t descriptors)
{
    // The counts are polled because the server learns of the client's end from the socket,
    // possibly after the tool has exited. The caller takes `descriptors` once the server is up and
    // before it starts the tool, so the server's own descriptors are in the count and the client's
    // connection is not.
    EXPECT_TRUE(eventually([&] { return server.subscriptions() == 0; }, patience));
    EXPECT_TRUE(eventually([&] { return server.connections() == 0; }, patience));
    EXPECT_TRUE(eventually([&] { return openDescriptorCount() == descriptors; }, patience));
}

// However read ends, by a signal while it shows lines or waits for one, or at
// a standard output closed as `| head -1` closes it, the server lets go of all
// it held for it.
TEST(OrvekLive, ReadShowsLiveLinesUntilItEndsAndLeavesNothingBehind)
{
    // No signal has the number 0, so this value can share the `ending` field with SIGINT and
    // SIGTERM.
    constexpr int closedOutput = 0; // instead of a signal
    const struct {
        const char* file;
        int ending;
        bool publishes; // two events, else the read waits for one that never comes
        std::string out;
    } cases[] = {
        {"event", SIGINT, true, "a.b x y\nc\n"},
        {"/event", SIGINT, true, "a.b x y\nc\n"},
        {"//event/", SIGINT, true, "a.b x y\nc\n"},
        {"event", SIGINT, false, ""},
        {"event", SIGTERM, false, ""},
        {"event", closedOutput, true, "a.b x y\nc\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.ending == closedOutput ? " output closed" : " signal ") +
                     (c.ending == closedOutput ? "" : std::to_string(c.ending)));
        TestServer server;
        const size_t descriptors = openDescriptorCount();
        ToolRun run(ORVEK_BINARY, {"-sock", server.path, "read", c.file}, std::nullopt);
        // The subscription shows that the tool has got as far as the event file. An event
        // published before that would have no reader to go to, and the expected lines would be
        // missing.
        ASSERT_TRUE(eventually([&] { return server.subscriptions() == 1; }, patience));
        if (c.publishes) {
            server.publish("a.b", "x y");
            // An event with an empty payload is shown as its topic alone, with no blank after it:
            // "c\n".
            server.publish("c", "");
            EXPECT_EQ(run.readLines(2, patience), c.out);
        }
        if (c.ending == closedOutput) {
            // Dropping the read end is not noticed by the tool until it writes, so ending it takes
            // both this and a further event.
            run.out.reset();
            // The next line meets the closed pipe.
            EXPECT_TRUE(eventually([&] {
                // One publish may not be enough, as the line can still be on its way when the 10
                // ms are over. Each round sends another until the tool has ended.
                server.publish("more", "");
                return run.ended(10ms);
            }, patience));
            // A closed output counts as a normal end: the tool has to exit with 0 and not die of
            // SIGPIPE. In the other branch the signal itself must be the cause of death, not an
            // exit status chosen in a handler.
            EXPECT_TRUE(run.exitedWith(0));
        } else {
            ::kill(run.pid, c.ending);
            ASSERT_TRUE(run.ended(patience));
            EXPECT_TRUE(run.killedBy(c.ending));
            EXPECT_EQ(run.outText, c.out);
        }
        EXPECT_EQ(run.errText, "");
        expectNothingLeft(server, descriptors);
    }
}

TEST(OrvekLive, RdwrWritesTheFilterBeforeReading)
{
    TestServer server;
    ToolRun run(ORVEK_BINARY, {"-sock", server.path, "rdwr", "event"}, "a.*\n");
    // The filter a.* takes exactly one more name after "a". Of the four events, c.d differs in its
    // first name and a.b.c has one name too many, so the first and the last are left.
    ASSERT_TRUE(eventually([&] { return server.subscriptions() == 1; }, patience));
    server.publish("a.b", "1");
    server.publish("c.d", "2");
    server.publish("a.b.c", "3");
    server.publish("a.e", "4");
    EXPECT_EQ(run.readLines(2, patience), "a.b 1\na.e 4\n");
}

// Each line is a write, and each write to event replaces the filter: rdwr says so.
TEST(OrvekLive, RdwrSaysThatOnlyTheLastOfSeveralFiltersApplies)
{
    // A last line without a newline counts as a filter line too: "a.*\nx.y\nc.*" makes 3. A single
    // filter, with or without its newline, gives no message.
    const struct {
        std::string input;
        std::string err;
    } cases[] = {
        {"a.*\nc.*\n", "orvek-9p: 2 filter lines written: only the last applies\n"},
        {"a.*\nx.y\nc.*", "orvek-9p: 3 filter lines written: only the last applies\n"},
        {"c.*\n", ""},
        {"c.*", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        TestServer server;
        // With -n 1 the run ends after one line, so that line tells which filter was in force. a.b
        // is published first and would be the line shown if an earlier a.* still applied; "c.d 2"
        // shows that c.* replaced it.
        ToolRun run(ORVEK_BINARY, {"-sock", server.path, "-n", "1", "rdwr", "event"}, c.input);
        ASSERT_TRUE(eventually([&] { return server.subscriptions() == 1; }, patience));
        server.publish("a.b", "1");
        server.publish("c.d", "2");
        ASSERT_TRUE(run.ended(patience));
        EXPECT_TRUE(run.exitedWith(0));
        EXPECT_EQ(run.outText, "c.d 2\n");
        EXPECT_EQ(run.errText, c.err);
    }
}

// A filter line longer than a write holds fails: cut in two, the event file
// would keep the end of it as the filter.
TEST(OrvekLive, RdwrAndWriteRefuseALineLongerThanAWrite)
{
    // An msize of 256 leaves 256 - 24 = 232 bytes of data in a write, and this line has 2 + 240 =
    // 242. It is a well-formed filter otherwise, so its length is the one thing to refuse.
    const std::string tooLong = "a." + std::string(240, 'b');
    const struct {
        const char* command;
        std::string input;
        std::string err;
    } cases[] = {
        {"rdwr", tooLong + "\n", "orvek-9p: line 1 is longer than the 232 bytes a write holds (-msize raises it)\n"},
        {"rdwr", "a.*\n" + tooLong, "orvek-9p: line 2 is longer than the 232 bytes a write holds (-msize raises it)\n"},
        {"write", "a.*\n" + tooLong + "\n", "orvek-9p: line 2 is longer than the 232 bytes a write holds (-msize raises it)\n"},
        {"write", tooLong, "orvek-9p: line 1 is longer than the 232 bytes a write holds (-msize raises it)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + ": " + c.err);
        TestServer server;
        const size_t descriptors = openDescriptorCount();
        // The rows put the long line first and second, with and without a newline at its end,
        // since the tool has to count lines rightly and notice the length even where the input
        // just stops.
        ToolRun run(ORVEK_BINARY, {"-sock", server.path, "-msize", "256", c.command, "event"}, c.input);
        ASSERT_TRUE(run.ended(patience));
        EXPECT_TRUE(run.exitedWith(1));
        EXPECT_EQ(run.outText, "");
        EXPECT_EQ(run.errText, c.err);
        // The failure comes after the tool has connected, so the server must have let go of that
        // connection as well.
        expectNothingLeft(server, descriptors);
    }
}

// Every flag form names the socket, and TIDELARK_SOCK does when no flag does.
TEST(OrvekLive, TheSocketComesFromAFlagInAnyFormOrTheEnvironment)
{
    TestServer server;
    // Nothing listens on this path. Where the environment names it and a flag names the real
    // server, success proves that the flag wins; where no flag is given, the error proves that the
    // environment was used.
    const std::string gone = privateSocketPath();
    const std::string entry = "event 0666 0 (0000000000000000 0 )\n";
    const struct {
        // "-u TIDELARK_SOCK" removes a value inherited from the shell that runs the tests. Without
        // it a flag that was ignored could go unnoticed.
        std::vector<std::string> env; // for env(1), before the program
        std::vector<std::string> args;
        std::string out;
        std::string err;
    } cases[] = {
        {{"-u", "TIDELARK_SOCK"}, {"--sock", server.path, "stat", "event"}, entry, ""},
        {{"-u", "TIDELARK_SOCK"}, {"-sock=" + server.path, "stat", "event"}, entry, ""},
        {{"-u", "TIDELARK_SOCK"}, {"--sock=" + server.path, "--msize=256", "-n=1", "stat", "event"}, entry, ""},
        {{"TIDELARK_SOCK=" + server.path}, {"stat", "event"}, entry, ""},
        {{"TIDELARK_SOCK=" + server.path}, {"--", "stat", "/event"}, entry, ""},
        {{"TIDELARK_SOCK=" + gone}, {"-sock", server.path, "stat", "event"}, entry, ""},
        {{"TIDELARK_SOCK=" + gone}, {"stat", "event"}, "",
         "orvek-9p: cannot connect to " + gone + ": No such file or directory\n"},
        {{"TIDELARK_SOCK=" + server.path}, {"write", "nosuch"}, "", "orvek-9p: nosuch: not found\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env[0] + " " + c.args[0]);
        // env(1) wants its own options and assignments first, then the program, then that
        // program's arguments, so the three parts are joined in this order.
        std::vector<std::string> args = c.env;
        args.push_back(ORVEK_BINARY);
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolRun run("/usr/bin/env", args, "");
        ASSERT_TRUE(run.ended(patience));
        // The exit status follows from the row: one that expects an error text must end with 1,
        // the others with 0.
        EXPECT_TRUE(run.exitedWith(c.err.empty() ? 0 : 1));
        EXPECT_EQ(run.outText, c.out);
        EXPECT_EQ(run.errText, c.err);
    }
    // read as well: the environment's server streams.
    ToolRun run("/usr/bin/env", {"TIDELARK_SOCK=" + server.path, ORVEK_BINARY, "-n", "1", "read", "event"}, "");
    ASSERT_TRUE(eventually([&] { return server.subscriptions() == 1; }, patience));
    server.publish("a.b", "1");
    ASSERT_TRUE(run.ended(patience));
    EXPECT_TRUE(run.exitedWith(0));
    EXPECT_EQ(run.outText, "a.b 1\n");
}

TEST(OrvekLive, StatPrintsTheEntryOnOneLine)
{
    TestServer server;
    const size_t descriptors = openDescriptorCount();
    ToolRun run(ORVEK_BINARY, {"-sock", server.path, "stat", "event"}, std::nullopt);
    ASSERT_TRUE(run.ended(patience));
    EXPECT_TRUE(run.exitedWith(0));
    // The parentheses hold the qid: its path in 16 hex digits, its version and its type. A
    // directory shows the letter d as its type; a plain file shows nothing, which leaves the blank
    // before the closing parenthesis.
    EXPECT_EQ(run.outText, "event 0666 0 (0000000000000000 0 )\n");
    EXPECT_EQ(run.errText, "");
    expectNothingLeft(server, descriptors);
}

// Run through a shell that closes the standard descriptors `closing` names
// ("<&-", ">&-", "2>&-") before orvek-9p starts.
std::vector<std::string> withClosed(const std::string& closing, std::vector<std::string> args)
{
    // With "sh -c" the first argument after the script becomes $0 and the rest become "$@", so no
    // argument needs quoting. exec puts orvek-9p in the shell's place: the process the test
    // started is then the tool itself, and its exit status is the one seen.
    std::vector<std::string> all = {"-c", "exec \"$0\" \"$@\" " + closing, ORVEK_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

// A closed standard descriptor takes no socket: the socket then held
// descriptor 1 and took the event lines, or descriptor 0 and hung rdwr.
TEST(OrvekLive, ClosedStandardDescriptorsTakeNoSocket)
{
    struct Case {
        std::string closing;
        std::vector<std::string> args; // after -sock PATH
        bool waitsForEvent;            // ends only once an event comes
        std::string out;
    };
    // The rows close each standard descriptor alone under a command that would suffer from it, and
    // then all three at once. open and socket hand out the lowest free number, so a program
    // started this way could otherwise get its connection as 0, 1 or 2.
    const std::vector<Case> cases = {
        {">&-", {"read", "event"}, true, ""},
        {">&-", {"rdwr", "event"}, true, ""},
        {">&-", {"stat", "event"}, false, ""},
        {"<&-", {"write", "event"}, false, ""},
        {"<&-", {"-n", "1", "rdwr", "event"}, true, "a.b 1\n"},
        {"2>&-", {"-n", "1", "read", "event"}, true, "a.b 1\n"},
        {"<&- >&- 2>&-", {"read", "event"}, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.closing + " " + c.args[c.args.size() - 2]);
        TestServer server;
        std::vector<std::string> args = {"-sock", server.path};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolRun run("/bin/sh", withClosed(c.closing, args), "");
        if (c.waitsForEvent) {
            ASSERT_TRUE(eventually([&] { return server.subscriptions() == 1; }, patience));
            // Publishing again and again does not disturb the expected output: the waiting rows
            // that show a line stop after one through -n 1, and the others have no standard output
            // to show anything on.
            EXPECT_TRUE(eventually([&] {
                server.publish("a.b", "1");
                return run.ended(10ms);
            }, patience));
        }
        ASSERT_TRUE(run.ended(patience));
        EXPECT_TRUE(run.exitedWith(0)) << run.errText;
        EXPECT_EQ(run.outText, c.out);
        // Writing to an output that was closed from the start must end the run as quietly as a
        // reader that went away: status 0 and no message.
        EXPECT_EQ(run.errText, "");
        EXPECT_TRUE(eventually([&] { return server.connections() == 0; }, patience));
    }
}

// -n ends read and rdwr after that many lines, cut inside a reply that holds more.
TEST(OrvekLive, LinesOptionStopsAfterThatManyLines)
{
    struct Case {
        std::vector<std::string> args; // after -sock PATH
        std::optional<std::string> input;
        std::string out;
    };
    // In the rdwr row c.d is left out by the filter before -n counts, so the two lines are the
    // first and the third event.
    const std::vector<Case> cases = {
        {{"-n", "1", "read", "event"}, std::nullopt, "a.b 1\n"},
        {{"-n", "2", "read", "event"}, std::nullopt, "a.b 1\nc.d 2\n"},
        {{"-n", "3", "read", "event"}, std::nullopt, "a.b 1\nc.d 2\na.e 3\n"},
        {{"-n", "2", "rdwr", "event"}, "a.*\n", "a.b 1\na.e 3\n"},
        {{"-msize", "256", "-n", "2", "read", "event"}, std::nullopt, "a.b 1\nc.d 2\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        TestServer server;
        std::vector<std::string> args = {"-sock", server.path};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolRun run(ORVEK_BINARY, args, c.input);
        ASSERT_TRUE(eventually([&] { return server.subscriptions() == 1; }, patience));
        // Published at once, so that one reply may hold them all.
        server.publish("a.b", "1");
        server.publish("c.d", "2");
        server.publish("a.e", "3");
        // This event lies beyond the -n of each row. A tool that printed the rest of a reply after
        // reaching its number would show it.
        server.publish("a.f", "4");
        ASSERT_TRUE(run.ended(patience));
        EXPECT_TRUE(run.exitedWith(0)) << run.errText;
        EXPECT_EQ(run.outText, c.out);
        EXPECT_EQ(run.errText, "");
        EXPECT_TRUE(eventually([&] { return server.subscriptions() == 0; }, patience));
    }
}

// With many Treads in flight every line still comes once and in order, and
// -n still stops at exactly that many lines, however the replies are batched.
TEST(OrvekLive, PipelinedReadsKeepTheOrderAndStopAtExactlyNLines)
{
    struct Case {
        std::vector<std::string> args; // after -sock PATH
        uint64_t lines;
        size_t payload = 20; // the bytes of each numbered event's payload past its number
    };
    // In the row with a payload of 250 a line is at least 6 + 1 + 1 + 250 + 1 = 259 bytes long,
    // while an msize of 256 brings 232 bytes a read. A line is then put together from two replies
    // or more, and -n has to count lines and not replies.
    const std::vector<Case> cases = {
        {{"-n", "500", "read", "event"}, 500},
        {{"-p", "4", "-n", "300", "read", "event"}, 300},
        {{"-p", "1024", "-n", "700", "read", "event"}, 700},
        {{"-p", "16", "-n", "3", "read", "event"}, 3},
        {{"-p", "64", "-msize", "256", "-n", "200", "read", "event"}, 200, 250}, // lines over several reads
        {{"-p", "8", "-n", "250", "rdwr", "event"}, 250},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[c.args.size() - 3] + " " + c.args[1]);
        TestServer server;
        const size_t descriptors = openDescriptorCount();
        std::vector<std::string> args = {"-sock", server.path};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Just the rdwr rows get a filter. seq.> lets "seq.n" through and keeps "other" out,
        // whereas the read rows see both topics.
        ToolRun run(ORVEK_BINARY, args, c.args.back() == "event" && c.args[c.args.size() - 2] == "rdwr"
                                            ? std::optional<std::string>("seq.>\n")
                                            : std::nullopt);
        ASSERT_TRUE(eventually([&] { return server.subscriptions() == 1; }, patience));
        // Numbered events, some in bursts that one batch of replies may hold,
        // beside others the filter of rdwr leaves out, until the reader ends.
        uint64_t n = 0;
        // The number of events is left open, because a reader that falls behind may lose some.
        // Publishing goes on until the tool has its -n lines and ends by itself.
        EXPECT_TRUE(eventually([&] {
            for (int i = 0; i < 20; ++i) {
                // n runs on from round to round, so no number comes twice in a run. A line
                // repeated or out of place then breaks the strict comparison below.
                server.publish("seq.n", std::to_string(n++) + " " + std::string(c.payload, 'x'));
                server.publish("other", "");
            }
            return run.ended(1ms);
        }, patience));
        EXPECT_TRUE(run.exitedWith(0)) << run.errText;
        EXPECT_EQ(run.errText, "");
        // Each line once, in the order published; a full queue may drop some between.
        size_t count = 0;
        int64_t last = -1;
        bool ordered = true;
        // Only lines closed by a newline are counted here. A piece of a further line after the
        // last newline would slip past the count, which is why the final character is checked as
        // well.
        for (size_t at = 0, nl; (nl = run.outText.find('\n', at)) != std::string::npos; at = nl + 1) {
            const std::string line = run.outText.substr(at, nl - at);
            ++count;
            // An "other" line counts towards -n like any line shown, but has no number to compare.
            if (line == "other") continue;
            ASSERT_EQ(line.substr(0, 6), "seq.n ") << line;
            // stoll stops at the blank after the number: from "seq.n 17 xxx" it gets 17. The test
            // is for greater and not for the next number, so dropped events leave gaps without
            // failing it.
            const int64_t seq = std::stoll(line.substr(6));
            ordered = ordered && seq > last;
            last = seq;
        }
        EXPECT_TRUE(ordered);
        EXPECT_EQ(count, c.lines);
        EXPECT_EQ(run.outText.back(), '\n');
        expectNothingLeft(server, descriptors);
    }
}

// The server agrees to no msize too small for a stat's reply, which then
// fits the msize: below it orvek-9p says why and fails, from it up it reads.
TEST(OrvekLive, StatFitsTheMsizeOrTheMsizeIsRefused)
{
    // 25 is the least the tool's own check of -msize lets through, so all these values reach the
    // server and the refusal is the server's answer. 255 and 256 pin the border from both sides.
    const struct {
        const char* msize;
        bool refused;
    } cases[] = {{"25", true}, {"40", true}, {"64", true}, {"255", true}, {"256", false}, {"8216", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.msize);
        TestServer server(fullProtocolOptions());
        ToolRun run(ORVEK_BINARY, {"-sock", server.path, "-msize", c.msize, "stat", "event"}, std::nullopt);
        ASSERT_TRUE(run.ended(patience));
        EXPECT_TRUE(run.exitedWith(c.refused ? 1 : 0)) << run.errText;
        EXPECT_EQ(run.outText, c.refused ? "" : "event 0666 0 (0000000000000001 0 )\n");
        EXPECT_EQ(run.errText, c.refused ? "orvek-9p: msize too small\n" : "");
    }
}

TEST(OrvekLive, FailuresGiveOneLineAndAStatus)
{
    TestServer server;
    const std::string gone = privateSocketPath();
    // Bound but not listening: connecting is refused.
    const std::string refusing = privateSocketPath();
    // bind creates the socket file, so connecting gets past "No such file or directory", the error
    // for `gone`, and fails for want of a listener. The descriptor stays open until the test ends
    // and listen is not called on it.
    Fd bound(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, refusing.c_str());
    ASSERT_EQ(::bind(bound.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // 17 names are one more than the 16 that a single 9P walk can carry. The error repeats the
    // path as it was given.
    std::string deep;
    for (int i = 0; i < 17; ++i) deep += "/a";

    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-sock", server.path, "read", "nosuch"}, "orvek-9p: nosuch: not found\n"},
        {{"-sock", server.path, "stat", "event/deeper"}, "orvek-9p: event/deeper: not found\n"},
        {{"-sock", server.path, "rdwr", "a/b/c"}, "orvek-9p: a/b/c: not found\n"},
        {{"-sock", gone, "read", "event"}, "orvek-9p: cannot connect to " + gone + ": No such file or directory\n"},
        {{"-sock", refusing, "read", "event"}, "orvek-9p: cannot connect to " + refusing + ": Connection refused\n"},
        {{"-sock", server.path, "read", deep}, "orvek-9p: " + deep + ": more than 16 names\n"},
    };
    for (const auto& c : cases) {
        // The rows all have the form -sock PATH COMMAND FILE, so index 3 is the file.
        SCOPED_TRACE(c.args[3]);
        ToolRun run(ORVEK_BINARY, c.args, "");
        ASSERT_TRUE(run.ended(patience));
        EXPECT_TRUE(run.exitedWith(1));
        EXPECT_EQ(run.outText, "");
        EXPECT_EQ(run.errText, c.err);
    }
    EXPECT_TRUE(eventually([&] { return server.connections() == 0; }, patience));
    EXPECT_EQ(server.subscriptions(), 0u);
    ::unlink(refusing.c_str());
}

// Each bad command line names its fault in one line, then the usage follows.
TEST(OrvekUsage, BadCommandLinesNameTheFaultAndExitTwo)
{
    // A flag that needs a value takes the next word whatever it looks like: "-n read event"
    // complains about the value "read", and "-msize -5" about -5. Known flags are named with one
    // dash however they were typed (--n=0 gives "-n 0"), while an unknown one keeps its dashes and
    // loses its value (--frob=1 gives "--frob").
    const struct {
        std::vector<std::string> args;
        std::string fault;
    } cases[] = {
        {{}, "no command"},
        {{"read"}, "read needs a FILE"},
        {{"stat"}, "stat needs a FILE"},
        {{"frob", "event"}, "unknown command frob"},
        {{"-"}, "unknown command -"},
        {{"read", "event", "extra"}, "unexpected argument extra"},
        {{"read", "event", "-n", "1"}, "-n after the command: flags come before it"},
        {{"read", "-n", "1", "event"}, "-n after the command: flags come before it"},
        {{"stat", "event", "--sock=/tmp/x"}, "--sock=/tmp/x after the command: flags come before it"},
        {{"-sock"}, "-sock needs a value"},
        {{"--msize"}, "-msize needs a value"},
        {{"-sock="}, "-sock needs a path"},
        {{"-sock", "/tmp/x"}, "no command"},
        {{"-x", "read", "event"}, "unknown flag -x"},
        {{"--frob=1", "read", "event"}, "unknown flag --frob"},
        {{"-msize", "24", "read", "event"}, "-msize 24: not a whole number from 25 to 1048576"},
        {{"-msize=1048577", "read", "event"}, "-msize 1048577: not a whole number from 25 to 1048576"},
        {{"-msize", "12ab", "read", "event"}, "-msize 12ab: not a whole number from 25 to 1048576"},
        {{"-msize", "-5", "read", "event"}, "-msize -5: not a whole number from 25 to 1048576"},
        {{"--msize=", "read", "event"}, "-msize : not a whole number from 25 to 1048576"},
        {{"-n", "0", "read", "event"}, "-n 0: not a whole number of lines from 1"},
        {{"-n", "x", "read", "event"}, "-n x: not a whole number of lines from 1"},
        {{"-n", "-1", "read", "event"}, "-n -1: not a whole number of lines from 1"},
        {{"--n=0", "read", "event"}, "-n 0: not a whole number of lines from 1"},
        {{"-n", "read", "event"}, "-n read: not a whole number of lines from 1"},
        {{"-p", "0", "read", "event"}, "-p 0: not a whole number from 1 to 1024"},
        {{"-p=1025", "read", "event"}, "-p 1025: not a whole number from 1 to 1024"},
        {{"--p", "many", "read", "event"}, "-p many: not a whole number from 1 to 1024"},
        {{"pub", "-n", "1"}, "-n after the command: flags come before it"},
        {{"pub", "a b", "x"}, "pub: the topic \"a b\" holds a blank or a newline"},
        {{"pub", "a\nb"}, "pub: the topic \"a\nb\" holds a blank or a newline"},
        {{"pub", "a.b", "x", "y\nz"}, "pub: the payload holds a newline"},
        {{"pub", "-t", "a.b", "-m", "hi"}, "orvek-9p pub TOPIC PAYLOAD: no -t or -m"},
        {{"pub", "-q", "1", "-t=a.b"}, "orvek-9p pub TOPIC PAYLOAD: no -t or -m"},
        {{"pub", "-x.y"}, "-x.y after the command: flags come before it"},
        {{"forget", "-x.y"}, "-x.y after the command: flags come before it"},
        {{"forget", "--", "a", "b"}, "unexpected argument b"},
        {{"-V", "read", "event"}, "-V stands alone"},
        {{"--version", "stat", "event"}, "--version stands alone"},
        {{"-sock", "/tmp/x", "--help"}, "--help stands alone"},
        {{"-h", "stat", "event"}, "-h stands alone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        ToolRun run(ORVEK_BINARY, c.args, "");
        ASSERT_TRUE(run.ended(patience));
        // Status 2 is kept for a bad command line. Failures met while talking to the server end
        // with 1, so a script can tell the two apart.
        EXPECT_TRUE(run.exitedWith(2));
        EXPECT_EQ(run.outText, "");
        const std::string line = "orvek-9p: " + c.fault + "\n";
        // The comparison is by prefix, in two steps: the fault must be the very first line, and
        // the usage must start right after it.
        EXPECT_EQ(run.errText.substr(0, line.size()), line);
        EXPECT_EQ(run.errText.substr(line.size(), usageLine.size()), usageLine);
    }
    // Help that was asked for is a success and goes to standard output; the usage after a fault
    // goes to standard error.
    ToolRun help(ORVEK_BINARY, {"-h"}, "");
    ASSERT_TRUE(help.ended(patience));
    EXPECT_TRUE(help.exitedWith(0));
    EXPECT_EQ(help.outText.substr(0, usageLine.size()), usageLine);
    EXPECT_EQ(help.errText, "");
    for (const char* flag : {"-V", "-version", "--version"}) {
        ToolRun version(ORVEK_BINARY, {flag}, "");
        ASSERT_TRUE(version.ended(patience));
        EXPECT_TRUE(version.exitedWith(0));
        // TIDELARK_VERSION has to be a string literal, since it is joined to its neighbours at
        // compile time.
        EXPECT_EQ(version.outText, "orvek-9p " TIDELARK_VERSION "\n");
        EXPECT_EQ(version.errText, "");
    }
}

// The publish file is an option a plain TestServer does not turn on, so the tests that publish
// through the tool need these settings.
ServerOptions publishing()
{
    ServerOptions options;
    options.publishFile = true;
    return options;
}

// A server with the publish file, and a reader of `lines` lines of event on it.
struct PublishingServer {
    // The order of these two members matters: the server has to exist before the reader is started
    // with its path, and members are destroyed in reverse, so the reader goes before the server it
    // is connected to.
    TestServer server{publishing()};
    ToolRun reader;
    explicit PublishingServer(int lines)
        : reader(ORVEK_BINARY, {"-sock", server.path, "-n", std::to_string(lines), "read", "event"}, std::nullopt)
    {
    }
};

TEST(OrvekPub, PublishesOneEventOrEachLineOfStandardInput)
{
    struct Case {
        std::vector<std::string> args; // after -sock PATH
        std::string input;
        std::string read;
    };
    // pub joins its words with one blank and keeps the blanks inside them, so "two" and "
    // words\tand" come out with three blanks between. An empty payload gives the topic alone.
    // Words after the topic are payload even with a dash in front, but a topic with a dash needs
    // "--" before it. From standard input empty lines are skipped, and a carriage return before
    // the newline is dropped.
    const std::vector<Case> cases = {
        {{"pub", "a.b", "hi"}, "", "a.b hi\n"},
        {{"pub", "a.b"}, "", "a.b\n"},
        {{"pub", "a.b", "two", "  words\tand"}, "", "a.b two   words\tand\n"},
        {{"pub", "a.b", "-5", "--degrees"}, "", "a.b -5 --degrees\n"},
        {{"pub", "a.b", ""}, "", "a.b\n"},
        {{"pub"}, "x.y 1\n\nx.z 2  3\nlast", "x.y 1\nx.z 2  3\nlast\n"},
        {{"pub"}, "x.y 1\r\n\r\nx.z 2\r\n", "x.y 1\nx.z 2\n"},
        {{"pub", "--", "-x.y", "-1"}, "", "-x.y -1\n"},
        {{"pub", "--"}, "-x.y 1\n", "-x.y 1\n"},
        {{"--msize=256", "pub"}, "a.b 1\nc.d 2\ne.f 3\ng.h\n", "a.b 1\nc.d 2\ne.f 3\ng.h\n"},
        {{"write", "publish"}, "a.b hi\nc.d\n", "a.b hi\nc.d\n"},
        {{"write", "/publish"}, "a.b hi", "a.b hi\n"},
        // The last line, with no newline, fills a write and fits.
        {{"-msize", "256", "write", "publish"}, "ok.2 b\n" + std::string(232, 'y'), "ok.2 b\n" + std::string(232, 'y') + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back() + " " + c.input);
        // The newlines in the expected text give the reader's -n, so it ends by itself once they
        // are all in. A line too many would not show in its output, which is why eventsPublished
        // is compared as well.
        const int lines = static_cast<int>(std::count(c.read.begin(), c.read.end(), '\n'));
        PublishingServer s(lines);
        // pub may not start before the reader is subscribed, or its first events would be missed
        // and the reader would wait for lines that do not come.
        ASSERT_TRUE(eventually([&] { return s.server.subscriptions() == 1; }, patience));
        std::vector<std::string> args = {"-sock", s.server.path};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolRun pub(ORVEK_BINARY, args, c.input);
        ASSERT_TRUE(pub.ended(patience));
        EXPECT_TRUE(pub.exitedWith(0)) << pub.errText;
        EXPECT_EQ(pub.outText, "");
        EXPECT_EQ(pub.errText, "");
        ASSERT_TRUE(s.reader.ended(patience));
        EXPECT_EQ(s.reader.outText, c.read);
        EXPECT_EQ(s.server.server.stats().eventsPublished, static_cast<uint64_t>(lines));
    }
}

// Many lines from standard input, all published, in order, and TIDELARK_SOCK
// names the server.
TEST(OrvekPub, PublishesManyLinesInOrderWhereTheEnvironmentSays)
{
    TestServer server{publishing()};
    constexpr int count = 5000;
    std::string input;
    for (int i = 0; i < count; ++i) input += "seq.n " + std::to_string(i) + "\n";
    // A reader that keeps up with writes of this size: its queue holds 64.
    ToolRun reader("/usr/bin/env", {"TIDELARK_SOCK=" + server.path, ORVEK_BINARY, "-n", "40", "read", "event"},
                   std::nullopt);
    ASSERT_TRUE(eventually([&] { return server.subscriptions() == 1; }, patience));
    // An msize of 280 gives writes of 256 bytes. The shortest lines have 8 bytes ("seq.n 0\n"), so
    // the first write holds 10 lines of 8 bytes and 19 of 9, that is 29, and later ones fewer as
    // the numbers grow. That stays under the 64 events the reader's queue holds.
    ToolRun pub("/usr/bin/env", {"TIDELARK_SOCK=" + server.path, ORVEK_BINARY, "-msize", "280", "pub"}, input);
    ASSERT_TRUE(pub.ended(patience));
    EXPECT_TRUE(pub.exitedWith(0)) << pub.errText;
    EXPECT_EQ(pub.errText, "");
    // The reader stops after 40 lines, so the total comes from the server's count, while the
    // reader's output checks the order.
    EXPECT_EQ(server.server.stats().eventsPublished, static_cast<uint64_t>(count));
    ASSERT_TRUE(reader.ended(patience));
    std::string first;
    for (int i = 0; i < 40; ++i) first += "seq.n " + std::to_string(i) + "\n";
    EXPECT_EQ(reader.outText, first);
}

// Typed lines are published as they come; that pub waits for them, and how
// it ends, is said once.
TEST(OrvekPub, AtATerminalSaysOnceThatItReadsLinesUntilCtrlD)
{
    TestServer server{publishing()};
    ToolRun pub(ORVEK_BINARY, {"-sock", server.path, "pub"}, Terminal::input, "a.b 1\n");
    // The first line has to be published while the terminal is still open. A pub that collected
    // its input up to the end would fail here.
    EXPECT_TRUE(eventually([&] { return server.server.stats().eventsPublished == 1; }, patience));
    // \x04 is what Ctrl-D sends. A terminal reading by lines takes it as the end of the input when
    // it comes at the start of a line, which the newline before it provides.
    writeFully(pub.terminal.get(), "c.d 2\n\x04");
    ASSERT_TRUE(pub.ended(patience));
    EXPECT_TRUE(pub.exitedWith(0));
    // Two lines were typed, yet the notice stands there once.
    EXPECT_EQ(pub.errText, "orvek-9p: publishing each line TOPIC[ PAYLOAD] typed, until Ctrl-D\n");
    EXPECT_EQ(server.server.stats().eventsPublished, 2u);
}

// No topic holds a blank, so a line with one written into event is an event
// meant for the publish file.
TEST(OrvekLive, AFilterWithABlankIsAnEventMeantForPub)
{
    // The second and third rows begin with a sound filter, so the blank has to be looked for in
    // each line and not just in the first. In " a.* " the blanks stand around the filter, so the
    // fault in that row is "b.c x".
    const struct {
        std::vector<std::string> args;
        std::string input;
    } cases[] = {
        {{"write", "event"}, "a.b hello\n"},
        {{"write", "/event"}, " a.* \nb.c x"},
        {{"rdwr", "event"}, "a.*\na.b hello\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        TestServer server;
        std::vector<std::string> args = {"-sock", server.path};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolRun run(ORVEK_BINARY, args, c.input);
        ASSERT_TRUE(run.ended(patience));
        EXPECT_TRUE(run.exitedWith(1));
        EXPECT_EQ(run.errText, "orvek-9p: a filter holds no blank: to publish, use pub\n");
    }
    // White space around a filter is no blank in it.
    TestServer server;
    ToolRun write(ORVEK_BINARY, {"-sock", server.path, "write", "event"}, " \ta.* \r\n");
    ASSERT_TRUE(write.ended(patience));
    EXPECT_TRUE(write.exitedWith(0)) << write.errText;
}

// A refusal prints the server's reason and ends the run with status 1; from
// standard input it names the line, and the lines before it are published.
TEST(OrvekPub, ARefusalPrintsTheServersReasonAndExitsOne)
{
    TestServer plain; // without the publish file
    const auto refused = [](int line, const std::string& reason, int before) {
        return "orvek-9p: line " + std::to_string(line) + ": " + reason + " (" + std::to_string(before) +
               (before == 1 ? " line" : " lines") + " before it published; it and those after it are not)\n";
    };
    const std::string badPayload = "payload holds a newline or carriage return";
    struct Case {
        std::vector<std::string> args; // after -sock PATH
        std::string input;
        std::string err;
        uint64_t published;
    };
    const std::vector<Case> cases = {
        {{"pub", "a.b", "x\ry"}, "", "orvek-9p: " + badPayload + "\n", 0},
        {{"pub", "a.b\r"}, "", "orvek-9p: topic holds a blank, newline, carriage return or NUL\n", 0},
        {{"pub"}, " bad\nok.1 a\n", refused(1, "empty topic", 0), 0},
        {{"pub"}, "ok.1 a\n bad\n", refused(2, "empty topic", 1), 1},
        {{"pub"}, "ok.1 a\nok.2 b\rc\r\nok.3\n", refused(2, badPayload, 1), 1},
        // Line 1 fills a write of its own, lines 2-5 the next; line 3 is empty.
        {{"-msize", "256", "pub"}, "ok.1 " + std::string(130, 'a') + "\nok.2 " + std::string(130, 'b') + "\n\n\x01.c d\rx\nok.4\n",
         refused(4, badPayload, 2), 2},
        {{"-msize", "256", "pub"}, "ok.1 a\n" + std::string(233, 'x') + "\n",
         "orvek-9p: line 2 is longer than the 232 bytes a write holds (-msize raises it); 1 line before it published\n", 1},
        // At the most an msize may be, raising it is no way out.
        {{"-msize", "1048576", "pub"}, "ok.1 a\n" + std::string(1048553, 'x') + "\n",
         "orvek-9p: line 2 is longer than the 1048552 bytes a write holds; 1 line before it published\n", 1},
        {{"-msize", "256", "pub", "a.b", std::string(229, 'p')}, "",
         "orvek-9p: the event is longer than the 232 bytes a write holds (-msize raises it)\n", 0},
        // Cut in two, its first write would forget another topic and its second publish an event.
        {{"-msize", "256", "forget", std::string(225, 't')}, "",
         "orvek-9p: the forget line is longer than the 232 bytes a write holds (-msize raises it)\n", 0},
        {{"write", "publish"}, "a.b\n\n", "orvek-9p: empty topic\n", 0},
        // Cut in two writes, the line would be two events.
        {{"-msize", "256", "write", "publish"}, "ok.1 a\n" + std::string(233, 'x') + "\nok.3\n",
         "orvek-9p: line 2 is longer than the 232 bytes a write holds (-msize raises it)\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        TestServer server{publishing()};
        std::vector<std::string> args = {"-sock", server.path};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolRun pub(ORVEK_BINARY, args, c.input);
        ASSERT_TRUE(pub.ended(patience));
        EXPECT_TRUE(pub.exitedWith(1));
        EXPECT_EQ(pub.outText, "");
        EXPECT_EQ(pub.errText, c.err);
        // The server's own count is checked against the message, so a tool that reported the wrong
        // number of published lines would be caught.
        EXPECT_EQ(server.server.stats().eventsPublished, c.published);
        EXPECT_TRUE(eventually([&] { return server.connections() == 0; }, patience));
    }
    // forget goes through the publish file just as pub does, so both fail in the same words on a
    // server without it.
    for (const char* command : {"pub", "forget"}) {
        ToolRun pub(ORVEK_BINARY, {"-sock", plain.path, command, "a.b"}, "");
        ASSERT_TRUE(pub.ended(patience));
        EXPECT_TRUE(pub.exitedWith(1));
        EXPECT_EQ(pub.errText, "orvek-9p: the server has no publish file (tidelarkd serves one)\n");
    }
}

// A peer on a private path that answers each request with the bytes `answer`
// gives, or closes the connection when it gives none.
using Answer = std::function<std::optional<std::string>(const Message&)>;

// Takes one connection and answers its requests one after another on a thread of its own. The
// listener is open before the constructor returns, so the tool can connect at once. `requests` is
// shared with the test's thread and guarded by `mu`; received gives out a copy.
struct ScriptedServer {
    std::string path = privateSocketPath();
    Fd listener;
    std::mutex mu;
    std::vector<Message> requests;
    std::thread thread;

    explicit ScriptedServer(Answer answer)
    {
        SocketResult listening = listenUnix(path);
        // Throwing here is still harmless to the thread member: it has not been started, and the
        // destructor, which joins it, does not run for an object whose constructor threw.
        if (!listening.fd) throw std::runtime_error(listening.error);
        listener = std::move(listening.fd);
        thread = std::thread([this, answer] {
            pollfd p{listener.get(), POLLIN, 0};
            // The time limit lets the destructor return. If the tool never connected, the thread
            // would otherwise sit in accept and the join would wait for it without end.
            if (::poll(&p, 1, 10000) <= 0) return;
            SocketResult conn = acceptConnection(listener.get());
            if (!conn.fd) return;
            ninep::Reader reader;
            reader.fd = conn.fd.get();
            for (;;) {
                const ninep::ReadResult request = ninep::readMessage(reader);
                // A client that closes the connection ends the thread here, which is the usual way
                // out.
                if (!request.ok()) return;
                {
                    std::lock_guard lock(mu);
                    // The request is stored before it is answered. Once the tool has ended after a
                    // reply, or after the connection closed on it, the request that led to it can
                    // be found in received.
                    requests.push_back(request.message);
                }
                const std::optional<std::string> reply = answer(request.message);
                // An empty string differs from no answer: it sends no bytes and keeps the
                // connection, so that a reply can be held back. Returning closes the connection,
                // as `conn` is local to the thread.
                if (!reply || !writeFully(conn.fd.get(), *reply)) return;
            }
        });
    }
    ~ScriptedServer()
    {
        // The thread uses `this`, so it has to be over before the members are destroyed.
        thread.join();
        ::unlink(path.c_str());
    }
    std::vector<Message> received()
    {
        std::lock_guard lock(mu);
        return requests;
    }
};

// The tag is copied because the client matches replies to requests by it. The other fields keep
// their defaults, and the caller fills in those its type needs.
Message replyTo(const Message& request, uint8_t type)
{
    Message reply;
    reply.type = type;
    reply.tag = request.tag;
    return reply;
}

// What a sound server of one file says; a read returns each of `lines` and then nothing.
Answer soundServer(std::vector<std::string> lines = {"one\n", "two\n"})
{
    // std::function copies what it holds, and the shared pointer makes all copies take from the
    // same list. A sound server is therefore used up by one run, and a second run needs a new one.
    auto left = std::make_shared<std::vector<std::string>>(std::move(lines));
    return [left](const Message& request) -> std::optional<std::string> {
        // In 9P2000 the reply's type is the request's plus one.
        Message reply = replyTo(request, request.type + 1);
        switch (request.type) {
        case ninep::Tversion:
            reply.msize = request.msize;
            reply.version = "9P2000";
            break;
        case ninep::Tattach: reply.qid.type = ninep::qidTypeDir; break;
        // One qid for each name asked for means that the whole path was walked. With fewer, the
        // file counts as not found.
        case ninep::Twalk: reply.wqid.resize(request.wname.size()); break;
        case ninep::Tread:
            // Each read gets the next line, whatever offset and count it asks for. Once the list
            // is empty the data stays empty, which is how 9P marks the end of a file.
            if (!left->empty()) {
                reply.data = left->front();
                left->erase(left->begin());
            }
            break;
        case ninep::Twrite: reply.count = static_cast<uint32_t>(request.data.size()); break;
        case ninep::Tstat: {
            ninep::Dir dir;
            dir.name = "log";
            // dmDir is the top bit of the 32-bit mode, so stat prints this mode as 020000000755 in
            // octal.
            dir.mode = ninep::dmDir | 0755;
            dir.length = 1234;
            dir.qid = ninep::Qid{ninep::qidTypeDir, 7, 0xabc};
            reply.stat = ninep::encodeStat(dir);
            break;
        }
        default: break;
        }
        return ninep::encodeMessage(reply);
    };
}

// The sound answers, except `changed` for requests of one type.
Answer soundExcept(uint8_t type, Answer changed)
{
    // The sound server is made once, outside the lambda, so that the lines it has already given
    // out stay given out from request to request.
    Answer sound = soundServer();
    return [=](const Message& request) { return request.type == type ? changed(request) : sound(request); };
}

Answer withReply(uint8_t type, std::function<void(Message&)> change)
{
    // `change` starts from a bare reply with type and tag, not from the sound answer. A change
    // that does nothing to an Rwalk therefore leaves it without qids, which reads as a walk that
    // stopped short.
    return soundExcept(type, [type, change](const Message& request) -> std::optional<std::string> {
        Message reply = replyTo(request, type + 1);
        change(reply);
        return ninep::encodeMessage(reply);
    });
}

Answer withError(uint8_t type, std::string text)
{
    return soundExcept(type, [text](const Message& request) -> std::optional<std::string> {
        Message reply = replyTo(request, ninep::Rerror);
        reply.ename = text;
        return ninep::encodeMessage(reply);
    });
}

Answer withBytes(uint8_t type, std::string bytes)
{
    // The bytes go out untouched, with no size or tag fitted to the request, so a case can send a
    // frame that does not agree with itself.
    return soundExcept(type, [bytes](const Message&) -> std::optional<std::string> { return bytes; });
}

Answer closingAt(uint8_t type)
{
    return soundExcept(type, [](const Message&) -> std::optional<std::string> { return std::nullopt; });
}

// The type and fid (or data) of each request after Tversion and Tattach, in order.
std::vector<std::string> trail(const std::vector<Message>& requests)
{
    // Tversion and Tattach fall to the default and are left out, as they are the same for each
    // command. Clunks and offsets are kept, so that a trail shows both where the data went and
    // which fids were let go.
    std::vector<std::string> out;
    for (const Message& m : requests) {
        switch (m.type) {
        case ninep::Twalk: out.push_back("walk " + std::to_string(m.fid) + ">" + std::to_string(m.newfid)); break;
        case ninep::Topen: out.push_back("open " + std::to_string(m.fid) + " " + std::to_string(m.mode)); break;
        case ninep::Tread: out.push_back("read " + std::to_string(m.count) + "@" + std::to_string(m.offset)); break;
        case ninep::Twrite: out.push_back("write " + m.data + "@" + std::to_string(m.offset)); break;
        case ninep::Tstat: out.push_back("stat " + std::to_string(m.fid)); break;
        case ninep::Tclunk: out.push_back("clunk " + std::to_string(m.fid)); break;
        default: break;
        }
    }
    return out;
}

TEST(OrvekProtocol, RequestsFollowTheCommand)
{
    // The offsets follow from the sizes. An msize of 30 leaves 6 bytes a write, so 16 letters go
    // as 6, 6 and 4 at 0, 6 and 12; "abc\n" goes alone, as "def\n" would not fit whole beside it,
    // and only a line over 6 bytes is cut. With rdwr the reads go on from where the writes ended:
    // 4 + 2 + 1 + 4 = 11. At msize 40, "a.b 1\nc.d\ne.f 2\n" fills its 16 bytes exactly.
    const struct {
        const char* what;
        Answer answer;
        std::vector<std::string> args;
        std::string input;
        std::string out;
        std::vector<std::string> trail;
    } cases[] = {
        {"read copies until a read returns nothing", soundServer(), {"read", "/dir/file"}, "", "one\ntwo\n",
         {"walk 1>2", "open 2 0", "read 8192@0", "read 8192@4", "read 8192@8", "clunk 2", "clunk 1"}},
        {"write sends chunks of at most the data size", soundServer(), {"-msize", "30", "write", "f"}, "abcdefghijklmnop",
         "", {"walk 1>2", "open 2 1", "write abcdef@0", "write ghijkl@6", "write mnop@12", "clunk 2", "clunk 1"}},
        {"write cuts no line that fits in a write", soundServer(), {"-msize", "30", "write", "f"}, "abc\ndef\nghijklm\nn",
         "", {"walk 1>2", "open 2 1", "write abc\n@0", "write def\n@4", "write ghijkl@8", "write m\n@14", "write n@16",
              "clunk 2", "clunk 1"}},
        {"rdwr writes each line whole, then reads", soundServer({"x\n"}), {"rdwr", "f"}, "a.*\nb\n\nlast", "x\n",
         {"walk 1>2", "open 2 2", "write a.*\n@0", "write b\n@4", "write \n@6", "write last@7", "read 8192@11",
          "read 8192@13", "clunk 2", "clunk 1"}},
        {"a lower msize from the server is kept",
         withReply(ninep::Tversion, [](Message& r) { r.msize = 64, r.version = "9P2000"; }), {"read", "f"}, "",
         "one\ntwo\n", {"walk 1>2", "open 2 0", "read 40@0", "read 40@4", "read 40@8", "clunk 2", "clunk 1"}},
        {"a smaller iounit is kept", withReply(ninep::Topen, [](Message& r) { r.iounit = 10; }), {"read", "f"}, "",
         "one\ntwo\n", {"walk 1>2", "open 2 0", "read 10@0", "read 10@4", "read 10@8", "clunk 2", "clunk 1"}},
        {"pub sends its words as one line in one write", soundServer(), {"pub", "a.b", "x", " y"}, "", "",
         {"walk 1>2", "open 2 1", "write a.b x  y\n@0", "clunk 2", "clunk 1"}},
        {"pub sends standard input's lines in one write, empty ones left out", soundServer(), {"pub"},
         "a.b 1\n\nc.d 2 3\n\ne.f\n", "", {"walk 1>2", "open 2 1", "write a.b 1\nc.d 2 3\ne.f\n@0", "clunk 2", "clunk 1"}},
        {"pub fills each write with whole lines", soundServer(), {"-msize", "40", "pub"}, "a.b 1\nc.d\ne.f 2\ng.h 3", "",
         {"walk 1>2", "open 2 1", "write a.b 1\nc.d\ne.f 2\n@0", "write g.h 3\n@16", "clunk 2", "clunk 1"}},
        {"stat prints a directory's entry", soundServer(), {"stat", "/"}, "", "log 020000000755 1234 (0000000000000abc 7 d)\n",
         {"walk 1>2", "stat 2", "clunk 2", "clunk 1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer server(c.answer);
        std::vector<std::string> args = {"-sock", server.path};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolRun run(ORVEK_BINARY, args, c.input);
        ASSERT_TRUE(run.ended(patience));
        EXPECT_TRUE(run.exitedWith(0));
        EXPECT_EQ(run.outText, c.out);
        EXPECT_EQ(run.errText, "");
        const std::vector<Message> requests = server.received();
        // An assertion, because the lines below index the first two requests.
        ASSERT_GE(requests.size(), 2u);
        EXPECT_EQ(requests[0].type, ninep::Tversion);
        EXPECT_EQ(requests[0].tag, ninep::noTag);
        EXPECT_EQ(requests[0].version, "9P2000");
        // Without -msize the tool offers 8216, that is 8192 bytes of data and 24 for the header
        // around them.
        EXPECT_EQ(requests[0].msize, c.args[0] == std::string("-msize") ? std::stoul(c.args[1]) : 8216u);
        EXPECT_EQ(requests[1].type, ninep::Tattach);
        EXPECT_EQ(requests[1].fid, 1u);
        EXPECT_EQ(requests[1].afid, ninep::noFid);
        EXPECT_EQ(trail(requests), c.trail);
        // Tversion carries noTag, so the counted tags start with 1 at Tattach and keep in step
        // with the index.
        for (size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(requests[i].tag, i) << "request " << i;
    }
}

// At a terminal, where lines go out whole, and with -t, the same lines come
// out as into a pipe, and one Tread at a time the same requests go (with
// more in flight, how many go depends on how the replies come together).
TEST(OrvekProtocol, WholeLinesReadWithTheSameRequests)
{
    const struct {
        std::vector<std::string> args;
        std::string input;
        bool oneAtATime;
    } cases[] = {
        {{"read", "/dir/file"}, "", true},
        {{"rdwr", "f"}, "a.*\nb\n", true},
        {{"-p", "3", "read", "f"}, "", false},
        {{"-msize", "64", "-p", "3", "read", "event"}, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[c.args.size() - 2] + " " + c.args.back());
        // Way 0 writes into a pipe, way 1 to a terminal, and way 2 into a pipe with -t.
        std::vector<std::string> trails[3];
        std::string outs[3];
        for (int way = 0; way < 3; ++way) {
            // "two" is split over two replies and "three" has no newline, so writing whole lines
            // means holding a piece until the rest or the end comes. Each way gets a server of its
            // own, since a run uses up its lines.
            ScriptedServer server(soundServer({"one\n", "tw", "o\n", "three"}));
            std::vector<std::string> args = {"-sock", server.path};
            if (way == 2) args.push_back("-t");
            args.insert(args.end(), c.args.begin(), c.args.end());
            ToolRun run(ORVEK_BINARY, args, way == 1 ? Terminal::output : Terminal::none, c.input);
            ASSERT_TRUE(run.ended(patience));
            EXPECT_TRUE(run.exitedWith(0)) << run.errText;
            trails[way] = trail(server.received());
            outs[way] = run.outText;
        }
        EXPECT_EQ(outs[0], "one\ntwo\nthree");
        EXPECT_EQ(outs[1], outs[0]);
        // -t puts one word without blanks and a space before each line. It also closes the last
        // line with a newline, which the plain output leaves as it came.
        EXPECT_TRUE(std::regex_match(outs[2], std::regex(R"((\S+ one\n)(\S+ two\n)(\S+ three\n))"))) << outs[2];
        if (!c.oneAtATime) continue;
        EXPECT_EQ(trails[1], trails[0]);
        EXPECT_EQ(trails[2], trails[0]);
    }
}

// Pipelined Treads each ask for the unit after the one before; after a read
// that returned nothing the rest in flight are answered, then the fids clunked.
TEST(OrvekProtocol, PipelinedReadsAskForOneUnitAfterAnother)
{
    // Without -p the depth depends on the last name of the path: 128 for event, in any directory,
    // against one read at a time for the other files in these tests.
    const struct {
        std::vector<std::string> args;
        size_t depth;
        uint32_t unit;
    } cases[] = {
        {{"-p", "4", "read", "f"}, 4, 8192},
        {{"read", "event"}, 128, 8192},
        {{"read", "/dir/event"}, 128, 8192},
        {{"-msize", "64", "-p", "3", "rdwr", "f"}, 3, 40},
        {{"-p", "1", "read", "event"}, 1, 8192},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[c.args.size() - 2] + " " + c.args.back() + " -p " + std::to_string(c.depth));
        ScriptedServer server(soundServer());
        std::vector<std::string> args = {"-sock", server.path};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolRun run(ORVEK_BINARY, args, "");
        ASSERT_TRUE(run.ended(patience));
        EXPECT_TRUE(run.exitedWith(0)) << run.errText;
        EXPECT_EQ(run.outText, "one\ntwo\n");
        EXPECT_EQ(run.errText, "");
        std::vector<std::string> reads;
        std::vector<std::string> rest = trail(server.received());
        // The trail is taken apart from the front: walk and open, then the reads, then the rest.
        // Since the rest must be just the two clunks, a read sent after a clunk would fail the
        // comparison.
        while (!rest.empty() && (rest.front().starts_with("walk") || rest.front().starts_with("open"))) {
            rest.erase(rest.begin());
        }
        while (!rest.empty() && rest.front().starts_with("read")) {
            reads.push_back(rest.front());
            rest.erase(rest.begin());
        }
        EXPECT_EQ(rest, (std::vector<std::string>{"clunk 2", "clunk 1"}));
        // The first `depth` at once, then one for each reply with data at most.
        EXPECT_GE(reads.size(), std::max<size_t>(c.depth, 3));
        // Two replies bring data, and each may set off one more read, which gives depth + 2 at
        // most. With a depth of 4 that is 4 to 6 reads; with 1 it is exactly 3, two for the lines
        // and one that finds the end.
        EXPECT_LE(reads.size(), c.depth + 2);
        for (size_t i = 0; i < reads.size(); ++i) {
            // One at a time, each read asks where the data so far ends.
            const uint64_t offset = c.depth == 1 ? 4 * i : c.unit * i;
            EXPECT_EQ(reads[i], "read " + std::to_string(c.unit) + "@" + std::to_string(offset));
        }
    }
}

// A reply that comes ahead of an earlier read's waits for it: the lines come
// out in the order the reads were sent.
TEST(OrvekProtocol, AReplyAheadOfAnEarlierReadWaitsForIt)
{
    Answer sound = soundServer({"one\n", "two\n", "three\n"});
    auto held = std::make_shared<std::string>();
    auto reads = std::make_shared<int>(0);
    ScriptedServer server([=](const Message& request) -> std::optional<std::string> {
        // The sound server is asked first for every request, so "one" belongs to the first read
        // and "two" to the second, whatever order the replies are sent in.
        std::optional<std::string> reply = sound(request);
        if (request.type != ninep::Tread) return reply;
        switch (++*reads) {
        case 1: *held = *reply; return std::string(); // the first read's reply waits
        case 2: return *reply + *held;                // and comes after the second's
        default: return reply;
        }
    });
    // -p 2 is what makes this work: with one read at a time the second would not be sent while the
    // first has no reply, and both sides would wait.
    ToolRun run(ORVEK_BINARY, {"-sock", server.path, "-p", "2", "read", "f"}, "");
    ASSERT_TRUE(run.ended(patience));
    EXPECT_TRUE(run.exitedWith(0)) << run.errText;
    EXPECT_EQ(run.outText, "one\ntwo\nthree\n");
}

// The next Tread goes out before what came is written: with standard output
// a full pipe nobody reads, the server still gets the read after the lines
// being written (those held while replies came quickly may be more than one).
TEST(OrvekProtocol, TheNextReadGoesOutBeforeTheOutput)
{
    const std::string line = std::string(3000, 'x') + "\n";
    Answer sound = soundServer(std::vector<std::string>(4, line));
    // Both are declared before the server, whose thread uses them by reference: they are destroyed
    // after its destructor has joined that thread.
    std::atomic<bool> piped{false};
    std::atomic<int> reads{0};
    ScriptedServer server([&](const Message& request) -> std::optional<std::string> {
        // No read is answered until the pipe has been made small. Otherwise the tool could write
        // several lines into a pipe of the usual size and the test would prove nothing.
        if (request.type == ninep::Tread) {
            while (!piped) std::this_thread::sleep_for(1ms);
            ++reads;
        }
        return sound(request);
    });
    ToolRun run(ORVEK_BINARY, {"-sock", server.path, "-p", "1", "read", "f"}, "");
    // One page: the first line fits, the second does not, and nobody reads.
    ASSERT_GT(::fcntl(run.out.get(), F_SETPIPE_SZ, 4096), 0);
    piped = true;
    // A line has 3001 bytes, so the second one blocks in a pipe of 4096. A tool that wrote first
    // and asked afterwards would hang there with 2 reads sent; the third shows that the request
    // goes ahead of the output.
    EXPECT_TRUE(eventually([&] { return reads >= 3; }, patience));
    // Emptying the pipe frees the blocked tool, so that it can finish.
    run.readLines(4, patience);
    ASSERT_TRUE(run.ended(patience));
    EXPECT_TRUE(run.exitedWith(0)) << run.errText;
    EXPECT_EQ(run.outText, line + line + line + line);
    // Four reads for the lines and one that finds the end.
    EXPECT_EQ(reads, 5);
}

TEST(OrvekProtocol, FaultyRepliesAreFailuresThatClunkWhatTheyCan)
{
    // A sound Rversion but for its tag: 9, where Tversion was sent with noTag.
    const std::string rerrorTag9 = [] {
        Message m;
        m.type = ninep::Rversion;
        m.tag = 9;
        m.msize = 8216;
        m.version = "9P2000";
        return ninep::encodeMessage(m);
    }();
    // A 9P header has 7 bytes: 4 of size, 1 of type, 2 of tag. The raw frames each break one rule:
    // a size of 5 is below the header, 9000 is above the agreed 8216, 0xc8 is no known type, and
    // the Rclunk ("y") of 8 bytes has one byte too many. The s suffix keeps the zero bytes in the
    // string.
    const struct {
        const char* what;
        Answer answer;
        std::string err;
        // After an Rerror the two sides are still in step, so the fids are clunked. After a
        // malformed or unexpected reply, or a closed connection, nothing more is sent. A walk that
        // stops short made no fid 2, so fid 1 alone is clunked, and a failed attach leaves none.
        std::vector<std::string> trail;
    } cases[] = {
        {"closed at once", closingAt(ninep::Tversion), "connection closed by server", {}},
        {"closed during a read", closingAt(ninep::Tread), "connection closed by server",
         {"walk 1>2", "open 2 0", "read 8192@0"}},
        {"size below a header", withBytes(ninep::Tversion, le32(5) + "ee"), "malformed reply from server", {}},
        {"larger than the msize", withBytes(ninep::Tread, le32(9000) + std::string(9000 - 4, 'x')),
         "malformed reply from server", {"walk 1>2", "open 2 0", "read 8192@0"}},
        {"a type that does not exist", withBytes(ninep::Tattach, le32(7) + "\xc8\x01\x00"s), "malformed reply from server",
         {}},
        {"fields that do not fill it", withBytes(ninep::Tclunk, le32(8) + "y\x03\x00\x00"s), "malformed reply from server",
         {"walk 1>2", "open 2 0", "read 8192@0", "read 8192@4", "read 8192@8", "clunk 2"}},
        {"another tag", withBytes(ninep::Tversion, rerrorTag9), "unexpected reply from server", {}},
        {"another type", withReply(ninep::Twalk, [](Message& r) { r.type = ninep::Rattach; }),
         "unexpected reply from server", {"walk 1>2"}},
        {"a larger msize", withReply(ninep::Tversion, [](Message& r) { r.msize = 9000, r.version = "9P2000"; }),
         "unexpected reply from server", {}},
        {"an msize without room for data", withReply(ninep::Tversion, [](Message& r) { r.msize = 24, r.version = "9P2000"; }),
         "unexpected reply from server", {}},
        {"another version", withReply(ninep::Tversion, [](Message& r) { r.msize = 8216, r.version = "9P2000.u"; }),
         "server does not speak 9P2000", {}},
        {"Rerror to Tversion", withError(ninep::Tversion, "go away"), "go away", {}},
        {"Rerror to Tattach", withError(ninep::Tattach, "no such tree"), "no such tree", {}},
        {"a walk that stops short", withReply(ninep::Twalk, [](Message&) {}), "f: not found", {"walk 1>2", "clunk 1"}},
        {"Rerror to Topen", withError(ninep::Topen, "permission denied"), "permission denied",
         {"walk 1>2", "open 2 0", "clunk 2", "clunk 1"}},
        {"Rerror to Tread", withError(ninep::Tread, "gone"), "gone", {"walk 1>2", "open 2 0", "read 8192@0", "clunk 2", "clunk 1"}},
        {"more data than asked", withReply(ninep::Tread, [](Message& r) { r.data = std::string(8193, 'z'); }),
         "unexpected reply from server", {"walk 1>2", "open 2 0", "read 8192@0"}},
        {"Rerror to the last Tclunk", withError(ninep::Tclunk, "busy"), "busy",
         {"walk 1>2", "open 2 0", "read 8192@0", "read 8192@4", "read 8192@8", "clunk 2", "clunk 1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer server(c.answer);
        ToolRun run(ORVEK_BINARY, {"-sock", server.path, "read", "f"}, "");
        ASSERT_TRUE(run.ended(patience));
        EXPECT_TRUE(run.exitedWith(1));
        // One message comes out even when more than one request fails: in the last row both clunks
        // are answered with "busy".
        EXPECT_EQ(run.errText, "orvek-9p: " + c.err + "\n");
        EXPECT_EQ(trail(server.received()), c.trail);
    }
}

TEST(OrvekProtocol, WritesAndStatsCheckTheirReplies)
{
    // The input has 10 bytes. A count of 1 is a write the server took in part, while a count of
    // 100 is more than was sent and cannot be a true answer, so the two get different messages.
    // The stat reply gives a size of 2 and holds 2 bytes, too few for the fields of an entry.
    const struct {
        const char* what;
        Answer answer;
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {"a short write", withReply(ninep::Twrite, [](Message& r) { r.count = 1; }), {"write", "f"}, "short write"},
        {"a longer write than sent", withReply(ninep::Twrite, [](Message& r) { r.count = 100; }), {"rdwr", "f"},
         "unexpected reply from server"},
        {"an entry that does not decode", withReply(ninep::Tstat, [](Message& r) { r.stat = "\x02\x00zz"s; }),
         {"stat", "f"}, "malformed reply from server"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer server(c.answer);
        std::vector<std::string> args = {"-sock", server.path};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolRun run(ORVEK_BINARY, args, "some text\n");
        ASSERT_TRUE(run.ended(patience));
        EXPECT_TRUE(run.exitedWith(1));
        // A failed stat or rdwr must not leave half a result on standard output.
        EXPECT_EQ(run.outText, "");
        EXPECT_EQ(run.errText, "orvek-9p: " + c.err + "\n");
    }
}

} // namespace
} // namespace tidelark::testing
