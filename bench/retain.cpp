// Retained topics: what a publish costs with and without retain filters, what a
// new reader's subscribe and replay cost among R kept topics for filters that
// select few or all of them, the memory a kept topic takes, and a late reader
// over 9P that comes after 10,000 state changes on 1,000 topics. Rounds of the
// publish figures alternate, so that the machine's noise falls on each alike.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bus/bus.h"
#include "ninep/io.h"
#include "ninep/message.h"
#include "sys/unixsocket.h"
#include "tidelark/server.h"

namespace {

using namespace tidelark;

// Taken from the steady clock, so the difference of two readings stays right when the wall clock
// is set in between.
int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The second field of statm is the resident size in pages: 2,500 pages of 4,096 bytes give 10,000
// KiB. If the file cannot be read, the result is 0.
long rssKiB()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// `retained` is both the store's limit and the number of topics that the replay figures publish.
// `seconds` is shared out over the rounds: 0.3 over 5 rounds gives each publishCost call 0.06 s.
struct Options {
    size_t retained = 100000;
    double seconds = 0.3;
    int rounds = 5;
};

// "session.s<i / 100>.agent.a<i>.state": 100 agents a session.
std::string stateTopic(size_t i)
{
    // For example, i = 150 gives "session.s1.agent.a150.state".
    return "session.s" + std::to_string(i / 100) + ".agent.a" + std::to_string(i) + ".state";
}

const std::vector<std::string> stateFilters = {"session.*.*.*.state", "host.>"};

// ns per publish of `topic` (payloads alternating between two values, so that
// a kept topic changes at every publish, or one value when `same`), one reader
// of the topic keeping up.
double publishCost(bus::Bus& b, const std::string& topic, double seconds, bool same = false)
{
    auto queue = bus::subscribe(b, topic);
    const std::string payloads[2] = {std::string(32, 'x'), std::string(32, 'y')};
    // Holds the time inside publish batches only; emptying the reader's queue below is left out of
    // the figure.
    int64_t spent = 0;
    long n = 0;
    // Goes on until both hold: at least 1,024 publishes (16 batches) and the wanted publish time.
    // A very short `seconds` thus still averages over enough calls.
    while (n < 1024 || spent < static_cast<int64_t>(seconds * 1e9)) {
        const int64_t t0 = nowNs();
        // The clock is read once around 64 publishes, which spreads its own cost thin. The batch
        // is even in length, so it ends on the y payload and the next begins with x: the value
        // changes across batches too.
        for (int i = 0; i < 64; ++i) bus::publish(b, topic, payloads[same ? 0 : i & 1]);
        spent += nowNs() - t0;
        n += 64;
        // Empties the queue before the next batch, so that each batch meets a reader that has
        // caught up.
        while (bus::take(*queue).status == bus::TakeStatus::event) {
        }
    }
    bus::unsubscribe(b, queue);
    return static_cast<double>(spent) / static_cast<double>(n);
}

// Sorts its own copy, so the caller's order stays. An even count gives the upper of the two middle
// values: {1, 2, 3, 4} gives 3. The list must not be empty, which main ensures by keeping rounds
// at 1 or more.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void publishFigures(const Options& o)
{
    std::printf("publish cost, one reader of the topic keeping up (ns per publish, median of %d alternating rounds)\n", o.rounds);
    struct Row {
        const char* what;
        std::vector<std::string> filters;
        std::string topic;
        bool same;
        std::vector<double> ns;
    };
    // The order matters: the closing line below takes rows 0, 1 and 2 by index. Rows 0 and 1
    // differ only in their filters, so their ratio shows what checking filters costs a topic that
    // is not kept.
    std::vector<Row> rows = {
        {"no retain filters (as before)", {}, "session.s1.bypass.request", false, {}},
        {"retain filters, topic none selects", stateFilters, "session.s1.bypass.request", false, {}},
        {"retained topic, value changes", stateFilters, stateTopic(150), false, {}},
        {"retained topic, same value", stateFilters, stateTopic(150), true, {}},
    };
    for (int round = 0; round < o.rounds; ++round) {
        for (Row& r : rows) {
            // Each measurement gets a fresh bus, so no row inherits topics or readers from
            // another. The filters are set before the store is filled, since the publishes that
            // fill it are to be kept.
            bus::Bus b;
            b.retained.filters = r.filters;
            b.retained.maxTopics = o.retained;
            // The store holds many topics, as a busy one does.
            if (!r.filters.empty())
                for (size_t i = 0; i < 10000; ++i) bus::publish(b, stateTopic(i), "v");
            r.ns.push_back(publishCost(b, r.topic, o.seconds / o.rounds, r.same));
        }
    }
    std::printf("| %-38s | %8s |\n", "publish", "ns");
    std::printf("|----------------------------------------|----------|\n");
    for (const Row& r : rows) std::printf("| %-38s | %8.0f |\n", r.what, median(r.ns));
    std::printf("retain filters on a topic they do not select: %.2fx the cost without; a kept topic %.0f ns more\n\n",
                median(rows[1].ns) / median(rows[0].ns), median(rows[2].ns) - median(rows[0].ns));
}

void replayFigures(const Options& o)
{
    bus::Bus b;
    b.retained.filters = stateFilters;
    b.retained.maxTopics = o.retained;
    // The two readings enclose nothing but the publishes, so that their difference is the growth
    // from filling the store.
    const long before = rssKiB();
    for (size_t i = 0; i < o.retained; ++i) bus::publish(b, stateTopic(i), "idle");
    const long after = rssKiB();
    const bus::RetainedCount count = bus::retainedCount(b.retained);
    std::printf("R = %zu kept topics (%zu bytes of topics and payloads, %.1f a topic)\n", count.topics, count.bytes,
                static_cast<double>(count.bytes) / static_cast<double>(count.topics));
    // The growth is in KiB: 30,000 KiB more for 100,000 topics would print as 307 bytes each.
    std::printf("memory: %.0f bytes of resident memory a kept topic, its text included\n\n",
                static_cast<double>(after - before) * 1024.0 / static_cast<double>(count.topics));

    std::printf("a new reader among R = %zu kept topics: its subscribe (the bus lock held exclusively) and its whole replay\n", count.topics);
    std::printf("| %-28s | %8s | %10s | %12s | %10s |\n", "filter", "replayed", "subscribe", "replay", "per event");
    std::printf("|------------------------------|----------|------------|--------------|------------|\n");
    // Both names point at the same topic in the middle. With R = 100,000, mid is 50000 and session
    // is 500, and topic 50000 does lie in session 50000 / 100 = 500.
    const std::string mid = std::to_string(o.retained / 2);
    const std::string session = std::to_string(o.retained / 200);
    for (const std::string& filter :
         {stateTopic(o.retained / 2), "session.s" + session + ".>", "session.*.agent.a" + mid + ".state",
          std::string("session.*.*.a7.state"), std::string("nothing.>"), std::string("session.>"), std::string("*")}) {
        std::vector<double> subscribeNs, replayNs;
        size_t n = 0;
        for (int round = 0; round < o.rounds; ++round) {
            bus::Replay replay;
            const int64_t t0 = nowNs();
            auto queue = bus::subscribe(b, filter, &replay);
            const int64_t t1 = nowNs();
            // Counted afresh each round; the table shows the last round's count. Nothing is
            // published between rounds, so the kept topics stay the same.
            n = 0;
            while (bus::takeReplayed(b, replay, filter)) ++n;
            // Read before unsubscribe, whose cost belongs to neither column.
            const int64_t t2 = nowNs();
            bus::unsubscribe(b, queue);
            subscribeNs.push_back(static_cast<double>(t1 - t0));
            replayNs.push_back(static_cast<double>(t2 - t1));
        }
        const double replay = median(replayNs);
        // A filter that replays nothing has no cost per event, so 0 is printed instead of dividing
        // by zero; its replay column still shows the time taken to find that out.
        std::printf("| %-28s | %8zu | %7.0f ns | %9.0f us | %7.0f ns |\n", filter.c_str(), n, median(subscribeNs), replay / 1e3,
                    n ? replay / static_cast<double>(n) : 0.0);
    }
    std::printf("\n");
}

// A reader over 9P that comes after 10,000 state changes on 1,000 topics, then
// 50 live events (fewer than a queue holds): it must get exactly the 1,000 latest values, then each live event.
struct Client {
    Fd fd;
    ninep::Reader reader;
    bool send(const ninep::Message& m) { return ninep::writeMessage(fd.get(), m); }
    // Sends one request and waits for one reply. Nothing comes back if either the write or the
    // read fails, but an error reply is returned like any other message, so a caller that needs a
    // certain type must check it.
    std::optional<ninep::Message> rpc(const ninep::Message& m)
    {
        if (!send(m)) return std::nullopt;
        ninep::ReadResult r = ninep::readMessage(reader);
        if (!r.ok()) return std::nullopt;
        return r.message;
    }
};

// One fixed tag is enough because rpc never has two requests under way. Tversion is the exception
// and has its tag replaced by noTag, as 9P demands.
ninep::Message request(uint8_t type, uint32_t fid)
{
    ninep::Message m;
    m.type = type;
    m.tag = 1;
    m.fid = fid;
    return m;
}

bool lateReader()
{
    // The process id keeps two runs at the same time from using one socket path.
    const std::string path = "/tmp/tidelark-retain-bench-" + std::to_string(::getpid()) + ".sock";
    StartResult started = start({.socketPath = path, .retain = {"session.*.*.*.state"}});
    if (!started) {
        std::printf("late reader: cannot start a server: %s\n", started.error.c_str());
        return false;
    }
    Server& server = *started.server;
    std::map<std::string, std::string> latest;
    for (size_t i = 0; i < 10000; ++i) {
        // Each topic is published ten times and `latest` keeps the last value: topic 42 gets v42,
        // v1042 and so on up to v9042.
        const std::string topic = stateTopic(i % 1000);
        latest[topic] = "v" + std::to_string(i);
        server.publish(topic, latest[topic]);
    }
    SocketResult connected = connectUnix(path);
    if (!connected.fd) return false;
    Client c;
    c.fd = std::move(connected.fd);
    // The reader holds the bare descriptor, while c.fd owns it; it can be set only after the move
    // above.
    c.reader.fd = c.fd.get();
    ninep::Message version = request(ninep::Tversion, 0);
    version.tag = ninep::noTag;
    version.msize = 8192;
    version.version = ninep::protocolVersion;
    ninep::Message attach = request(ninep::Tattach, 0);
    attach.afid = ninep::noFid;
    attach.uname = "bench";
    ninep::Message walk = request(ninep::Twalk, 0);
    walk.newfid = 1;
    walk.wname = {"event"};
    ninep::Message filter = request(ninep::Twrite, 1);
    filter.data = "session.>";
    ninep::Message read = request(ninep::Tread, 1);
    read.count = 8192;
    // The order is fixed: attach sets up fid 0, the walk makes fid 1 from it, and the filter is
    // written to fid 1 before the first read there.
    if (!c.rpc(version) || !c.rpc(attach) || !c.rpc(walk) || !c.rpc(filter)) return false;

    const int64_t t0 = nowNs();
    std::map<std::string, std::string> replayed;
    size_t lines = 0;
    for (; lines < 1000; ++lines) {
        auto reply = c.rpc(read);
        if (!reply || reply->type != ninep::Rread) break;
        const std::string& line = reply->data;
        const size_t blank = line.find(' ');
        // A line is topic, blank, value, newline. The length leaves out the blank and the newline:
        // "a v7\n" has 5 characters with the blank at 1, so 5 - 1 - 2 = 2 characters remain, "v7".
        replayed[line.substr(0, blank)] = line.substr(blank + 1, line.size() - blank - 2);
    }
    const int64_t t1 = nowNs();
    for (int i = 0; i < 50; ++i) server.publish(stateTopic(static_cast<size_t>(i) * 10), "live" + std::to_string(i));
    size_t liveInOrder = 0;
    for (int i = 0; i < 50; ++i) {
        auto reply = c.rpc(read);
        // Event i must arrive as reply i. One lost event would shift those after it, so they would
        // no longer match either.
        if (reply && reply->data == stateTopic(static_cast<size_t>(i) * 10) + " live" + std::to_string(i) + "\n") ++liveInOrder;
    }
    // The map alone would hide a topic sent twice. With exactly 1,000 lines and 1,000 different
    // keys, each topic came once.
    const bool exact = lines == 1000 && replayed == latest;
    std::printf("late reader over 9P after 10,000 state changes on 1,000 topics: %zu lines replayed in %.1f ms, "
                "the 1,000 latest values exactly: %s; then %zu of 50 live events, in order\n\n",
                lines, static_cast<double>(t1 - t0) / 1e6, exact ? "yes" : "NO", liveInOrder);
    return exact && liveInOrder == 50;
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A flag without a value after it fails this test and ends in the usage message. ++i steps
        // over the value.
        if (arg == "--retained" && i + 1 < argc) o.retained = std::strtoul(argv[++i], nullptr, 10);
        else if (arg == "--seconds" && i + 1 < argc) o.seconds = std::strtod(argv[++i], nullptr);
        else if (arg == "--rounds" && i + 1 < argc) o.rounds = std::max(1, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr, "usage: tidelark-retain [--retained R] [--seconds S] [--rounds N]\n");
            return 2;
        }
    }
    publishFigures(o);
    replayFigures(o);
    // Only the late reader's check decides between 0 and 1; the figures have no threshold.
    return lateReader() ? 0 : 1;
}
