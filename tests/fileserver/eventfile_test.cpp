/*
 * Tests the event file's 9P handlers by calling them directly on one session and one bus. A walk
 * makes or replaces a fid's entry, a write stores its filter, and the first read turns that filter
 * into a bus subscription that later writes leave alone. A read with nothing to return comes back
 * as Waiting, so the fixture's read helper sleeps until the wake callback runs and then asks
 * again. Several tests put a blocking read or a publish on a second thread and watch the
 * subscription count to know when an event will reach the reader.
 */
#include "fileserver/eventfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "bus/eventline.h"
#include "bus/topic.h"
#include "fileserver/directory.h"
#include "fileserver/errors.h"
#include "testserver.h"

namespace tidelark::fileserver {
namespace {

using testing::tclunk;
using testing::tread;
using testing::twalk;
using testing::twrite;

// One connection's handling, without a socket; a read that waits is tried
// again when its queue wakes the fixture, as a worker does.
struct EventFile : ::testing::Test {
    bus::Bus bus;
    Session session;
    std::mutex mu;
    std::condition_variable woken;
    int wakeUps = 0;

    // Can run on a publishing thread while read sleeps, so the count changes under mu. Notifying
    // after the lock is released lets the woken reader take mu at once.
    static void wake(void* owner, const uint64_t*, size_t)
    {
        auto& self = *static_cast<EventFile*>(owner);
        {
            std::lock_guard lock(self.mu);
            ++self.wakeUps;
        }
        self.woken.notify_all();
    }
    EventFile()
    {
        session.bus = &bus;
        session.waiter = bus::Waiter{wake, this, 1};
    }
    // Drops the fids while the whole fixture still exists. Left to member destruction, mu and
    // woken would go before session and bus, and a late wake would touch dead objects.
    ~EventFile() override { removeAllFids(session); }

