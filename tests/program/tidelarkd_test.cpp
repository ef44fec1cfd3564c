// The real tidelarkd on private paths, driven by raw 9P2000 and by orvek-9p.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "eventreader.h"
#include "fileserver/errors.h"
#include "muxclient.h"
#include "sys/unixsocket.h"
#include "testserver.h"
#include "tool.h"

namespace tidelark {
namespace {

using namespace std::chrono_literals;
using testing::EventReader;
using testing::TestClient;
using testing::ToolRun;
using testing::tread;
using testing::tstat;
using testing::twalk;
using testing::twrite;

// Fid 0 is the root in these tests, attached first, and 2 is the number every Publisher walks to
// "publish". A test that walks further fids on the same connection has to pick others, as
// ServesBothFilesWithTheirEntries does with 3 and 4.
constexpr uint32_t publishFid = 2;
// A topic with no payload, kept for Reader's handshake. Reader::next() drops this line wherever it
// turns up, so a test cannot publish the same line and expect to read it back.
constexpr const char* probe = "probe.sync";
// Held in whole seconds: the message of the timeout prints count() followed by "s", so another
// unit here would make that text wrong.
constexpr auto probePatience = 30s;

// Uses lstat, so a symbolic link counts as present even when its target is gone. Any failure of
// the call reads as absent, not only a missing entry.
bool exists(const std::string& path)
{
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

// tidelarkd on a private path, started and listening.
struct Daemon {
    // Has to stay declared before run: members are initialised in the order of declaration, and
    // run's arguments are built from path.
    std::string path = testing::privateSocketPath();
    ToolRun run;

    // Returns once the first line of output has come or 10 s have passed, so a test may connect
    // right after it. The check is an EXPECT because a constructor cannot hold an ASSERT; on
    // failure the test is marked failed but goes on.
    explicit Daemon(std::vector<std::string> args = {})
        : run(TIDELARKD_BINARY, withSock(path, std::move(args)), std::nullopt)
    {
        run.readLines(1, 10s);
        EXPECT_EQ(run.outText, "Listening on " + path + "\n");
    }
    // Static, as it runs while the members are still being initialised. The socket goes in front
    // and the test's own flags follow in their order: {"-testfeed"} becomes {"-sock", path,
    // "-testfeed"}.
    static std::vector<std::string> withSock(const std::string& path, std::vector<std::string> args)
    {
        args.insert(args.begin(), {"-sock", path});
        return args;
    }
};

// A connection with fid 2 on "publish".
struct Publisher {
    TestClient c;
    explicit Publisher(const std::string& path) : c(path)
    {
        // The order is the protocol's: the version is agreed first, then the attach makes fid 0
        // the root, and only from there can a walk reach "publish".
        c.rpc(testing::tversion());
        c.rpc(testing::tattach(0));
        EXPECT_EQ(c.rpc(twalk(0, publishFid, {"publish"})).type, ninep::Rwalk);
    }
    // Sends data as it stands in a single Twrite, adding no newline, and hands back the reply
    // whether it is Rwrite or Rerror. Callers that care must check it; the probes and markers do
    // not.
    ninep::Message write(const std::string& data) { return c.rpc(twrite(publishFid, data)); }
};

// A reader of "event" with no filter whose subscription surely stands: it
// has received a probe, published until one arrived. Each next() is one line.
struct Reader {
    EventReader events;
    // The subscription and the publishing go over two connections, so nothing orders one before
    // the other, and a line published too early would be lost to this reader. Publishing a probe
    // every 20 ms until something arrives closes that gap.
    explicit Reader(const std::string& path, Publisher& publisher) : events(path)
    {
        // A wedged daemon fails the test here instead of spinning until ctest gives up.
        const auto deadline = std::chrono::steady_clock::now() + probePatience;
        // The loop reads no line itself. The probe that ends it, and others that were published
        // while the first was on its way, are left for next() to skip.
        while (!events.client.readableWithin(20ms)) {
            if (std::chrono::steady_clock::now() > deadline) {
                // An exception, since a constructor cannot use ASSERT. It leaves the test body at
                // once, and GoogleTest reports it as a failure of that test.
                throw std::runtime_error("no probe reached the reader within " + std::to_string(probePatience.count()) + " s of publishing");
            }
            publisher.write(std::string(probe) + "\n");
        }
    }
    // The next line that is not a probe; "(closed)" at the end of the file or the connection.
    std::string next()
    {
        // Lines come with their newline, so the probe is compared with one too. "(closed)" differs
        // from the probe and is returned, which keeps this loop from spinning on a finished
        // connection.
        for (;;) {
            std::string line = events.next();
            if (line != std::string(probe) + "\n") return line;
        }
    }
};

TEST(Tidelarkd, PublishesEachLineOfAWriteOrNone)
{
    Daemon daemon;
    Publisher publisher(daemon.path);
    Reader reader(daemon.path, publisher);
    // A null refusal means that the write is accepted. In both refused cases the fine line "ok.1
    // fine" stands before the bad one and lines is still empty: a write is judged whole before any
    // of it is published.
    const struct {
        const char* what;
        std::string data;
        std::vector<std::string> lines;
        const char* refusal = nullptr;
    } cases[] = {
        {"one event", "a.b hi\n", {"a.b hi\n"}},
        {"many lines in one write", "x.1 one\nx.2\nx.3 three\n", {"x.1 one\n", "x.2\n", "x.3 three\n"}},
        {"the payload's blanks kept", "a.b  two  blanks  ", {"a.b  two  blanks  \n"}},
        {"a refused line", "ok.1 fine\n\nok.2 fine\n", {}, fileserver::errEmptyTopic},
        {"a refused payload", "ok.1 fine\nok.2 x\r\n", {}, fileserver::errBadPayload},
    };
    for (const auto& cse : cases) {
        SCOPED_TRACE(cse.what);
        const ninep::Message reply = publisher.write(cse.data);
        if (cse.refusal) {
            EXPECT_EQ(reply.type, ninep::Rerror);
            EXPECT_EQ(reply.ename, cse.refusal);
        } else {
            // The count is of the bytes written, not of those published. The case with the kept
            // blanks writes 18 bytes without a newline and is acknowledged with 18, while the
            // reader gets a line of 19.
            EXPECT_EQ(reply.count, cse.data.size());
        }
        // A marker after each case shows that nothing else came.
        publisher.write("end.marker\n");
        // The marker is published only after the case's reply, so whatever the case published
        // comes before it. Stopping at "(closed)" as well ends the loop if the daemon goes away,
        // when no marker would ever come.
        std::vector<std::string> got;
        for (std::string line = reader.next(); line != "end.marker\n" && line != "(closed)"; line = reader.next())
            got.push_back(line);
        EXPECT_EQ(got, cse.lines);
    }
}

TEST(Tidelarkd, ServesBothFilesWithTheirEntries)
{
    Daemon daemon;
    Publisher publisher(daemon.path);
    // The fid is good and the file exists; it is the direction that is refused, which the error's
    // text has to say.
    const ninep::Message read = publisher.c.rpc(tread(publishFid, 100));
    EXPECT_EQ(read.type, ninep::Rerror);
    EXPECT_EQ(read.ename, fileserver::errWriteOnly);
    EXPECT_EQ(publisher.c.rpc(twalk(0, 3, {"event"})).type, ninep::Rwalk);
    EXPECT_EQ(publisher.c.rpc(twalk(0, 4, {"stats"})).type, ninep::Rwalk);
    // The modes are octal and match what each file allows: 0222 can only be written, 0444 only
    // read, and 0666 both, since a reader of "event" also writes its filter there.
    const struct {
        uint32_t fid;
        const char* name;
        uint32_t mode;
    } files[] = {{publishFid, "publish", 0222}, {3, "event", 0666}, {4, "stats", 0444}};
    for (const auto& file : files) {
        SCOPED_TRACE(file.name);
        const ninep::Message reply = publisher.c.rpc(tstat(file.fid));
        // These two are ASSERTs because what follows depends on them: only an Rstat carries an
        // entry to decode, and an empty optional must not be dereferenced.
        ASSERT_EQ(reply.type, ninep::Rstat);
        const auto dir = ninep::decodeStat(std::span(reinterpret_cast<const uint8_t*>(reply.stat.data()), reply.stat.size()));
        ASSERT_TRUE(dir.has_value());
        EXPECT_EQ(dir->name, file.name);
        EXPECT_EQ(dir->mode, file.mode);
    }
}

// The daemon speaks all of 9P2000: the root lists its files, a waiting read
// holds up nothing else, a flush cancels it, and a foreign version is unknown.
TEST(Tidelarkd, SpeaksAllOf9P2000)
{
    Daemon daemon;
    testing::MuxClient m(daemon.path);
    // The client offers a dialect with a suffix and the server answers with the plain protocol it
    // speaks, which the client then has to accept. Version messages carry noTag, as no session
    // exists yet.
    EXPECT_EQ(m.rpc(testing::tversion(ninep::noTag, 8192, "9P2000.L")).version, "9P2000");
    EXPECT_EQ(m.rpc(testing::tattach(0, 1)).qid.type, ninep::qidTypeDir);
    const ninep::Message listing = m.rpc(tread(0, 8192, 2));
    ASSERT_EQ(listing.type, ninep::Rread) << listing.ename;
    std::vector<std::string> names;
    // A directory read returns whole stat entries laid end to end, so the loop hops from one to
    // the next and ends exactly at the end of the data.
    for (size_t at = 0; at < listing.data.size();) {
        // Each entry opens with a two-byte little-endian size that does not count itself, hence
        // the 2 added. Bytes 0x45 0x00 give 69, so the entry takes 71 bytes. The casts to uint8_t
        // keep a byte of 0x80 or more from turning negative where char is signed.
        const size_t size = 2 + (static_cast<uint8_t>(listing.data[at]) | static_cast<uint8_t>(listing.data[at + 1]) << 8);
        const auto dir = ninep::decodeStat(std::span(reinterpret_cast<const uint8_t*>(listing.data.data()) + at, size));
        ASSERT_TRUE(dir.has_value());
        names.push_back(dir->name);
        at += size;
    }
    // The comparison covers the order as well as the names: the root lists its files sorted.
    EXPECT_EQ(names, (std::vector<std::string>{"event", "publish", "stats"}));
    // Nothing in this test publishes "x", so the read with tag 10 stays waiting until it is
    // flushed.
    m.openEvent(1, "x");
    m.start(tread(1, 100, 10));
    // Answered under tag 11 while tag 10 is still open. A server that handled one request at a
    // time for a connection would hang here.
    EXPECT_EQ(m.rpc(tstat(0, 11)).type, ninep::Rstat);
    // Tag 12 is the flush's own and 10 the request it cancels. Once Rflush has come, the client
    // may use tag 10 again, so no answer to it may follow.
    EXPECT_EQ(m.rpc(testing::tflush(10, 12)).type, ninep::Rflush);
    // Sent last on purpose: a Tversion starts the session afresh, and the fids above would not
    // outlive it.
    EXPECT_EQ(m.rpc(testing::tversion(ninep::noTag, 8192, "foo")).version, "unknown");
    // Gives a late answer to the flushed read 50 ms to show up; without this wait the check below
    // could pass merely by looking too early.
    m.collect(50ms);
    EXPECT_FALSE(m.answered(10));
}

TEST(Tidelarkd, OrvekWritesIntoPublishAndReadsEvent)
{
    Daemon daemon;
    Publisher publisher(daemon.path);
    Reader reader(daemon.path, publisher);
    // The two lines are handed to the tool as its input and must come out of "event" as two
    // events, the double blank in the first one kept.
    ToolRun write(ORVEK_BINARY, {"-sock", daemon.path, "write", "publish"}, "a.b hi  there\nc.d\n");
    ASSERT_TRUE(write.ended(10s));
    EXPECT_TRUE(write.exitedWith(0)) << write.errText;
    EXPECT_EQ(reader.next(), "a.b hi  there\n");
    EXPECT_EQ(reader.next(), "c.d\n");
    // The line begins with a blank, so its topic is empty. The server's refusal has to come
    // through the tool as exit status 1 with the server's own text on standard error.
    ToolRun refused(ORVEK_BINARY, {"-sock", daemon.path, "write", "publish"}, " no topic\n");
    ASSERT_TRUE(refused.ended(10s));
    EXPECT_TRUE(refused.exitedWith(1));
    EXPECT_NE(refused.errText.find(fileserver::errEmptyTopic), std::string::npos) << refused.errText;
}

// Clients find a server elsewhere than the default path through TIDELARK_SOCK.
TEST(Tidelarkd, OrvekFindsItThroughTidelarkSock)
{
    Daemon daemon;
    Publisher publisher(daemon.path);
    Reader reader(daemon.path, publisher);
    ::setenv("TIDELARK_SOCK", daemon.path.c_str(), 1);
    // The tool is given no -sock and inherits the variable when it is started. The variable is
    // unset again right after, so that programs started later by this process do not inherit it.
    ToolRun write(ORVEK_BINARY, {"write", "publish"}, "env.sock found\n");
    ::unsetenv("TIDELARK_SOCK");
    ASSERT_TRUE(write.ended(10s));
    EXPECT_TRUE(write.exitedWith(0)) << write.errText;
    EXPECT_EQ(reader.next(), "env.sock found\n");
}

TEST(Tidelarkd, FlagsReachTheServer)
{
    // Both spellings, and the socket's mode set before anyone connects.
    // The attach fid counts among the fids: it names the root.
    Daemon daemon({"--mode=0640", "-max-fids", "3", "-max-filter-segments=2", "-max-topic-length", "8",
                   "-max-topic-segments=2", "-testfeed"});
    struct stat st{};
    ASSERT_EQ(::stat(daemon.path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask keeps the permission bits with the setuid, setgid and sticky bits, and drops the
    // file type that st_mode also holds.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    TestClient c(daemon.path);
    c.attachAndWalk(1);
    EXPECT_EQ(c.rpc(twalk(0, 2, {"publish"})).type, ninep::Rwalk);
    // Fids 0, 1 and 2 are in use by now, which is all that -max-fids 3 allows, so the fourth is
    // refused.
    EXPECT_EQ(c.rpc(twalk(0, 3, {"event"})).ename, fileserver::errTooManyFids);
    // Fid 1 takes filters and fid 2 events, so the two limits on segments are told apart: three
    // segments are too many for the filter here, and for the topic two lines below.
    EXPECT_EQ(c.rpc(twrite(1, "a.b.c")).ename, fileserver::errTooManySegments);
    // Nine characters against a limit of eight. The next line has only five but three segments, so
    // it can fail only on the segments. "abcd.fgh" then sits exactly on both limits, with eight
    // characters and two segments, and passes.
    EXPECT_EQ(c.rpc(twrite(2, "abcdefghi 1\n")).ename, fileserver::errTopicTooLong);
    EXPECT_EQ(c.rpc(twrite(2, "a.b.c 1\n")).ename, fileserver::errTopicSegments);
    EXPECT_EQ(c.rpc(twrite(2, "abcd.fgh 1\n")).type, ninep::Rwrite);
    // The test feed runs.
    EXPECT_EQ(c.rpc(twrite(1, "session.>")).type, ninep::Rwrite);
    // The feed's topics are longer than eight characters and still arrive: the topic limits set
    // above bind what clients write, not what the feed publishes.
    const ninep::Message line = c.rpc(tread(1, 8192));
    EXPECT_TRUE(line.data.starts_with("session.abc.")) << line.data;
}

// Past -queue-events a reader loses the rest of a burst; what it lost is in
// the stats file and in the log, and adds up with what it got, exactly.
TEST(Tidelarkd, DropsAreCountedInStatsAndLogged)
{
    Daemon daemon({"-queue-events", "100"});
    Publisher publisher(daemon.path);
    // With onDemand, lines are taken only when the test asks for them. A reader that kept draining
    // would leave the queue room, and the burst might lose nothing.
    EventReader reader(daemon.path, "burst.>", EventReader::Reading::onDemand);
    std::optional<std::string> first;
    while (!(first = reader.nextLine(20ms))) publisher.write("burst.first\n");
    std::string burst;
    // 1000 lines, numbered 0 to 999, make 14890 bytes. They go out in a single write, ten times
    // what the queue has places for, and the write itself succeeds: a slow reader costs the
    // publisher nothing.
    for (int i = 0; i < 1000; ++i) burst += "burst.line " + std::to_string(i) + "\n";
    ASSERT_EQ(publisher.write(burst).type, ninep::Rwrite);
    // The queue's places hold the burst's first lines and the probes that
    // came after the one read (one per slow round of the loop above).
    size_t received = 0;
    size_t probes = 0;
    // Together the two counts must reach the queue's 100 places. If two probes were still queued,
    // 98 lines of the burst got in and 902 were dropped.
    while (received + probes < 100) {
        const auto line = reader.nextLine(30s);
        ASSERT_TRUE(line) << received << " lines and " << probes << " probes";
        if (line->starts_with("burst.line ")) ++received;
        else ++probes;
    }
    // Half a second of silence shows that the queue held no more than its 100 places.
    EXPECT_EQ(reader.nextLine(500ms), std::nullopt);
    EXPECT_GT(received, 0u);
    // Only the burst is counted as lost. The leftover probes were queued before it, so they took
    // places from it but were not dropped themselves.
    const uint64_t dropped = 1000 - received;

    ToolRun stats(ORVEK_BINARY, {"-sock", daemon.path, "read", "stats"}, std::nullopt);
    ASSERT_TRUE(stats.ended(10s));
    EXPECT_TRUE(stats.exitedWith(0)) << stats.errText;
    EXPECT_NE(stats.outText.find("# TYPE tidelark_events_dropped_total counter\n"), std::string::npos) << stats.outText;
    // The newlines on both sides make it match a whole line, so that 902 is not found within 9020,
    // nor the name within a comment line of the stats.
    EXPECT_NE(stats.outText.find("\ntidelark_events_dropped_total " + std::to_string(dropped) + "\n"), std::string::npos)
        << stats.outText;
    // The same number again, under the reader's filter and then under the limit that caused the
    // loss: with one reader and one limit in play, all three have to agree.
    EXPECT_NE(stats.outText.find("\ntidelark_filter_events_dropped_total{filter=\"burst.>\"} " + std::to_string(dropped) + "\n"),
              std::string::npos)
        << stats.outText;
    EXPECT_NE(stats.outText.find("\ntidelark_refused_total{bound=\"queueEvents\"} " + std::to_string(dropped) + "\n"),
              std::string::npos)
        << stats.outText;

    ::kill(daemon.run.pid, SIGTERM);
    // The log is read only after the daemon has ended, so that drops it reports while stopping are
    // in errText too.
    ASSERT_TRUE(daemon.run.ended(10s));
    // However the lines fell in the seconds, they add up to what was lost.
    static const std::regex line(R"(dropped (\d+) events? for 1 reader: burst\.> (\d+)\n)");
    uint64_t logged = 0;
    // Each match is one report, giving the total and then the share of the filter. They are equal
    // because there is one reader. Reports of, say, 600 and 302 add up to the 902 that the stats
    // show.
    for (std::sregex_iterator it(daemon.run.errText.begin(), daemon.run.errText.end(), line), end; it != end; ++it) {
        EXPECT_EQ((*it)[1], (*it)[2]);
        logged += std::stoull((*it)[1]);
    }
    EXPECT_EQ(logged, dropped) << daemon.run.errText;
}

// The lines a fresh reader of the filter gets at once: the first `expected`
// waited for as long as a slow machine may take, then any more that come
// within 300 ms (a wait that can only let a fault pass, never fail a run).
std::vector<std::string> linesAtOnce(const std::string& path, const std::string& filter, size_t expected)
{
    // A new connection on each call, so what it gets first is what the daemon kept, not what an
    // earlier reader left unread.
    EventReader reader(path, filter);
    // The wait applies to each line: with expected 3, the first three may take 10 s each and a
    // fourth only 300 ms. The first wait that runs out ends the list. nextLine gives lines without
    // their newline, so it is put back for comparison with what was written.
    std::vector<std::string> lines;
    while (const auto line = reader.nextLine(lines.size() < expected ? 10000ms : 300ms)) lines.push_back(*line + "\n");
    return lines;
}

TEST(Tidelarkd, RetainKeepsLastValuesForLateReadersAndForgetsThem)
{
    // -retain may be given more than once, in either spelling, and the filters add up: topics
    // under both are kept.
    Daemon daemon({"-retain", "state.*", "-retain=other.>", "-retain-max", "3"});
    Publisher publisher(daemon.path);
    EXPECT_EQ(publisher.write("state.a 1\nstate.b 1\nstate.a 2\nnot.kept x\nother.x.y z\n").type, ninep::Rwrite);
    // The late reader gets one line for each topic, the last value, sorted by topic and not by
    // time: "other.x.y" was published last and comes first. "not.kept" matches neither filter and
    // is missing.
    EXPECT_EQ(linesAtOnce(daemon.path, "*", 3), (std::vector<std::string>{"other.x.y z\n", "state.a 2\n", "state.b 1\n"}));
    // A line that begins with a blank is no event: " forget TOPIC" forgets.
    EXPECT_EQ(publisher.write(" forget state.b\n").type, ninep::Rwrite);
    // Forgetting a topic that is not kept is no error, so a client need not know whether there is
    // anything to forget.
    EXPECT_EQ(publisher.write(" forget nothing.kept\n").type, ninep::Rwrite);
    EXPECT_EQ(publisher.write(" forget \n").ename, fileserver::errEmptyTopic);
    // The blank inside "a b" makes the topic bad, and the refusal covers the whole write, the good
    // line before it included.
    EXPECT_EQ(publisher.write("state.c 1\n forget a b\n").ename, fileserver::errBadTopic); // and state.c is not published
    EXPECT_EQ(publisher.write(" no topic\n").ename, fileserver::errEmptyTopic);
    EXPECT_EQ(linesAtOnce(daemon.path, "state.>", 1), (std::vector<std::string>{"state.a 2\n"}));
    // Past three topics the least recently published goes.
    EXPECT_EQ(publisher.write("state.c 1\nstate.d 1\n").type, ninep::Rwrite);
    // Before this write "state.a" and "other.x.y" were kept. "state.c" makes three, and "state.d"
    // pushes out "state.a", which was published before "other.x.y" in the first write.
    EXPECT_EQ(linesAtOnce(daemon.path, "*", 3), (std::vector<std::string>{"other.x.y z\n", "state.c 1\n", "state.d 1\n"}));
    // orvek-9p writes the forget line.
    ToolRun forget(ORVEK_BINARY, {"-sock", daemon.path, "forget", "state.c"}, std::nullopt);
    ASSERT_TRUE(forget.ended(10s));
    EXPECT_TRUE(forget.exitedWith(0)) << forget.errText;
    EXPECT_EQ(linesAtOnce(daemon.path, "state.>", 1), (std::vector<std::string>{"state.d 1\n"}));
    ToolRun noTopic(ORVEK_BINARY, {"-sock", daemon.path, "forget"}, std::nullopt);
    ASSERT_TRUE(noTopic.ended(10s));
    // Status 2 is for a wrong command line, found before anything is sent; a refusal by the server
    // gives 1, as in OrvekWritesIntoPublishAndReadsEvent.
    EXPECT_TRUE(noTopic.exitedWith(2));
    EXPECT_TRUE(noTopic.errText.starts_with("orvek-9p: forget needs a TOPIC")) << noTopic.errText;
}

TEST(Tidelarkd, RetainBytesBoundsWhatIsKept)
{
    Daemon daemon({"-retain", "*", "-retain-bytes", "1K"});
    Publisher publisher(daemon.path);
    const std::string half(520, 'x'); // two of them are past 1 KiB
    // The payloads of "a" and "b" alone come to 1040 bytes against a limit of 1024, so the older
    // one, "a", has to go. The short "c" then fits beside "b". The write succeeds all the same:
    // the limit affects what is kept, not what is published.
    EXPECT_EQ(publisher.write("a " + half + "\nb " + half + "\nc 1\n").type, ninep::Rwrite);
    EXPECT_EQ(linesAtOnce(daemon.path, "*", 2), (std::vector<std::string>{"b " + half + "\n", "c 1\n"}));
}

TEST(Tidelarkd, ANewReaderOfTheTestFeedLearnsTheStateAtOnce)
{
    Daemon daemon({"-testfeed", "-retain", "session.*.*.*.state"});
    // The first tick is half a second after the start.
    std::this_thread::sleep_for(1200ms);
    // The feed has ticked by now, so a state line is kept. Lines the running feed publishes may
    // follow it, which is why only the first is checked.
    const std::vector<std::string> lines = linesAtOnce(daemon.path, "session.>", 1);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(std::regex_match(lines.front(), std::regex("session\\.abc\\.agent\\.xyz\\.state (idle|calling: shell|thinking|paused)\n")))
        << lines.front();
}

TEST(Tidelarkd, UsageErrorsNameTheFaultAndTouchNothing)
{
    const std::string path = testing::privateSocketPath();
    // Each text needs only to be the start of the message, so it may stop before the part that
    // varies. The values probe the edges: 0999 has a digit that is not octal, 1777 is octal but
    // has more than permission bits, and 1048576G is 2^50 bytes.
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"-x"}, "unknown flag -x"},
        {{"--nosuch=1"}, "unknown flag -nosuch"},
        {{"stray"}, "unexpected argument stray"},
        {{"-mode"}, "-mode needs a value"},
        {{"-mode", "0999"}, "-mode needs an octal mode"},
        {{"-mode=1777"}, "-mode needs an octal mode"},
        {{"-max-fids", "0"}, "-max-fids needs a number of at least 1, not '0'"},
        {{"-max-connections", "ten"}, "-max-connections needs a number"},
        {{"-max-subscriptions", "-1"}, "-max-subscriptions needs a number"},
        {{"-max-filter-length", "99999999999999999999999"}, "-max-filter-length needs a number"},
        {{"-incomplete-budget", "1T"}, "-incomplete-budget needs bytes"},
        {{"-incomplete-timeout", "10"}, "-incomplete-timeout needs a time in ms or s"},
        {{"-incomplete-timeout=0s"}, "-incomplete-timeout needs a time"},
        {{"-testfeed=maybe"}, "-testfeed takes true or false"},
        {{"-workers", "x"}, "-workers needs a number"},
        {{"-retain="}, "-retain needs a filter"},
        {{"-retain"}, "-retain needs a value"},
        {{"-retain-max", "0"}, "-retain-max needs a number of at least 1, not '0'"},
        {{"-retain-bytes", "0"}, "-retain-bytes needs bytes, such as 256M, not '0'"},
        {{"-queue-events", "0"}, "-queue-events needs a number of at least 1"},
        {{"-queue-events", "-5"}, "-queue-events needs a number"},
        {{"-queue-events", "999999999999999999"}, "-queue-events needs a number of at least 1 whose slots fit in memory"},
        {{"-queue-bytes", "0"}, "-queue-bytes needs bytes"},
        {{"-queue-bytes", "-1M"}, "-queue-bytes needs bytes"},
        {{"-queue-budget", "1048576G"}, "-queue-budget needs bytes of at most the machine's memory"},
        {{"-h", "-testfeed"}, "-h stands alone"},
    };
    for (const auto& cse : cases) {
        SCOPED_TRACE(cse.says);
        // Something stands at the path, which a start would remove.
        { std::ofstream(path) << "keep"; }
        // The file was written and closed in its own block, so its content is on disk before the
        // program starts. The faulty flags come after a good -sock, so the daemon knows the path
        // and must still leave it alone.
        std::vector<std::string> args = {"-sock", path};
        args.insert(args.end(), cse.args.begin(), cse.args.end());
        ToolRun run(TIDELARKD_BINARY, args, std::nullopt);
        ASSERT_TRUE(run.ended(10s));
        // 2 marks a fault in the arguments; a failure to listen gives 1, as
        // TakesOverOnlyAStaleSocket expects.
        EXPECT_TRUE(run.exitedWith(2));
        EXPECT_TRUE(run.errText.starts_with(std::string("tidelarkd: ") + cse.says)) << run.errText;
        EXPECT_NE(run.errText.find("usage: tidelarkd"), std::string::npos);
        EXPECT_TRUE(run.outText.empty());
        EXPECT_TRUE(exists(path));
    }
    ::unlink(path.c_str());
}

TEST(Tidelarkd, HelpAndVersion)
{
    ToolRun help(TIDELARKD_BINARY, {"--help"}, std::nullopt);
    ASSERT_TRUE(help.ended(10s));
    EXPECT_TRUE(help.exitedWith(0));
    EXPECT_TRUE(help.outText.starts_with("usage: tidelarkd")) << help.outText;
    for (const char* flag : {"-V", "--version"}) {
        ToolRun version(TIDELARKD_BINARY, {flag}, std::nullopt);
        ASSERT_TRUE(version.ended(10s));
        EXPECT_TRUE(version.exitedWith(0));
        // The literals around TIDELARK_VERSION are joined by the compiler, so the macro has to be
        // a string literal itself.
        EXPECT_EQ(version.outText, "tidelarkd " TIDELARK_VERSION "\n");
    }
}

// TIDELARK_SOCK names the socket as it does for the clients; -sock wins.
TEST(Tidelarkd, ListensWhereTidelarkSockSaysUnlessSockDoes)
{
    const std::string fromEnvironment = testing::privateSocketPath();
    const std::string fromFlag = testing::privateSocketPath();
    // The last case sets the variable to nothing and passes the flag: an empty variable must not
    // get in the way of -sock.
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
        std::vector<std::string> args = {c.variable, TIDELARKD_BINARY};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // env sets the variable for the daemon alone and leaves this process's environment as it
        // is. It then replaces itself with the daemon, so run.pid is the daemon's and the signal
        // below reaches it.
        ToolRun run("/usr/bin/env", args, std::nullopt);
        EXPECT_EQ(run.readLines(1, 10s), "Listening on " + c.listens + "\n");
        ToolRun stat(ORVEK_BINARY, {"-sock", c.listens, "stat", "publish"}, std::nullopt);
        ASSERT_TRUE(stat.ended(10s));
        EXPECT_TRUE(stat.exitedWith(0)) << stat.errText;
        ::kill(run.pid, SIGTERM);
        ASSERT_TRUE(run.ended(10s));
        EXPECT_TRUE(run.exitedWith(0));
        EXPECT_FALSE(exists(c.listens));
    }
}

// A second daemon on a live socket, and anything but a socket nobody answers
// on, fail with what stands there, touching nothing; a stale socket is taken over.
TEST(Tidelarkd, TakesOverOnlyAStaleSocket)
{
    // The process id keeps test programs running at the same time apart. The name is otherwise
    // fixed, so the mkdir fails if a directory from an earlier run still stands there.
    const std::string dir = "/tmp/tidelarkd-test-" + std::to_string(::getpid()) + "-place";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    Daemon first;
    // Kept for the end of the test, where the same inode shows that the live socket was never
    // replaced.
    struct stat firstSocket{};
    ASSERT_EQ(::lstat(first.path.c_str(), &firstSocket), 0);
    // place puts something at the path just before the daemon starts. A mode of 0 means that -mode
    // is not passed, which is so in each case that expects an error.
    const struct {
        const char* name;
        std::string path;
        std::function<void(const std::string&)> place;
        const char* error; // null: it listens there
        unsigned mode = 0;   // asked with -mode, and what the socket has
    } cases[] = {
        {"a live socket", first.path, [](const std::string&) {}, "another server is listening there"},
        {"a regular file", dir + "/file", [](const std::string& p) { std::ofstream(p) << "kept"; }, "a regular file stands there"},
        {"an empty directory", dir + "/empty", [](const std::string& p) { ::mkdir(p.c_str(), 0700); },
         "a directory stands there"},
        {"a directory with a file", dir + "/full",
         [](const std::string& p) {
             ::mkdir(p.c_str(), 0700);
             std::ofstream(p + "/file") << "kept";
         },
         "a directory stands there"},
        {"a symbolic link", dir + "/link", [&](const std::string& p) { ASSERT_EQ(::symlink(first.path.c_str(), p.c_str()), 0); },
         "a symbolic link stands there"},
        {"a stale socket", dir + "/stale",
         [](const std::string& p) { SocketResult left = listenUnix(p, std::nullopt); }, nullptr, 0600},
        {"nothing", dir + "/none", [](const std::string&) {}, nullptr, 0660},
        {"a stale socket, a mode the umask would narrow", dir + "/stale-wide",
         [](const std::string& p) { SocketResult left = listenUnix(p, std::nullopt); }, nullptr, 0666},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.place(c.path);
        struct stat before{};
        ::lstat(c.path.c_str(), &before);
        std::vector<std::string> args = {"-sock", c.path};
        // Spells the mode as four octal digits. 0660 is 432: 432 / 64 is 6, 432 / 8 % 8 is 6 and
        // 432 % 8 is 0, which gives "0660".
        if (c.mode) args.insert(args.end(), {"-mode", "0" + std::to_string(c.mode / 64) + std::to_string(c.mode / 8 % 8) + std::to_string(c.mode % 8)});
        // The daemon inherits this umask, which would cut 0666 down to 0644. It is set before the
        // start and put back right after, as it belongs to the whole test process.
        const mode_t umask = ::umask(022);
        ToolRun run(TIDELARKD_BINARY, args, std::nullopt);
        ::umask(umask);
        if (c.error) {
            ASSERT_TRUE(run.ended(10s));
            EXPECT_TRUE(run.exitedWith(1));
            EXPECT_EQ(run.errText, "tidelarkd: listen unix " + c.path + ": " + c.error + "\n");
            EXPECT_EQ(run.outText, "");
            struct stat after{};
            ASSERT_EQ(::lstat(c.path.c_str(), &after), 0);
            // The same inode shows that the thing was not replaced, and the same modification time
            // that it was not written to, or, for a directory, that no entry was added or removed
            // in it.
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
            continue;
        }
        EXPECT_EQ(run.readLines(1, 10s), "Listening on " + c.path + "\n");
        struct stat now{};
        ASSERT_EQ(::lstat(c.path.c_str(), &now), 0);
        EXPECT_TRUE(S_ISSOCK(now.st_mode));
        // An exact match: a bit cut off by the umask fails this just as an extra one would.
        EXPECT_EQ(now.st_mode & 07777, c.mode) << std::oct << (now.st_mode & 07777);
        ToolRun stat(ORVEK_BINARY, {"-sock", c.path, "stat", "publish"}, std::nullopt);
        ASSERT_TRUE(stat.ended(10s));
        EXPECT_TRUE(stat.exitedWith(0)) << stat.errText;
        ::kill(run.pid, SIGTERM);
        ASSERT_TRUE(run.ended(10s));
        EXPECT_FALSE(exists(c.path));
    }
    // The first daemon serves on, on the same socket, and nothing was left beside the paths.
    struct stat still{};
    ASSERT_EQ(::lstat(first.path.c_str(), &still), 0);
    EXPECT_EQ(still.st_ino, firstSocket.st_ino);
    ToolRun stat(ORVEK_BINARY, {"-sock", first.path, "stat", "publish"}, std::nullopt);
    ASSERT_TRUE(stat.ended(10s));
    EXPECT_TRUE(stat.exitedWith(0)) << stat.errText;
    std::ifstream kept(dir + "/full/file");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept");
    // The count is a check too: a socket that outlived its daemon, or a temporary file left beside
    // the paths, would make it more than 6.
    EXPECT_EQ(std::filesystem::remove_all(dir), 6u) << "file, empty, full, full/file, link and the directory";
}

// A socket another user left in a sticky directory, as root's in /tmp: the
// failure names the removal that was refused, not the bind after it.
TEST(Tidelarkd, NamesTheRemovalItMayNotMake)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to leave a socket of another user";
    const std::string dir = "/tmp/tidelarkd-test-" + std::to_string(::getpid()) + "-sticky";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    // The mode is set apart from mkdir, whose mode the umask narrows. In a sticky directory anyone
    // may create entries, but only the entry's owner, the directory's owner or root may remove
    // one.
    ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
    const std::string stale = dir + "/stale.sock";
    { SocketResult left = listenUnix(stale, 0777); } // one that user could connect to, were it live
    ASSERT_TRUE(exists(stale));
    // By descriptor: the build tree may lie where that user cannot look.
    const Fd binary(::open(TIDELARKD_BINARY, O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(binary.valid());
    int errPipe[2];
    // With O_CLOEXEC both ends close when the program is executed. The copy that dup2 makes does
    // not carry the flag, so the daemon keeps standard error alone.
    ASSERT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(errPipe[1], STDERR_FILENO);
        const int devNull = ::open("/dev/null", O_WRONLY);
        ::dup2(devNull, STDOUT_FILENO);
        constexpr uid_t nobody = 65534;
        // The group goes first: once the user is no longer root, the process may not change its
        // group. 126 reports a failure here and 127 a failed exec, both apart from the statuses
        // the daemon is expected to give.
        if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(126);
        char* const argv[] = {const_cast<char*>("tidelarkd"), const_cast<char*>("-sock"), const_cast<char*>(stale.c_str()),
                              nullptr};
        ::fexecve(binary.get(), argv, environ);
        ::_exit(127);
    }
    // The parent then closes its own copy of the write end; while that stayed open, reading could
    // not reach the end when the daemon exits.
    testing::Child child(pid);
    ::close(errPipe[1]);
    const Fd err(errPipe[0]);
    std::string text;
    testing::readLinesInto(err.get(), text, 1, 10s);
    const int status = child.wait();
    // The child never became the daemon, so there is nothing to judge. The cleanup comes before
    // the skip because GTEST_SKIP returns from the test.
    if (WIFEXITED(status) && WEXITSTATUS(status) >= 126) {
        ::unlink(stale.c_str());
        ::rmdir(dir.c_str());
        GTEST_SKIP() << "cannot run the program as user nobody here";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    // The error is that of the removal. Had the daemon gone on to bind, the text would name an
    // address in use and hide the cause.
    EXPECT_EQ(text, "tidelarkd: listen unix " + stale + ": remove: Operation not permitted\n");
    EXPECT_TRUE(exists(stale));
    ::unlink(stale.c_str());
    ::rmdir(dir.c_str());
}

TEST(Tidelarkd, EachStopSignalEndsReadersAndRemovesTheSocket)
{
    // Each signal gets a daemon, a publisher and a reader of its own, since the one before has
    // ended and its socket is gone.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        Daemon daemon;
        Publisher publisher(daemon.path);
        Reader reader(daemon.path, publisher);
        ASSERT_EQ(::kill(daemon.run.pid, sig), 0);
        ASSERT_TRUE(daemon.run.ended(10s));
        EXPECT_TRUE(daemon.run.exitedWith(0)) << daemon.run.errText;
        EXPECT_FALSE(exists(daemon.path));
        // Past the probes, the waiting read is answered with the end of the
        // file, or the connection is closed.
        EXPECT_EQ(reader.next(), "(closed)");
        // Matches a stamp such as "2001/02/03 04:05:06" at the start and then the reason. It stops
        // at "SIG" so that one pattern serves all three signals.
        EXPECT_TRUE(std::regex_search(daemon.run.errText, std::regex("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d stopping on SIG")))
            << daemon.run.errText;
    }
}

// Under systemd standard error is the journal, which stamps lines itself.
TEST(Tidelarkd, LeavesItsTimeStampToTheJournal)
{
    const std::string path = testing::privateSocketPath();
    int errPipe[2];
    ASSERT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
    struct stat st{};
    ASSERT_EQ(::fstat(errPipe[1], &st), 0);
    // systemd sets JOURNAL_STREAM to the device and inode of the stream it connected, as
    // "device:inode". Giving the pipe's own numbers makes this pipe pass for the journal; the
    // variable is set in the child only.
    const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(errPipe[1], STDERR_FILENO);
        const int devNull = ::open("/dev/null", O_WRONLY);
        ::dup2(devNull, STDOUT_FILENO);
        ::setenv("JOURNAL_STREAM", stream.c_str(), 1);
        ::execl(TIDELARKD_BINARY, TIDELARKD_BINARY, "-sock", path.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    testing::Child child(pid);
    ::close(errPipe[1]);
    const Fd err(errPipe[0]);
    // Standard output goes to /dev/null here, so there is no "Listening" line to wait for, and the
    // socket's appearance stands in for it.
    ASSERT_TRUE(testing::eventually([&] { return exists(path); }));
    ::kill(pid, SIGTERM);
    std::string text;
    testing::readLinesInto(err.get(), text, 1, 10s);
    // The whole text is compared, so a time stamp in front of it would fail the test.
    EXPECT_EQ(text, "stopping on SIGTERM\n");
    const int status = child.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Started with no standard descriptors at all, the daemon opens /dev/null on
// each before anything else: a client's socket never gets one of their
// numbers, to receive what is written to standard output or error.
TEST(Tidelarkd, OpensClosedStandardDescriptorsOnDevNull)
{
    const std::string path = testing::privateSocketPath();
    const Fd binary(::open(TIDELARKD_BINARY, O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(binary.valid());
    const pid_t pid = testing::startWithoutStandardDescriptors(binary.get(), {"-sock", path});
    ASSERT_GT(pid, 0);
    testing::Child child(pid);
    // There is no output to wait for, so the test asks whether this very process listens on the
    // path.
    ASSERT_TRUE(testing::eventually([&] { return testing::listensOn(pid, path); }));
    // Stays connected through the loop below: the client's socket has a descriptor in the daemon
    // by then, and it must not be 0, 1 or 2. The version reply shows that the daemon has accepted
    // the connection.
    TestClient client(path);
    EXPECT_EQ(client.rpc(testing::tversion()).version, "9P2000");
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        EXPECT_EQ(testing::descriptorTarget(pid, fd), "/dev/null") << "descriptor " << fd;
    }
    ::kill(pid, SIGTERM);
    child.wait();
    EXPECT_FALSE(exists(path));
}

} // namespace
} // namespace tidelark
