// Requests answered while reads wait. One connection to a server with
// fullProtocol (as tidelarkd runs) holds W reads waiting, each on a fid of
// its own; on it this times the round trip of a Tstat, a walk, a clunk, a read
// of the root, a read of a fid whose event is already there and a Tflush of a
// tag not in flight, against the same requests with no read waiting (the
// floor), and beside a ping answered on a mosquitto and a nats-server
// connection that holds W subscriptions. All in one run; prints figures only,
// and fails only when a waiting read is answered or a request fails.
//
//   tidelark-inflight [--waiting 15] [--requests 2000]

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "ninep/io.h"
#include "ninep/message.h"
#include "support/host.h"
#include "sys/fd.h"
#include "sys/unixsocket.h"
#include "tidelark/server.h"

namespace bench {
namespace {

using tidelark::Fd;
using namespace tidelark::ninep;

// The waiting reads use fids 1 to W, between the root and readyFid, so W has to stay below 900 for
// the numbers not to collide.
constexpr uint32_t rootFid = 0;
constexpr uint32_t readyFid = 900; // its event is published before each read
constexpr uint32_t walkedFid = 901;
// Waiting reads take tags from 1000 upwards, apart from requestTag and from tag 2 in open(), so a
// reply's tag alone tells whether a waiting read was answered.
constexpr uint16_t firstWaitingTag = 1000;
constexpr uint16_t requestTag = 1;

struct Figures {
    double p50 = 0, p99 = 0, max = 0, within1ms = 0; // µs, µs, µs, % of requests
    bool ok = false;
};

Figures figuresOf(std::vector<int64_t> ns)
{
    Figures f;
    if (ns.empty()) return f;
    std::sort(ns.begin(), ns.end());
    // The value at index q * n, rounded down and held to the last element, turned from nanoseconds
    // into microseconds. With 2000 samples p50 is index 1000; with 10 samples p99 is index 9, the
    // largest.
    auto at = [&](double q) { return static_cast<double>(ns[std::min(ns.size() - 1, static_cast<size_t>(q * ns.size()))]) / 1000; };
    f.p50 = at(0.5);
    f.p99 = at(0.99);
    f.max = static_cast<double>(ns.back()) / 1000;
    f.within1ms = 100.0 * static_cast<double>(std::count_if(ns.begin(), ns.end(), [](int64_t v) { return v <= 1'000'000; })) /
                  static_cast<double>(ns.size());
    f.ok = true;
    return f;
}

// A blocking client that waits for one reply at a time. Once broken is set it stays set: send()
// then writes nothing and rpc() returns nothing, so callers can test it after a series of calls.
struct NinepClient {
    Fd fd;
    Reader reader;
    uint64_t strays = 0; // replies of other tags: a waiting read answered, which must not happen
    bool broken = false;

