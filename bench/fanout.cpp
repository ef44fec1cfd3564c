// Fan-out benchmark: N readers of one event stream, on tidelark, on the floor
// (a trivial server answering each read with a fixed line), on mosquitto and
// on nats-server, in the same run. Prints one table of figures and ratios.
//
// Each target, for each N, runs two phases against the same connected readers:
//   paced:    events at a rate the fan-out can follow; gives latency and the
//             time one event takes to reach all N readers;
//   flat out: the publisher as fast as it can; gives lines per second, lines
//             lost and server CPU per delivered line.

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "servers.h"
#include "support/host.h"
#include "sys/fd.h"
#include "sys/unixsocket.h"

namespace bench {
namespace {

// Descriptors a server process keeps besides its connections.
constexpr size_t descriptorReserve = 64;
// What a broker holds for a reader beyond what its socket took. mosquitto
// counts messages and drops the next; nats-server counts bytes, stalls its
// publisher at half of them and closes the reader past them. Below 256 KiB
// nats-server stalls itself within one of its own read batches, even for a
// reader that keeps up (see NOTES.md).
constexpr size_t mosquittoQueuedMessages = 64;
constexpr size_t natsMaxPendingBytes = 256 * 1024;

// Descriptors the server process holds for each reader.
size_t serverDescriptorsPerReader(const std::string&)
{
    return 1; // tidelark, the floor and both brokers each hold a reader's socket alone
}

// Descriptors a load generator process holds for each reader: a libmosquitto
// client takes three, one of ours and a libnats connection one.
size_t loadDescriptorsPerReader(const std::string& target)
{
    return target == "broker" ? 3 : 1;
}

// The settings of one invocation. Zero for clientThreads or floorThreads means "not given", and
// orchestrate replaces it from the number of cores. descriptorLimit is likewise overwritten with
// the limit actually obtained before runOne reads it.
struct Options {
    std::vector<size_t> readerCounts = {1, 100, 1000, 10000};
    double seconds = 2.0;
    unsigned outstanding = 1;
    size_t payload = 64;
    // The paced phase stays well below what any target delivers flat out.
    double pacedLines = 20000;  // lines a second over all readers
    // These two bound the paced rate that runOne derives from pacedLines, so that few readers do
    // not get an extreme rate and many readers still get enough events to measure.
    double maxPacedRate = 1000; // events a second
    double minPacedRate = 5;
    std::vector<std::string> targets = {"tidelark", "floor", "broker", "nats"};
    std::string dataFile;
    bool distinct = false; // each reader on a subject of its own, each event to one reader
    unsigned clientThreads = 0;
    unsigned floorThreads = 0;
    size_t descriptorLimit = 1024;
};

// The figures of one phase, merged over all load generator processes. Times are in nanoseconds.
// The fields from received on come from parseStats; written and published come from the process
// that publishes, and published may be lowered afterwards for nats.
struct Phase {
    bool ok = false;
    uint64_t written = 0;   // events the publisher sent
    uint64_t published = 0; // events the server took: each is due to every reader
    uint64_t received = 0;
    int64_t firstNs = 0, lastNs = 0, p50 = 0, p99 = 0, max = 0, fanout = 0;
    uint64_t fanoutEvents = 0, lostConnections = 0;
    int64_t clientCpuNs = 0;
};

// What runOne hands back. ok turns true only after both phases and their counts succeeded; until
// then the figures may be partly filled, so figuresOf ignores them. note holds the reason of a
// failure, but also remarks on a run that succeeded.
struct Result {
    bool ok = false;
    std::string note;
    double pacedRate = 0;
    Phase paced, flat;
    int64_t serverCpuNs = 0;      // flat out
    int64_t pacedServerCpuNs = 0;
    int64_t pacedSwitches = 0;
    // Resident memory of the server in KiB, before the first reader connects and after the paced
    // phase. The type is signed so that the difference can go below zero.
    long rssBefore = 0, rssAfter = 0;
};

std::string selfPath()
{
    // The link leads to the running binary whatever the working directory or argv[0], so the
    // children spawned with this path are the same program as their parent.
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

std::optional<Phase> parseStats(const std::string& line)
{
    // The line is the word "stats" and the ten figures that statsLine writes, in the same order.
    // The number of words is checked before any is indexed; a figure added to statsLine needs a
    // new count and a new field here.
    const auto w = splitWords(line);
    if (w.size() != 11 || w[0] != "stats") return std::nullopt;
    Phase p;
    p.ok = true;
    p.received = std::stoull(w[1]);
    p.firstNs = std::stoll(w[2]);
    p.lastNs = std::stoll(w[3]);
    p.p50 = std::stoll(w[4]);
    p.p99 = std::stoll(w[5]);
    p.max = std::stoll(w[6]);
    p.fanout = std::stoll(w[7]);
    p.fanoutEvents = std::stoull(w[8]);
    p.lostConnections = std::stoull(w[9]);
    p.clientCpuNs = std::stoll(w[10]);
    return p;
}

// Waits until the readers stop receiving: every queued line has arrived.
void drain(std::vector<Child>& loads)
{
    // Progress is judged by comparing the joined answers of all load generators with those of the
    // previous round, 100 ms earlier. Only equality matters, so the answers need no parsing. Two
    // equal rounds end the wait; after 300 rounds, at least 30 seconds, it ends even if lines
    // still arrive.
    std::string last;
    for (int i = 0; i < 300; ++i) {
        usleep(100'000);
        std::string counts;
        for (Child& load : loads) {
            // A load generator that cannot be asked or does not answer ends the wait without an
            // error. The caller asks the same processes for their report next, and handles a
            // failure there.
            if (!sendLine(load, "count")) return;
            auto line = readLine(load, 5000);
            if (!line) return;
            counts += *line;
        }
        if (counts == last) return;
        last = counts;
    }
}

std::optional<std::string> mosquittoBinary()
{
    return findBinary({"/usr/sbin/mosquitto", "/usr/bin/mosquitto", "/usr/local/sbin/mosquitto"});
}

bool brokerListening(const std::string& address)
{
    if (address.find('/') != std::string::npos) return static_cast<bool>(tidelark::connectUnix(address).fd);
    return static_cast<bool>(connectTcp(std::stoi(address.substr(address.rfind(':') + 1))));
}

// The bytes nats-server queues for one subscriber per event: "MSG SUBJECT SID SIZE\r\n", payload, "\r\n".
size_t natsFrameBytes(size_t payload)
{
    // With the default payload of 64 bytes this is 4 + 15 + 3 + 2 + 2 + 64 + 2 = 92 bytes. The
    // heading divides natsMaxPendingBytes by it: 262144 / 92 gives 2849 events that may wait for
    // one reader.
    return std::string("MSG ").size() + topic9p.size() + std::string(" 1 ").size() + std::to_string(payload).size() + 2 +
           payload + 2;
}

std::string natsServerVersion()
{
    // Every failure, from a missing binary to an answer without words, gives the empty string,
    // which orchestrate takes to mean that nats cannot be measured.
    const auto binary = tidelark::host::natsServerBinary();
    if (!binary) return "";
    auto child = spawn({*binary, "--version"}, false);
    if (!child) return "";
    const auto line = readLine(*child, 5000);
    stop(*child);
    const auto words = splitWords(line.value_or(""));
    return words.empty() ? "" : words.back(); // "nats-server: v2.9.10"
}

// How many events nats-server has read from its publishers ("in_msgs" of its
// monitoring page). The publisher's loopback TCP connection holds megabytes,
// tens of thousands of events, that the server may not have read yet when a
// phase's lines are counted: those are late, not lost.
std::optional<uint64_t> natsEventsTaken(int monitorPort)
{
    tidelark::Fd fd = connectTcp(monitorPort);
    const std::string request = "GET /varz HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (!fd || ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return std::nullopt;
    std::string page;
    char buf[8192];
    for (;;) {
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) return std::nullopt;
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        page.append(buf, static_cast<size_t>(n));
    }
    const std::string key = "\"in_msgs\":";
    const size_t at = page.find(key);
    if (at == std::string::npos) return std::nullopt;
    return std::strtoull(page.c_str() + at + key.size(), nullptr, 10);
}

// Starts nats-server on a loopback port of its own choosing; it has no Unix-socket listener.
std::optional<Child> startNats(const std::string& dir, size_t payload, std::string& address, int& monitorPort,
                               std::string& note)
{
    std::ostringstream config;
    config << "http: \"127.0.0.1:-1\"\n"
           << "max_pending: " << natsMaxPendingBytes << "\n"
           // A message may not be larger than what one reader may have pending.
           << "max_payload: " << std::min(natsMaxPendingBytes, std::max<size_t>(payload, 64 * 1024)) << "\n";
    // The limit on a message is 64 KiB for small payloads, the payload itself above that, and
    // natsMaxPendingBytes at most: 64 bytes give 65536, 100000 give 100000, and 1000000 give
    // 262144.
    auto server = startNatsServer(dir, config.str(), note);
    if (!server) return std::nullopt;
    for (int i = 0; i < 300; ++i) {
        // Both ports are read anew each round, because natsPort returns 0 until the server has
        // written them. address and monitorPort are results for the caller and hold usable values
        // only when a server is returned. The connection is tried last, once both ports are known.
        const int port = natsPort(dir, "nats");
        monitorPort = natsPort(dir, "http");
        address = "127.0.0.1:" + std::to_string(port);
        if (port > 0 && monitorPort > 0 && brokerListening(address)) return server;
        usleep(10'000);
    }
    // The caller gets no Child on this path and so could not stop the process itself.
    stop(*server);
    note = "nats-server did not listen";
    return std::nullopt;
}

// Starts mosquitto on a Unix socket in dir, or on loopback when it cannot listen there.
std::optional<Child> startBroker(const std::string& dir, std::string& address, std::string& note)
{
    const auto binary = mosquittoBinary();
    if (!binary) {
        note = "mosquitto not installed";
        return std::nullopt;
    }
    // The first attempt uses the Unix socket, the second loopback TCP. Each rewrites the same
    // configuration file and sets address anew, so address matches the broker that is returned.
    // runOne later recognises the fallback by the missing slash and adds a note to the figures.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::string conf = dir + "/mosquitto.conf";
        std::ofstream out(conf);
        if (attempt == 0) {
            address = dir + "/mqtt.sock";
            out << "listener 0 " << address << "\n";
        } else {
            const int port = tidelark::host::freeLoopbackPort();
            address = "127.0.0.1:" + std::to_string(port);
            out << "listener " << port << " 127.0.0.1\n";
        }
        // As root mosquitto would switch to its own user, which cannot enter our directory.
        out << "allow_anonymous true\npersistence false\nlog_dest none\nuser root\nmax_queued_messages "
            << mosquittoQueuedMessages << "\n";
        // Closing writes out the buffered text. mosquitto reads the file as soon as it starts and
        // could otherwise find it empty or cut short.
        out.close();
        auto broker = spawn({*binary, "-c", conf}, false);
        if (!broker) continue;
        for (int i = 0; i < 300; ++i) {
            if (brokerListening(address)) return broker;
            usleep(10'000);
        }
        // A broker that runs but does not accept connections after 300 tries is stopped before the
        // next attempt, so two never run at once.
        stop(*broker);
    }
    note = "mosquitto did not listen";
    return std::nullopt;
}

Result runOne(const Options& o, const std::string& target, size_t readers)
{
    Result res;
    char tmpl[] = "/tmp/tidelark-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) {
        res.note = "no temporary directory";
        return res;
    }
    const std::string dir = tmpl;
    const std::string self = selfPath();
    const int ms = static_cast<int>(o.seconds * 1000);
    std::string address = dir + "/bench.sock";
    std::optional<Child> server, publisher;
    std::vector<Child> loads;
    Child* control = nullptr;
    auto cleanUp = [&] {
        for (Child& load : loads) stop(load);
        if (publisher) stop(*publisher);
        if (server) stop(*server);
        std::filesystem::remove_all(dir);
    };
    auto fail = [&](const std::string& why) {
        res.note = why;
        cleanUp();
        return res;
    };

    const bool broker = target == "broker" || target == "nats";
    int monitorPort = 0;
    if (broker) {
        server = target == "broker" ? startBroker(dir, address, res.note)
                                    : startNats(dir, o.payload, address, monitorPort, res.note);
        if (!server) return fail(res.note);
        publisher = spawn({self, target == "broker" ? "publish-mqtt" : "publish-nats", address, std::to_string(o.payload)},
                          true);
        if (!publisher) return fail("no publisher");
        auto r = readLine(*publisher, 10'000);
        if (!r || *r != "ready") return fail("publisher: " + r.value_or("no answer"));
        control = &*publisher;
    } else {
        server = spawn({self, target == "tidelark" ? "serve-tidelark" : "serve-floor", address,
                        std::to_string(o.payload), std::to_string(o.floorThreads)},
                       true);
        if (!server) return fail("no server");
        auto r = readLine(*server, 10'000);
        if (!r || *r != "ready") return fail("server: " + r.value_or("no answer"));
        control = &*server;
    }
    res.rssBefore = static_cast<long>(tidelark::host::residentKiB(server->pid));

    // One process holds as many readers as its descriptor limit allows.
    const size_t perProcess = std::max<size_t>(1, (o.descriptorLimit - descriptorReserve) / loadDescriptorsPerReader(target));
    const size_t processes = (readers + perProcess - 1) / perProcess;
    const std::string loadMode = target == "broker" ? "load-mqtt" : target == "nats" ? "load-nats" : "load-9p";
    for (size_t p = 0, first = 0; p < processes; ++p) {
        const size_t share = readers / processes + (p < readers % processes ? 1 : 0);
        // The generator's threads are shared out among its processes.
        const unsigned threads = std::max<unsigned>(1, static_cast<unsigned>((o.clientThreads + processes - 1) / processes));
        auto load = spawn({self, loadMode, address, std::to_string(share),
                           std::to_string(o.outstanding), std::to_string(threads), std::to_string(first)},
                          true);
        if (!load) return fail("no load generator");
        loads.push_back(*load);
        first += share;
    }
    for (Child& load : loads) {
        auto r = readLine(load, 180'000);
        if (!r || *r != "ready") return fail("readers: " + r.value_or("no answer"));
    }
    if (processes > 1) res.note = std::to_string(processes) + " load generator processes";

    auto runPhase = [&](double rate, Phase& phase) -> bool {
        std::ostringstream cmd;
        cmd << "publish " << rate << ' ' << ms << ' ' << readers;
        if (!sendLine(*control, cmd.str())) return false;
        auto done = readLine(*control, ms + 180'000);
        if (!done || done->rfind("done ", 0) != 0) {
            res.note = "publisher: " + done.value_or("no answer");
            return false;
        }
        phase.written = phase.published = std::stoull(done->substr(5));
        drain(loads);
        Stats merged;
        int64_t clientCpu = 0;
        for (Child& load : loads) {
            if (!sendLine(load, "report")) return false;
            auto line = readLine(load, 60'000);
            int64_t cpu = 0;
            auto stats = line ? decodeStats(*line, cpu) : std::nullopt;
            if (!stats) {
                res.note = "readers: " + line.value_or("no report").substr(0, 200);
                return false;
            }
            merged.merge(*stats);
            clientCpu += cpu;
        }
        auto parsed = parseStats(statsLine(merged, readers, clientCpu));
        if (!parsed) return false;
        const uint64_t written = phase.written;
        phase = *parsed;
        phase.written = phase.published = written;
        return true;
    };

    // nats-server's lines are due for the events it has read, not for those still on their way
    // to it; its page is read outside the CPU and wait figures.
    uint64_t taken = 0;
    auto countTaken = [&](Phase& phase) -> bool {
        if (target != "nats") return true;
        const auto now = natsEventsTaken(monitorPort);
        if (!now) {
            res.note = "nats-server's monitoring page did not answer";
            return false;
        }
        phase.published = *now - taken;
        taken = *now;
        return true;
    };
    Phase start;
    if (!countTaken(start)) return fail(res.note);
    // Each event is a line for every reader, or for one of them.
    const double linesPerEvent = o.distinct ? 1.0 : static_cast<double>(readers);
    res.pacedRate = std::clamp(o.pacedLines / linesPerEvent, o.minPacedRate, o.maxPacedRate);
    const int64_t pacedCpuBefore = cpuNs(server->pid);
    const int64_t pacedSwitchesBefore = voluntarySwitches(server->pid);
    if (!runPhase(res.pacedRate, res.paced)) return fail(res.note.empty() ? "paced phase failed" : res.note);
    res.pacedServerCpuNs = cpuNs(server->pid) - pacedCpuBefore;
    res.pacedSwitches = voluntarySwitches(server->pid) - pacedSwitchesBefore;
    res.rssAfter = static_cast<long>(tidelark::host::residentKiB(server->pid));
    if (!countTaken(res.paced)) return fail(res.note);
    const int64_t cpuBefore = cpuNs(server->pid);
    if (!runPhase(0, res.flat)) return fail(res.note.empty() ? "flat-out phase failed" : res.note);
    res.serverCpuNs = cpuNs(server->pid) - cpuBefore;
    if (!countTaken(res.flat)) return fail(res.note);
    auto addNote = [&](const std::string& text) { res.note += (res.note.empty() ? "" : "; ") + text; };
    if (target == "broker" && address.find('/') == std::string::npos) addNote("loopback TCP");
    if (target == "nats") addNote("nats-server over loopback TCP: it has no Unix-socket listener");
    for (const auto& [name, phase] : {std::pair{"paced", &res.paced}, {"flat out", &res.flat}}) {
        if (phase->written > phase->published)
            addNote(std::string(name) + ": of " + std::to_string(phase->written) + " events published, " +
                    std::to_string(phase->written - phase->published) +
                    " had not reached the server when the lines were counted, and count as neither due nor lost");
    }
    // A broker closes a reader that falls too far behind: say so beside figures that lack its lines.
    if (res.paced.lostConnections + res.flat.lostConnections > 0)
        addNote(std::to_string(res.paced.lostConnections + res.flat.lostConnections) + " of " +
                std::to_string(readers) + " readers lost their connection (" +
                std::to_string(res.paced.lostConnections) + " paced, " + std::to_string(res.flat.lostConnections) +
                " flat out)");
    res.ok = true;
    cleanUp();
    return res;
}

// ---- figures and the table ----

struct Figures {
    double eventsPerSec = NAN, linesPerSec = NAN, perReader = NAN, p50 = NAN, p99 = NAN, max = NAN, fanout = NAN;
    double lost = NAN, lostPct = NAN, pacedLost = NAN, cpuPerLine = NAN, pacedCpuPerLine = NAN, switchesPerLine = NAN, rssPerConn = NAN, clientCpuPerLine = NAN;
};

Figures figuresOf(const Options& o, const Result& r, const std::string& target, size_t readers)
{
    Figures f;
    if (!r.ok) return f;
    const double n = static_cast<double>(readers);
    // The readers each event is due to.
    const double dueTo = o.distinct ? 1.0 : n;
    f.eventsPerSec = static_cast<double>(r.flat.published) / o.seconds;
    // Line throughput is taken over the time between the first and last line received, not the
    // nominal length of the phase, since queued lines go on arriving after publishing stops. With
    // no span, as when nothing or a single line arrived, there is no rate, and perReader becomes
    // NAN with it.
    const double span = static_cast<double>(r.flat.lastNs - r.flat.firstNs) / 1e9;
    f.linesPerSec = span > 0 ? static_cast<double>(r.flat.received) / span : NAN;
    f.perReader = f.linesPerSec / n;
    f.p50 = static_cast<double>(r.paced.p50) / 1e3;
    f.p99 = static_cast<double>(r.paced.p99) / 1e3;
    f.max = static_cast<double>(r.paced.max) / 1e3;
    f.fanout = r.paced.fanoutEvents > 0 ? static_cast<double>(r.paced.fanout) / 1e3 : NAN;
    // The floor writes lines only for reads it has: what it wrote is what was due.
    const double due = target == "floor" ? static_cast<double>(r.flat.published) : dueTo * static_cast<double>(r.flat.published);
    // With 100 readers and 5000 events 500000 lines are due; 499000 received means 1000 lost, or
    // 0.2 %. A surplus counts as zero, not as a negative loss.
    f.lost = std::max(0.0, due - static_cast<double>(r.flat.received));
    f.lostPct = due > 0 ? 100.0 * f.lost / due : NAN;
    const double pacedDue = dueTo * static_cast<double>(r.paced.published);
    f.pacedLost = std::max(0.0, pacedDue - static_cast<double>(r.paced.received));
    f.cpuPerLine = r.flat.received > 0 ? static_cast<double>(r.serverCpuNs) / static_cast<double>(r.flat.received) : NAN;
    f.pacedCpuPerLine = r.paced.received > 0
                            ? static_cast<double>(r.pacedServerCpuNs) / static_cast<double>(r.paced.received)
                            : NAN;
    f.switchesPerLine = r.paced.received > 0
                            ? static_cast<double>(r.pacedSwitches) / static_cast<double>(r.paced.received)
                            : NAN;
    f.rssPerConn = static_cast<double>(r.rssAfter - r.rssBefore) / n;
    f.clientCpuPerLine =
        r.flat.received > 0 ? static_cast<double>(r.flat.clientCpuNs) / static_cast<double>(r.flat.received) : NAN;
    return f;
}

std::string cell(double v, int precision = 1)
{
    // NAN has to be caught first, since it compares false with everything and would reach the
    // plain format. From a million up three significant digits are kept, so 1234567 becomes
    // 1.23e+06 and fits the column; below that 1234.56 with precision 1 becomes 1234.6.
    if (std::isnan(v)) return "-";
    char buf[64];
    if (std::fabs(v) >= 1e6) {
        std::snprintf(buf, sizeof buf, "%.3g", v);
    } else {
        std::snprintf(buf, sizeof buf, "%.*f", precision, v);
    }
    return buf;
}

std::string ratio(double a, double b)
{
    // A zero divisor gives a dash, not infinity, for example when neither side or only tidelark
    // lost lines. Otherwise the result is the first figure over the second: 50 against 200 prints
    // 0.25.
    if (std::isnan(a) || std::isnan(b) || b == 0) return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", a / b);
    return buf;
}

void printTable(const Options& o, const std::map<std::pair<size_t, std::string>, Result>& results,
                const std::map<size_t, std::string>& skipped)
{
    // One line of the table: a pointer to the member of Figures it shows, so that the same
    // printing code serves every figure. A new figure needs a field, its computation in figuresOf
    // and an entry here.
    struct Row {
        const char* name;
        double Figures::*field;
        int precision;
    };
    std::vector<Row> rows = {
        {"lines/s, all readers (flat out)", &Figures::linesPerSec, 0},
        {"lines/s per reader (flat out)", &Figures::perReader, 0},
        {"latency p50 us (paced)", &Figures::p50, 1},
        {"latency p99 us (paced)", &Figures::p99, 1},
        {"latency max us (paced)", &Figures::max, 1},
        {"one event to all N, p50 us", &Figures::fanout, 1},
        {"lines lost (flat out)", &Figures::lost, 0},
        {"lines lost % (flat out)", &Figures::lostPct, 2},
        {"lines lost (paced)", &Figures::pacedLost, 0},
        {"server CPU ns/line (paced)", &Figures::pacedCpuPerLine, 0},
        {"server CPU ns/line (flat out)", &Figures::cpuPerLine, 0},
        {"server waits/line (paced)", &Figures::switchesPerLine, 2},
        {"server RSS KiB/connection", &Figures::rssPerConn, 1},
        {"client CPU ns/line (flat out)", &Figures::clientCpuPerLine, 0},
    };
    if (o.distinct) rows.insert(rows.begin(), Row{"events/s published (flat out)", &Figures::eventsPerSec, 0});
    auto has = [&](const std::string& t) { return std::find(o.targets.begin(), o.targets.end(), t) != o.targets.end(); };
    for (size_t n : o.readerCounts) {
        if (skipped.count(n)) {
            std::printf("\nN = %zu: skipped, %s\n", n, skipped.at(n).c_str());
            continue;
        }
        // A target that was not asked for has no entry. It gets a default Result, whose ok is
        // false, and its column fills with dashes.
        auto get = [&](const std::string& t) {
            auto it = results.find({n, t});
            return it == results.end() ? Result{} : it->second;
        };
        const Result rt = get("tidelark"), rf = get("floor"), rb = get("broker"), rn = get("nats");
        const Figures ft = figuresOf(o, rt, "tidelark", n), ff = figuresOf(o, rf, "floor", n),
                      fb = figuresOf(o, rb, "broker", n), fn = figuresOf(o, rn, "nats", n);
        double rate = 0;
        // The rate depends on the options and N alone, so the first target that succeeded speaks
        // for all. It stays 0 when none did.
        for (const Result* r : {&rt, &rf, &rb, &rn}) {
            if (rate == 0 && r->ok) rate = r->pacedRate;
        }
        std::printf("\nN = %zu readers; paced at %.0f events/s\n", n, rate);
        // "broker" is mosquitto; t/mosq and t/nats are tidelark's figure over each broker's.
        std::printf("| %-33s | %12s | %12s | %12s | %12s | %8s | %8s | %8s |\n", "figure", "tidelark", "floor", "broker",
                    "nats", "t/floor", "t/mosq", "t/nats");
        std::printf("|%s|%s|%s|%s|%s|%s|%s|%s|\n", std::string(35, '-').c_str(), std::string(14, '-').c_str(),
                    std::string(14, '-').c_str(), std::string(14, '-').c_str(), std::string(14, '-').c_str(),
                    std::string(10, '-').c_str(), std::string(10, '-').c_str(), std::string(10, '-').c_str());
        for (const Row& row : rows) {
            const double t = ft.*row.field, f = ff.*row.field, b = fb.*row.field, m = fn.*row.field;
            std::printf("| %-33s | %12s | %12s | %12s | %12s | %8s | %8s | %8s |\n", row.name,
                        cell(t, row.precision).c_str(), cell(f, row.precision).c_str(), cell(b, row.precision).c_str(),
                        cell(m, row.precision).c_str(), ratio(t, f).c_str(), ratio(t, b).c_str(), ratio(t, m).c_str());
        }
        for (const auto& [name, r] : {std::pair{"tidelark", rt}, {"floor", rf}, {"broker", rb}, {"nats", rn}}) {
            if (has(name) && !r.note.empty()) std::printf("  %s: %s\n", name, r.note.c_str());
        }
    }
    std::fflush(stdout);
}

void writeData(const Options& o, const std::map<std::pair<size_t, std::string>, Result>& results)
{
    if (o.dataFile.empty()) return;
    std::ofstream out(o.dataFile);
    out << "# N target lines_per_s p50_us p99_us max_us all_n_us cpu_ns_per_line rss_kib_per_conn\n";
    for (const std::string& t : o.targets) {
        out << "# " << t << "\n";
        for (size_t n : o.readerCounts) {
            auto it = results.find({n, t});
            // Runs that failed or did not take place are left out, so the number of rows can
            // differ between blocks.
            if (it == results.end() || !it->second.ok) continue;
            const Figures f = figuresOf(o, it->second, t, n);
            out << n << ' ' << t << ' ' << cell(f.linesPerSec, 0) << ' ' << cell(f.p50) << ' ' << cell(f.p99) << ' '
                << cell(f.max) << ' ' << cell(f.fanout) << ' ' << cell(f.cpuPerLine, 0) << ' ' << cell(f.rssPerConn) << "\n";
        }
        out << "\n\n"; // one gnuplot data block per target
    }
}

// As root the hard limit may rise to what the kernel allows a process.
rlim_t raiseDescriptorLimit(rlim_t& before)
{
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // The soft limit found at the start, handed back for the heading only. Children inherit the
    // limit in force when they are spawned, so this function has to run before the first server or
    // load generator starts.
    before = limit.rlim_cur;
    std::ifstream nrOpen("/proc/sys/fs/nr_open");
    rlim_t most = 0;
    // Going above the hard limit takes privilege. If the kernel refuses, the soft limit is raised
    // to the present hard limit instead, and the value is read back so that the caller plans with
    // what really applies.
    if (nrOpen >> most && most > limit.rlim_max) {
        rlimit raised{most, most};
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return most;
    }
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

int usage()
{
    std::fprintf(stderr,
                 "usage: tidelark-fanout [--n 1,100,1000,10000] [--seconds S] [--outstanding K] [--payload BYTES]\n"
                 "         [--paced-lines L] [--targets tidelark,floor,broker,nats] [--data FILE]\n"
                 "         [--client-threads T] [--floor-threads T] [--filters one|distinct]\n");
    return 2;
}

int orchestrate(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        const std::string v = argv[++i];
        if (a == "--n") {
            o.readerCounts.clear();
            for (const auto& x : splitList(v)) o.readerCounts.push_back(std::stoul(x));
        } else if (a == "--seconds") {
            o.seconds = std::stod(v);
        } else if (a == "--outstanding") {
            o.outstanding = static_cast<unsigned>(std::stoul(v));
        } else if (a == "--payload") {
            o.payload = std::max<size_t>(32, std::stoul(v));
        } else if (a == "--paced-lines") {
            o.pacedLines = std::stod(v);
        } else if (a == "--targets") {
            o.targets = splitList(v);
        } else if (a == "--data") {
            o.dataFile = v;
        } else if (a == "--filters") {
            if (v != "one" && v != "distinct") return usage();
            o.distinct = v == "distinct";
        } else if (a == "--client-threads") {
            o.clientThreads = static_cast<unsigned>(std::stoul(v));
        } else if (a == "--floor-threads") {
            o.floorThreads = static_cast<unsigned>(std::stoul(v));
        } else {
            return usage();
        }
    }
    // The child processes are this program again: they learn it from the environment.
    if (o.distinct) ::setenv(distinctSubjectsVariable, "1", 1);
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // Enough that the readers' own work (several microseconds of client CPU a
    // line) is not what the figures measure: a fifth of the cores are left to
    // the server's workers beside them.
    if (o.clientThreads == 0) o.clientThreads = std::max(1u, cores - cores / 5);
    if (o.floorThreads == 0) o.floorThreads = cores;
    rlim_t before = 0;
    const rlim_t limit = raiseDescriptorLimit(before);
    o.descriptorLimit = limit;

    char date[64];
    const time_t now = ::time(nullptr);
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M %Z", std::localtime(&now));
    const bool haveBroker = mqttAvailable() && mosquittoBinary().has_value();
    const bool wantNats = std::find(o.targets.begin(), o.targets.end(), "nats") != o.targets.end();
    const std::string natsVersion = natsAvailable() && wantNats ? natsServerVersion() : "";
    const bool haveNats = !natsVersion.empty();
    std::printf("tidelark fan-out benchmark, %s, %u cores\n", date, cores);
    std::printf("descriptor limit %llu (was %llu); a tidelark connection takes 1 (its socket)\n",
                static_cast<unsigned long long>(limit), static_cast<unsigned long long>(before));
    std::printf("payload %zu bytes, event line %zu bytes, %u Tread(s) outstanding per reader, %.1f s per phase\n",
                o.payload, topic9p.size() + o.payload + 2, o.outstanding, o.seconds);
    if (o.distinct)
        std::printf("filters: reader i watches bench.r<i> alone; the publisher's events go to bench.r0, bench.r1, ... in turn, each to one reader\n");
    const std::string natsLine = haveNats ? "nats-server " + natsVersion + " through libnats " + natsLibraryVersion() +
                                                ", max_pending " + std::to_string(natsMaxPendingBytes) + " bytes (" +
                                                std::to_string(natsMaxPendingBytes / natsFrameBytes(o.payload)) +
                                                " events)"
                                          : "not available";
    std::printf("load generator: %u epoll threads in its own process (shared out when there are several), for every target; floor and tidelark: %u epoll threads; broker: %s; nats: %s\n",
                o.clientThreads, o.floorThreads, haveBroker ? "mosquitto through libmosquitto, QoS 0" : "not available",
                natsLine.c_str());
    std::fflush(stdout);

    std::map<std::pair<size_t, std::string>, Result> results;
    std::map<size_t, std::string> skipped;
    // Every target of a table serves the same N: as many readers as the neediest server holds.
    size_t most = std::numeric_limits<size_t>::max();
    std::string neediest;
    for (const std::string& t : o.targets) {
        const size_t per = serverDescriptorsPerReader(t);
        const size_t fits = limit > descriptorReserve ? (limit - descriptorReserve) / per : 0;
        if (fits < most) {
            most = fits;
            neediest = t + " holds " + std::to_string(per) + (per == 1 ? " descriptor" : " descriptors") + " a reader";
        }
    }
    for (size_t& n : o.readerCounts) {
        if (n > most) {
            std::printf("N = %zu is more than the descriptor limit allows (%s): %zu readers instead\n", n,
                        neediest.c_str(), most);
            n = most;
        }
    }
    o.readerCounts.erase(std::unique(o.readerCounts.begin(), o.readerCounts.end()), o.readerCounts.end());
    for (size_t n : o.readerCounts) {
        if (n == 0) {
            skipped[n] = "no descriptors to spare";
            continue;
        }
        for (const std::string& t : o.targets) {
            if (t == "broker" && !haveBroker) {
                results[{n, t}].note = "mosquitto or libmosquitto not available";
                continue;
            }
            if (t == "nats" && !haveNats) {
                results[{n, t}].note = "nats-server or libnats not available";
                continue;
            }
            std::fprintf(stderr, "running %s with %zu readers\n", t.c_str(), n);
            results[{n, t}] = runOne(o, t, n);
        }
    }
    printTable(o, results, skipped);
    writeData(o, results);
    return 0;
}

} // namespace
} // namespace bench

int main(int argc, char** argv)
{
    using namespace bench;
    // The program is its own set of helpers: runOne spawns it again with a mode as first argument.
    // The positions read below must match the argument lists built there. Anything that is not a
    // mode with enough arguments goes to orchestrate, which answers unknown options with the usage
    // text.
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "serve-tidelark" && argc >= 5)
        return serveTidelark(argv[2], std::stoul(argv[3]), std::max(1u, static_cast<unsigned>(std::stoul(argv[4]))));
    if (mode == "serve-floor" && argc >= 5)
        return serveFloor(argv[2], std::stoul(argv[3]), std::max(1u, static_cast<unsigned>(std::stoul(argv[4]))));
    if (mode == "load-9p" && argc >= 7)
        return load9p(argv[2], std::stoul(argv[3]), static_cast<unsigned>(std::stoul(argv[4])),
                      std::max(1u, static_cast<unsigned>(std::stoul(argv[5]))), std::stoul(argv[6]));
    // runOne passes the same list to all three load modes. argv[4], the number of outstanding
    // reads, has a use for 9P only and is passed over here and for nats.
    if (mode == "load-mqtt" && argc >= 7)
        return loadMqtt(argv[2], std::stoul(argv[3]), std::max(1u, static_cast<unsigned>(std::stoul(argv[5]))),
                        std::stoul(argv[6]));
    if (mode == "publish-mqtt" && argc >= 4) return publishMqtt(argv[2], std::stoul(argv[3]));
    if (mode == "load-nats" && argc >= 7)
        return loadNats(argv[2], std::stoul(argv[3]), std::max(1u, static_cast<unsigned>(std::stoul(argv[5]))),
                        std::stoul(argv[6]));
    if (mode == "publish-nats" && argc >= 4) return publishNats(argv[2], std::stoul(argv[3]));
    return orchestrate(argc, argv);
}