    std::string read(uint32_t fid, uint32_t count)
    {
        for (;;) {
            int seen;
            {
                // The count is taken before the read is tried. If an event arrives between the
                // Waiting answer and the wait below, wakeUps already differs from seen and the
                // wait ends at once; counted later, that wake-up would be missed.
                std::lock_guard lock(mu);
                seen = wakeUps;
            }
            Outcome outcome = readEventFile(session, readRequest(session, tread(fid, count)));
            if (auto* reply = std::get_if<ninep::Message>(&outcome)) {
                EXPECT_EQ(reply->type, ninep::Rread) << reply->ename;
                return reply->data;
            }
            std::unique_lock lock(mu);
            woken.wait(lock, [&] { return wakeUps != seen; });
        }
    }
    // The fid must have an entry, since the pointer is used unchecked.
    std::string filterOf(uint32_t fid) { return getFid(session, fid)->filter; }
};

TEST(Trim, WhiteSpaceAtBothEnds)
{
    // Literals such as "\xC2\xA0" "a" are split because a hex escape takes in as many hex digits
    // as follow, and the letter a is one. The second case also shows that a newline between words
    // stays.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"session.*.state\n", "session.*.state"},
        {" \t\r\n\v\fa b\n c \t", "a b\n c"},
        {"\xC2\xA0" "a" "\xC2\xA0", "a"},
        {"a\xA0", "a\xA0"},           // a lone 0xA0 is no character
        {"\x85" "a", "\x85" "a"},     // nor a lone 0x85
        {"\xC2\x85" "a\xE1\x9A\x80", "a"},
        {"\xE2\x80\x80\xE2\x80\x8A" "a\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80", "a"},
        {"\xE2\x80\x8B" "a\xEF\xBB\xBF", "\xE2\x80\x8B" "a\xEF\xBB\xBF"}, // U+200B, U+FEFF stay
        {"\x1C" "a\x1F", "\x1C" "a\x1F"},
        {"\xC0\xA0" "a", "\xC0\xA0" "a"}, // an overlong blank is not a blank
        {" \t\n", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(trimWhiteSpace(c.in), c.out) << "input '" << c.in << "'";
}

TEST_F(EventFile, WalkCases)
{
    const struct {
        std::vector<std::string> names;
        bool found;
    } cases[] = {
        {{"event"}, true},   {{"Event"}, false},         {{"events"}, false},
        {{"even"}, false},   {{"event", "x"}, false},    {{".."}, false},
    };
    for (const auto& c : cases) {
        const ninep::Message reply = walkEventFile(session, twalk(0, 5, c.names, 7));
        EXPECT_EQ(reply.tag, 7);
        if (c.found) {
            EXPECT_EQ(reply.type, ninep::Rwalk);
            EXPECT_EQ(reply.wqid, std::vector<ninep::Qid>{ninep::Qid{}});
            EXPECT_NE(getFid(session, 5), nullptr);
        } else {
            EXPECT_EQ(reply.type, ninep::Rerror);
            EXPECT_EQ(reply.ename, errNotFound);
        }
        // Clears the number for the next case, so an entry found there was made by that case's own
        // walk.
        removeFid(session, 5);
    }
    // A failed walk changes nothing.
    walkEventFile(session, twalk(0, 5, {"event"}));
    writeEventFile(session, twrite(5, "a.b"));
    // Aims at the same new fid 5 that already holds a filter, so an entry replaced before the
    // names were checked would show up as a lost "a.b".
    walkEventFile(session, twalk(0, 5, {"nope"}));
    EXPECT_EQ(filterOf(5), "a.b");
}

TEST_F(EventFile, WalkWithoutNamesMakesAnEntryOnlyForANewNumber)
{
    ninep::Message reply = walkEventFile(session, twalk(0, 3, {}));
    EXPECT_EQ(reply.type, ninep::Rwalk);
    EXPECT_TRUE(reply.wqid.empty());
    ASSERT_NE(getFid(session, 3), nullptr);
    // Fid 0 serves as the starting point without having an entry, and walking from it makes none.
    EXPECT_EQ(getFid(session, 0), nullptr);
    writeEventFile(session, twrite(3, "x"));
    // With the fid and the new fid equal and no names, the existing entry must survive, filter
    // included.
    walkEventFile(session, twalk(3, 3, {}));
    EXPECT_EQ(filterOf(3), "x");
    // In place, to "event": the number gets a fresh entry.
    walkEventFile(session, twalk(3, 3, {"event"}));
    EXPECT_EQ(filterOf(3), "");
}

TEST_F(EventFile, FidsWalkedWithoutNamesOrInPlaceReadEveryEvent)
{
    walkEventFile(session, twalk(0, 3, {}));
    // Fid 9 has no entry yet and is both start and target of its own walk.
    walkEventFile(session, twalk(9, 9, {"event"}));
    size_t subscribed = 0;
    for (uint32_t fid : {3u, 9u}) {
        SCOPED_TRACE(fid);
        // The first fid keeps its subscription while the second is tested, so the count to wait
        // for is 1 and then 2.
        ++subscribed;
        std::thread publisher([&] {
            // The read on the main thread is what subscribes, so the publisher holds back until
            // that has happened.
            testing::eventually([&] { return bus::subscriptionCount(bus) == subscribed; });
            bus::publish(bus, "any.topic.at.all", "x");
        });
        EXPECT_EQ(read(fid, 100), "any.topic.at.all x\n");
        publisher.join();
        // No filter was written, so the stored text was empty until the first read put "*" in its
        // place.
        EXPECT_EQ(filterOf(fid), "*");
    }
}

TEST_F(EventFile, SecondWriteReplacesTheFirstWhateverItsOffset)
{
    walkEventFile(session, twalk(0, 1, {"event"}));
    writeEventFile(session, twrite(1, "a.b"));
    ninep::Message second = twrite(1, ".c");
    // Offset 3 is just past "a.b", so a write that honoured it would leave "a.b.c" rather than
    // ".c".
    second.offset = 3;
    writeEventFile(session, second);
    EXPECT_EQ(filterOf(1), ".c");
}

TEST_F(EventFile, ReadAndWriteNeedAnEntry)
{
    Outcome read = readEventFile(session, readRequest(session, tread(0, 10)));
    EXPECT_EQ(std::get<ninep::Message>(read).ename, errBadFid);
    EXPECT_EQ(writeEventFile(session, twrite(0, "x")).ename, errBadFid);
    // Clunking a number without an entry still succeeds, unlike reading or writing one.
    EXPECT_EQ(clunkEventFile(session, tclunk(42)).type, ninep::Rclunk);
}

TEST_F(EventFile, WriteStoresTrimmedFilterAndCountsEveryByte)
{
    walkEventFile(session, twalk(0, 1, {"event"}));
    ninep::Message reply = writeEventFile(session, twrite(1, "session.*.state\n"));
    EXPECT_EQ(reply.type, ninep::Rwrite);
    // The count covers the bytes received, not those kept: 15 for the filter and 1 for the trimmed
    // newline. A client told 15 could take it for a short write.
    EXPECT_EQ(reply.count, 16u);
    EXPECT_EQ(filterOf(1), "session.*.state");
    EXPECT_EQ(writeEventFile(session, twrite(1, " \t\n")).count, 3u);
    // Text that trims to nothing selects everything, but the reply still counts its three bytes.
    EXPECT_EQ(filterOf(1), "*");
    writeEventFile(session, twrite(1, "two words"));
    EXPECT_EQ(filterOf(1), "two words");
}

TEST_F(EventFile, FirstReadSubscribesWithFilterInForceThen)
{
    walkEventFile(session, twalk(0, 1, {"event"}));
    writeEventFile(session, twrite(1, "a.*"));
    std::string got;
    std::thread reader([&] { got = read(1, 100); });
    ASSERT_TRUE(testing::eventually([&] { return bus::subscriptionCount(bus) == 1; }));
    // A later write changes the stored text, not the subscription.
    bus::publish(bus, "b.x", "no");
    bus::publish(bus, "a.x", "yes");
    reader.join();
    EXPECT_EQ(got, "a.x yes\n");
    writeEventFile(session, twrite(1, "b.*"));
    bus::publish(bus, "b.x", "no");
    // An empty payload gives the topic and a newline, with no blank between. As b.x was published
    // first, getting a.y also shows that the new filter b.* had no effect.
    bus::publish(bus, "a.y", "");
    EXPECT_EQ(read(1, 100), "a.y\n");
}

// A filter written after the first read changes neither the live events nor
// the retained ones still to come: the replay goes on by the filter it began with.
TEST_F(EventFile, AFilterWrittenAfterTheFirstReadLeavesTheReplayAlone)
{
    bus.retained.filters = {">"};
    bus.retained.maxTopics = 100;
    // Numbers start at 10 so that text order and numeric order agree. The expected last topic,
    // a.41, rests on replayStep being 16: 10 + 2 * 16 - 1 = 41.
    for (int i = 10; i < 10 + 2 * static_cast<int>(bus::replayStep); ++i) bus::publish(bus, "a." + std::to_string(i), "");
    // Retained before the first read, so a replay that switched to the later "*" would bring it
    // up; z.2 below does the same for the live queue.
    bus::publish(bus, "z.1", "");
    walkEventFile(session, twalk(0, 1, {"event"}));
    writeEventFile(session, twrite(1, "a.>"));
    EXPECT_EQ(read(1, 100), "a.10\n");
    writeEventFile(session, twrite(1, "*"));
    bus::publish(bus, "z.2", "");
    bus::publish(bus, "a.live", "");
    std::string rest;
    // The reads are bounded: 31 retained lines are left after a.10, then a.live, which fits the 33
    // turns allowed.
    for (size_t i = 0; i <= 2 * bus::replayStep && !rest.ends_with("a.live\n"); ++i) rest += read(1, 100);
    EXPECT_EQ(rest.find("z."), std::string::npos) << rest;
    EXPECT_TRUE(rest.ends_with("a.41\na.live\n")) << rest;
}

// The lines of the Rreads encoded one after another in `out`.
std::vector<std::string> rreadLines(std::string_view out)
{
    std::vector<std::string> lines;
    while (out.size() >= 11) {
        // Goes through unsigned char because a plain char of 0x80 or more may be negative and
        // would spread ones over the higher bytes of the size.
        const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(out[i])); };
        const uint32_t size = byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
        lines.emplace_back(out.substr(11, size - 11));
        out.remove_prefix(size);
    }
    return lines;
}

// A replay walks the retained events a few steps of the store at a time:
// past its steps readEvents yields, and the reader's next answer goes on
// where it stopped, the selected events in order, the queue's only after them.
TEST_F(EventFile, AReplayTakesAFewStepsPerAnswer)
{
    bus.retained.filters = {"*.y.z", "*.x"};
    bus.retained.maxTopics = 10000;
    size_t selectedByX = 0;
    // Five-digit numbers keep text order equal to publishing order. Every 97th topic also gets an
    // .x twin, 31 in all, so "*.x" has to pass thousands of events it does not select.
    for (int i = 0; i < 3000; ++i) {
        bus::publish(bus, "t" + std::to_string(10000 + i) + ".y.z", "v");
        if (i % 97 != 0) continue;
        bus::publish(bus, "t" + std::to_string(10000 + i) + ".x", "v");
        ++selectedByX;
    }
    constexpr size_t steps = 4;
    const struct {
        std::string filter;
        std::string live; // published after the first read, selected by the filter
        size_t replayed;
        // That is about 14 steps, so at 4 an answer "*.x" should yield three times before it
        // finishes. A 0 here demands nothing.
        size_t leastYields; // the walk takes about 3,031 * (10 + 64) / 16 KiB steps
    } cases[] = {{">", "live", 3000 + selectedByX, 0}, {"*.x", "live.x", selectedByX, 3}, {"none.*", "none.live", 0, 0}};
    uint32_t fid = 10;
    for (const auto& cse : cases) {
        SCOPED_TRACE(cse.filter);
        ++fid;
        walkEventFile(session, twalk(0, fid, {"event"}));
        writeEventFile(session, twrite(fid, cse.filter));
        const std::vector<ReadRequest> reads(64, readRequest(session, 1, fid, 8000));
        std::vector<std::string> got;
        size_t yields = 0;
        for (size_t call = 0; got.empty() || got.back() != cse.live + " v\n"; ++call) {
            // Turns a replay that makes no progress into a failure instead of an endless loop.
            ASSERT_LT(call, 10000u);
            std::string out;
            const size_t before = getFid(session, fid)->replay.steps;
            const ReadsAnswered r = readEvents(session, reads, out, size_t{1} << 20, steps);
            const bus::Replay& replay = getFid(session, fid)->replay;
            if (bus::replaying(replay)) {
                EXPECT_LE(replay.steps - before, steps);
            }
            // By now the first answer has subscribed the fid, so this event lands in the queue
            // while the "*.x" replay is still under way and must come out after it.
            if (call == 0) bus::publish(bus, cse.live, "v");
            yields += r.yields ? 1 : 0;
            for (std::string& line : rreadLines(out)) got.push_back(std::move(line));
        }
        EXPECT_GE(yields, cse.leastYields);
        ASSERT_EQ(got.size(), cse.replayed + 1);
        // The last line is the live event, which follows the replay whatever its topic, so it is
        // left out of the order check.
        EXPECT_TRUE(std::is_sorted(got.begin(), got.end() - 1)) << "in the store's order";
        for (size_t i = 0; i + 1 < got.size(); ++i) EXPECT_TRUE(bus::matchTopic(cse.filter, got[i].substr(0, got[i].find(' '))));
        removeFid(session, fid);
    }
}

TEST_F(EventFile, SplitsALineAtTheCount)
{
    walkEventFile(session, twalk(0, 1, {"event"}));
    getFid(session, 1)->filter = "*";
    // Subscribes by hand so that both events are queued before the first read, with no second
    // thread needed.
    getFid(session, 1)->events = bus::subscribe(bus, "*");
    bus::publish(bus, "session.abc.agent.xyz.state", "idle");
    bus::publish(bus, "next", "");
    // The first line is 33 bytes, newline included, so it goes out as 16, 16 and 1. The third read
    // has room for "next" but stops at the end of the line it began.
    EXPECT_EQ(read(1, 16), "session.abc.agen");
    EXPECT_EQ(read(1, 16), "t.xyz.state idle");
    EXPECT_EQ(read(1, 16), "\n");
    EXPECT_EQ(read(1, 16), "next\n");
    // With nothing pending the next read waits for the next event.
    std::atomic<bool> done{false};
    std::thread waiting([&] {
        EXPECT_EQ(read(1, 16), "late\n");
        done = true;
    });
    // The pause can only catch a read that returns too early; a slow thread start cannot make the
    // test fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done);
    bus::publish(bus, "late", "");
    waiting.join();
    // A read that finds nothing comes back as it was asked, to be asked again once woken.
    Outcome nothing = readEventFile(session, readRequest(session, tread(1, 16, 7)));
    ASSERT_TRUE(std::holds_alternative<Waiting>(nothing));
    const ReadRequest held = std::get<Waiting>(nothing).read;
    EXPECT_EQ(held.tag, 7);
    EXPECT_EQ(held.fid, 1u);
    EXPECT_EQ(held.count, 16u);
    bus::publish(bus, "zero", "p");
    // A count of 0 returns no bytes, yet the event has left the queue and is held in the entry's
    // line, from which the next read takes it whole.
    EXPECT_EQ(read(1, 0), "");
    ASSERT_NE(getFid(session, 1)->line, nullptr);
    EXPECT_EQ(eventLine(*getFid(session, 1)->line), "zero p\n");
    EXPECT_EQ(read(1, 8192), "zero p\n");
}

TEST_F(EventFile, ReplacingAndClunkingEndSubscriptions)
{
    walkEventFile(session, twalk(0, 1, {"event"}));
    bus::publish(bus, "x", "");
    std::thread publisher([&] {
        testing::eventually([&] { return bus::subscriptionCount(bus) == 1; });
        bus::publish(bus, "x", "");
    });
    read(1, 100);
    publisher.join();
    EXPECT_EQ(bus::subscriptionCount(bus), 1u);
    // Walking to a number in use swaps in a fresh entry and ends the old one's subscription. The
    // new entry has no queue until it is read.
    walkEventFile(session, twalk(0, 1, {"event"}));
    EXPECT_EQ(bus::subscriptionCount(bus), 0u);
    EXPECT_EQ(getFid(session, 1)->events, nullptr);
    clunkEventFile(session, tclunk(1));
    EXPECT_EQ(getFid(session, 1), nullptr);
}

} // namespace
} // namespace tidelark::fileserver