    explicit NinepClient(const std::string& path)
    {
        fd = tidelark::connectUnix(path).fd;
        // The reader only borrows the descriptor; fd keeps it, so the two have to live together.
        reader.fd = fd.get();
        broken = !fd;
    }
    // The comma expression stores the outcome of the write in broken and then returns its
    // opposite.
    bool send(const Message& m) { return !broken && (broken = !writeMessage(fd.get(), m), !broken); }
    std::optional<Message> rpc(const Message& m)
    {
        if (!send(m)) return std::nullopt;
        return await(m.tag);
    }
    // The reply of the tag; any other that comes first is a stray.
    std::optional<Message> await(uint16_t tag)
    {
        for (;;) {
            ReadResult r = readMessage(reader);
            if (!r.ok()) {
                broken = true;
                return std::nullopt;
            }
            if (r.message.tag == tag) return r.message;
            // A stray is counted and dropped, so a later await() for its tag would not find it.
            ++strays;
        }
    }
};

// The shared tag is enough because the timed requests go one at a time; a request that stays
// outstanding needs a tag of its own, as readOf() allows.
Message request(uint8_t type, uint32_t fid)
{
    Message m;
    m.type = type;
    m.tag = requestTag;
    m.fid = fid;
    return m;
}

Message readOf(uint32_t fid, uint16_t tag)
{
    Message m = request(Tread, fid);
    m.tag = tag;
    m.count = 8192;
    return m;
}

// Walks one name from the root onto a new fid and leaves the root fid where it was, so it can be
// repeated from there.
Message walkTo(uint32_t newfid, const std::string& name)
{
    Message m = request(Twalk, rootFid);
    m.newfid = newfid;
    m.wname = {name};
    return m;
}

Message writeOf(uint32_t fid, const std::string& data)
{
    Message m = request(Twrite, fid);
    m.data = data;
    return m;
}

// The index is the case number in timeOne() and the row in the printed table, so the order must
// match in both. Twalk has to come before Tclunk: the walk takes walkedFid and the clunk frees it
// for the next round.
const char* kinds[] = {"Tstat", "Twalk", "Tclunk", "Tread of the root", "Tread, event ready", "Tflush"};
constexpr size_t kindCount = std::size(kinds);

// One request of the kind, timed; false when it failed.
bool timeOne(NinepClient& c, tidelark::Server& server, const std::string& readyTopic, size_t kind, std::vector<int64_t>& ns)
{
    Message m;
    switch (kind) {
    case 0: m = request(Tstat, rootFid); break;
    case 1: m = walkTo(walkedFid, "event"); break;
    case 2: m = request(Tclunk, walkedFid); break;
    case 3: m = readOf(rootFid, requestTag); break;
    case 4:
        // Published before the clock starts, so the read measures fetching an event and not the
        // publishing of it.
        server.publish(readyTopic, "x");
        m = readOf(readyFid, requestTag);
        break;
    default:
        m = request(Tflush, 0);
        // A tag that no request here uses as long as W stays within its limit, so the flush has
        // nothing to cancel.
        m.oldtag = 9999;
        break;
    }
    // The time covers encoding, sending, the server's work and decoding the reply. Building the
    // message is left out.
    const int64_t start = nowNs();
    const std::optional<Message> reply = c.rpc(m);
    const int64_t took = nowNs() - start;
    // An Rerror counts as a failure just like a closed connection. Marking the client broken ends
    // the measuring loop in runTidelark() after the current round.
    if (!reply || reply->type == Rerror) {
        std::fprintf(stderr, "inflight: %s failed: %s\n", kinds[kind], reply ? reply->ename.c_str() : "closed");
        c.broken = true;
        return false;
    }
    ns.push_back(took);
    return true;
}

// A connection with the root attached and its ready fid subscribed.
void open(NinepClient& c, tidelark::Server& server, const std::string& readyTopic, size_t subscribed)
{
    // The version exchange opens the session and carries noTag, as 9P requires.
    Message version = request(Tversion, 0);
    version.tag = noTag;
    version.msize = 65536;
    version.version = protocolVersion;
    c.rpc(version);
    Message attach = request(Tattach, rootFid);
    // noFid in place of an authentication fid says that the client attaches without
    // authenticating.
    attach.afid = noFid;
    c.rpc(attach);
    c.rpc(walkTo(readyFid, "event"));
    c.rpc(writeOf(readyFid, readyTopic));
    // Its first read subscribes; then an event answers it.
    c.send(readOf(readyFid, 2));
    // Waits up to about five seconds for the subscription, because an event published before it
    // exists would not reach this read. The count is for the whole server, hence 1 for the first
    // connection and 2 for the second.
    for (int i = 0; i < 5000 && server.subscriptionCount() < subscribed; ++i) usleep(1000);
    server.publish(readyTopic, "x");
    // Takes the reply of the first read here, so that it is not counted as a stray during the
    // timed requests.
    c.await(2);
}

// Both lists are indexed like kinds and stay empty when the server did not start. A note that is
// not empty makes the program exit with 1.
struct TidelarkFigures {
    std::vector<Figures> floor, waiting;
    uint64_t strays = 0;
    std::string note;
};

// Two connections, one with the reads waiting and one with none (the floor),
// each request timed on both in turn, so that both meet the same machine.
TidelarkFigures runTidelark(size_t waiting, int count)
{
    TidelarkFigures out;
    const std::string path = "/tmp/tidelark-inflight-" + std::to_string(::getpid()) + ".sock";
    tidelark::ServerOptions options;
    options.socketPath = path;
    options.fullProtocol = true;
    // Each of the two connections uses three fids, for the root, the ready event and the walk, so
    // W + 6 are in use at most. The subscriptions are the W waiting ones and one ready topic per
    // connection.
    options.maxFids = waiting + 8;
    options.maxSubscriptions = waiting + 2;
    auto started = tidelark::start(options);
    if (!started) {
        out.note = started.error;
        return out;
    }
    tidelark::Server& server = *started.server;
    // Declared after the server, so both connections are destroyed before it when the function
    // returns.
    NinepClient floor(path), busy(path);
    open(floor, server, "ready.floor", 1);
    open(busy, server, "ready.busy", 2);
    // Every read gets its own fid, tag and topic. Nothing publishes to the "waiting." topics, so
    // the reads stay unanswered; that is why they are sent with send(), where rpc() would block.
    for (size_t i = 0; i < waiting; ++i) {
        const auto fid = static_cast<uint32_t>(1 + i);
        busy.rpc(walkTo(fid, "event"));
        busy.rpc(writeOf(fid, "waiting." + std::to_string(i)));
        busy.send(readOf(fid, static_cast<uint16_t>(firstWaitingTag + i)));
    }
    for (int i = 0; i < 5000 && server.subscriptionCount() < waiting + 2; ++i) usleep(1000);
    if (server.subscriptionCount() < waiting + 2) out.note = "the waiting reads did not all subscribe";
    std::vector<std::vector<int64_t>> floorNs(kindCount), busyNs(kindCount);
    std::vector<int64_t> warm;
    // Rounds -20 to -1 warm up both connections. Their samples go to warm and are never reported.
    for (int i = -20; i < count && !floor.broken && !busy.broken; ++i) {
        for (size_t kind = 0; kind < kindCount; ++kind) {
            timeOne(floor, server, "ready.floor", kind, i < 0 ? warm : floorNs[kind]);
            timeOne(busy, server, "ready.busy", kind, i < 0 ? warm : busyNs[kind]);
        }
    }
    for (auto& v : floorNs) out.floor.push_back(figuresOf(std::move(v)));
    for (auto& v : busyNs) out.waiting.push_back(figuresOf(std::move(v)));
    out.strays = floor.strays + busy.strays;
    if ((floor.broken || busy.broken) && out.note.empty()) out.note = "a connection broke";
    return out;
}

// ---- the brokers: a ping on a connection holding W subscriptions ----

// Reads until `bytes` holds `want`, and drops up to its end; false on a closed stream.
bool readUntil(int fd, std::string& bytes, const std::string& want)
{
    for (;;) {
        const size_t at = bytes.find(want);
        if (at != std::string::npos) {
            // What follows the match stays for the next call: after "PONG" and its line end, a
            // partial "PO" already read is kept. A reply split over two reads is found in the same
            // way.
            bytes.erase(0, at + want.size());
            return true;
        }
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        bytes.append(buf, static_cast<size_t>(n));
    }
}

// One ping is outstanding at a time, and pending carries leftover bytes from one to the next. A
// single failure discards all samples.
std::optional<Figures> pings(int fd, const std::string& ping, const std::string& pong, int count)
{
    std::string pending;
    std::vector<int64_t> ns;
    for (int i = 0; i < count; ++i) {
        const int64_t start = nowNs();
        if (!tidelark::writeFully(fd, ping) || !readUntil(fd, pending, pong)) return std::nullopt;
        ns.push_back(nowNs() - start);
    }
    return figuresOf(std::move(ns));
}

std::optional<Figures> runNats(size_t waiting, int count, std::string& note)
{
    char tmpl[] = "/tmp/tidelark-inflight-XXXXXX";
    if (!::mkdtemp(tmpl)) return std::nullopt;
    const std::string dir = tmpl;
    std::optional<Figures> figures;
    if (auto server = startNatsServer(dir, "", note)) {
        Fd fd = connectTcp(natsPort(dir));
        std::string pending;
        // The server speaks first; its INFO line is consumed before anything is sent.
        if (fd && readUntil(fd.get(), pending, "\r\n")) { // INFO
            std::string setup = "CONNECT {\"verbose\":false,\"pedantic\":false}\r\n";
            // Subscription ids count from 1, so two subscriptions give "SUB waiting.0 1" and "SUB
            // waiting.1 2". With verbose off the server does not acknowledge each of them, so
            // there is nothing to wait for.
            for (size_t i = 0; i < waiting; ++i) setup += "SUB waiting." + std::to_string(i) + " " + std::to_string(i + 1) + "\r\n";
            if (tidelark::writeFully(fd.get(), setup)) figures = pings(fd.get(), "PING\r\n", "PONG\r\n", count);
        }
        if (!figures) note = "nats-server did not answer";
        stop(*server);
    }
    std::filesystem::remove_all(dir);
    return figures;
}

// An MQTT string is a two-byte length, high byte first, and then the bytes, so "MQTT" starts with
// 00 04. The length has to fit in 16 bits.
std::string mqttString(const std::string& s)
{
    return std::string{static_cast<char>(s.size() >> 8), static_cast<char>(s.size() & 0xFF)} + s;
}

std::string mqttPacket(uint8_t header, const std::string& body)
{
    std::string out(1, static_cast<char>(header));
    size_t left = body.size();
    // The length goes out seven bits at a time, lowest first, with the top bit set while more
    // follow: 321 becomes C1 02. The loop runs once even for an empty body, which still needs its
    // 0 byte.
    do {
        uint8_t byte = left % 128;
        left /= 128;
        if (left) byte |= 0x80;
        out += static_cast<char>(byte);
    } while (left);
    return out + body;
}

std::optional<Figures> runMosquitto(size_t waiting, int count, std::string& note)
{
    std::optional<std::string> binary;
    // There is no break, so the last executable path in the list wins.
    for (const char* p : {"/usr/sbin/mosquitto", "/usr/bin/mosquitto", "/usr/local/sbin/mosquitto"}) {
        if (::access(p, X_OK) == 0) binary = p;
    }
    if (!binary) {
        note = "mosquitto not installed";
        return std::nullopt;
    }
    char tmpl[] = "/tmp/tidelark-inflight-XXXXXX";
    if (!::mkdtemp(tmpl)) return std::nullopt;
    const std::string dir = tmpl;
    const int port = tidelark::host::freeLoopbackPort();
    {
        std::ofstream out(dir + "/mosquitto.conf");
        out << "listener " << port << " 127.0.0.1\nallow_anonymous true\npersistence false\nlog_dest none\nuser root\n";
    }
    std::optional<Figures> figures;
    if (auto broker = spawn({*binary, "-c", dir + "/mosquitto.conf"}, false)) {
        Fd fd;
        // The broker needs a moment before it listens; 300 tries with 10 ms between them allow
        // about three seconds.
        for (int i = 0; i < 300 && !fd; ++i) {
            fd = connectTcp(port);
            if (!fd) usleep(10'000);
        }
        std::string pending;
        // CONNECT (MQTT 3.1.1, a clean session, keep-alive 60 s), then a SUBSCRIBE for each.
        std::string setup = mqttPacket(0x10, mqttString("MQTT") + std::string{4, 2, 0, 60} + mqttString("inflight"));
        for (size_t i = 0; i < waiting; ++i) {
            // Packet ids start at 1 because MQTT does not allow 0.
            const auto id = static_cast<uint16_t>(i + 1);
            setup += mqttPacket(0x82, std::string{static_cast<char>(id >> 8), static_cast<char>(id & 0xFF)} +
                                          mqttString("waiting/" + std::to_string(i)) + std::string(1, '\0'));
        }
        // The CONNACK with return code 0, meaning accepted. The explicit length keeps the zero
        // bytes, at which a plain literal would end.
        if (fd && tidelark::writeFully(fd.get(), setup) && readUntil(fd.get(), pending, std::string("\x20\x02\x00\x00", 4))) {
            // The acknowledgement of the last subscription, with id W: for 15 it is 90 03 00 0F.
            // readUntil() drops the earlier ones on the way, and the result byte after the id goes
            // with the first ping reply.
            const std::string lastAck = std::string("\x90\x03", 2) + static_cast<char>(waiting >> 8) +
                                        static_cast<char>(waiting & 0xFF);
            if (waiting == 0 || readUntil(fd.get(), pending, lastAck)) {
                figures = pings(fd.get(), std::string("\xC0\x00", 2), std::string("\xD0\x00", 2), count);
            }
        }
        if (!figures) note = "mosquitto did not answer";
        stop(*broker);
    }
    std::filesystem::remove_all(dir);
    return figures;
}

std::string cell(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", v);
    return text;
}

int run(int argc, char** argv)
{
    size_t waiting = 15;
    int count = 2000;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--waiting") waiting = std::stoul(argv[i + 1]);
        else if (flag == "--requests") count = std::stoi(argv[i + 1]);
    }
    const TidelarkFigures t = runTidelark(waiting, count);
    std::string natsNote, mqttNote;
    const std::optional<Figures> nats = runNats(waiting, count, natsNote);
    const std::optional<Figures> mqtt = runMosquitto(waiting, count, mqttNote);

    std::printf("Requests answered on one connection with %zu reads waiting (fullProtocol), %d of each,\n"
                "round trip in µs; floor: the same requests with no read waiting\n\n",
                waiting, count);
    if (!t.note.empty()) std::printf("tidelark: %s\n\n", t.note.c_str());
    std::printf("| request | p50 | p99 | max | within 1 ms | floor p50 | floor p99 | floor within 1 ms | p99 / floor |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|\n");
    // Both lists are empty when the server did not start, so the table then has only its heading.
    for (size_t k = 0; k < kindCount && k < t.waiting.size() && k < t.floor.size(); ++k) {
        const Figures& w = t.waiting[k];
        const Figures& f = t.floor[k];
        std::printf("| %s | %s | %s | %s | %s %% | %s | %s | %s %% | %s |\n", kinds[k], cell(w.p50).c_str(),
                    cell(w.p99).c_str(), cell(w.max).c_str(), cell(w.within1ms).c_str(), cell(f.p50).c_str(),
                    cell(f.p99).c_str(), cell(f.within1ms).c_str(), f.p99 > 0 ? cell(w.p99 / f.p99).c_str() : "-");
    }
    std::printf("\nWaiting reads answered meanwhile (must be 0): %llu\n\n", static_cast<unsigned long long>(t.strays));
    std::printf("A ping on a broker connection holding %zu subscriptions, µs:\n\n", waiting);
    std::printf("| broker | p50 | p99 | max | tidelark Tstat p99 / broker p99 |\n|---|---|---|---|---|\n");
    const double statP99 = t.waiting.empty() ? 0 : t.waiting[0].p99;
    // A broker that could not be measured gets a row with its note in place of figures. It does
    // not change the exit status.
    auto brokerRow = [&](const char* name, const std::optional<Figures>& b, const std::string& note) {
        if (!b) return (void)std::printf("| %s | %s | | | |\n", name, note.c_str());
        std::printf("| %s | %s | %s | %s | %s |\n", name, cell(b->p50).c_str(), cell(b->p99).c_str(), cell(b->max).c_str(),
                    b->p99 > 0 ? cell(statP99 / b->p99).c_str() : "-");
    };
    brokerRow("mosquitto PINGREQ (loopback TCP)", mqtt, mqttNote);
    brokerRow("nats-server PING (loopback TCP)", nats, natsNote);
    return t.note.empty() && t.strays == 0 ? 0 : 1;
}

} // namespace
} // namespace bench

int main(int argc, char** argv)
{
    return bench::run(argc, argv);
}
