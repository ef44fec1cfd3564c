// Server-Sent Events beside the event file: N clients of tidelarkd -http's
// GET /events and N 9P2000 readers of "event", on one daemon and one bus,
// fed by one 9P publisher. For each N, on a fresh daemon:
//   1. N SSE clients connect (the daemon's memory before and after gives what
//      one costs), then a paced phase and a flat-out phase with them alone;
//   2. N 9P readers join them (their memory likewise), and a paced phase
//      runs with both, each face's latency apart;
//   3. the SSE clients go, and the 9P readers run paced and flat out alone.
// Paced: latency publish-to-receipt, p50 and p99. Flat out: lines a second
// taken by the clients and the daemon's CPU per line. The SSE client is the
// benchmark's own HTTP/1.1 client: one GET, the chunked body taken apart, one
// event per "data:" line.

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "ninep/io.h"
#include "ninep/message.h"
#include "support/host.h"
#include "sys/fd.h"
#include "sys/unixsocket.h"

namespace bench {
namespace {

using namespace tidelark::ninep;

constexpr size_t payloadSize = 64;
// Lines a second over all clients when paced, within these events a second.
constexpr double pacedLines = 20000;
constexpr double maxPacedRate = 1000;
constexpr double minPacedRate = 5;
// Lines of one Twrite when flat out.
constexpr size_t linesPerWrite = 64;
constexpr uint32_t rootFidBase = 1000;

// Defaults of the command line; counts holds the values of N, each run on a fresh daemon.
struct Options {
    std::vector<size_t> counts = {1, 100, 1000};
    double seconds = 2;
    unsigned threads = 4;
    std::string tidelarkd = TIDELARKD_BINARY;
    // Each reader's queue: flat out a queue fills, and 1,000 readers of the
    // default 65,536 events would hold gigabytes.
    std::string queueEvents = "4096";
};

enum class Face { sse, ninep };

// One client of either face. The epoll set holds its address, so it lives on the heap in
// Clients::conns until the run ends, even after its descriptor is closed; fd at -1 marks that.
struct Conn {
    Face face = Face::sse;
    int fd = -1;
    uint32_t eventFid = 0;
    std::string in;
    std::string body; // SSE: the chunked body taken apart, up to its last whole line
    // Bytes of the current chunk still to come. When this and crlfLeft are both 0, the next bytes
    // are a chunk's size line.
    size_t chunkLeft = 0;
    size_t crlfLeft = 0; // the CRLF after a chunk's data
    // Replies counted while a 9P connection is being set up; the fifth makes it ready.
    int handshake = 0;
    bool ready = false;
    bool gotEvent = false;
    bool dead = false;
};

// A client thread with its own epoll set. It holds mu while it works through a batch of events and
// not while it waits, which lets the main thread take the figures or close clients in between.
struct Thread {
    tidelark::Fd epoll{::epoll_create1(EPOLL_CLOEXEC)};
    std::mutex mu; // the figures, swapped out by a report
    Stats stats[2]; // by Face
};

// The client side of one run. The main thread alone uses the vectors once the threads run; the
// atomics are how the threads tell it how far the clients are.
struct Clients {
    std::vector<std::unique_ptr<Thread>> threads;
    std::vector<std::unique_ptr<Conn>> conns;
    std::atomic<size_t> ready{0};
    // Clients whose handshake is done, less those closed on purpose. warm compares it with warmed,
    // so closeClients lowers both.
    std::atomic<size_t> warmed{0};
    std::atomic<size_t> lost{0};
    std::atomic<bool> quit{false};
    std::vector<std::thread> running;
};

// Records one event line of either face. A line without a stamp is ignored; a client's first
// stamped line also counts it as warmed.
void received(Clients& cs, Conn& c, Stats& stats, std::string_view line, int64_t now)
{
    uint64_t seq;
    int64_t sent;
    if (!parseStamp(line, seq, sent)) return;
    stats.record(seq, sent, now);
    if (!c.gotEvent) {
        c.gotEvent = true;
        cs.warmed.fetch_add(1);
    }
}

// 9P: whole replies; each Rread's line recorded and its Tread sent again.
void take9p(Clients& cs, Conn& c, Stats& stats, int64_t now, std::string& again)
{
    const bool sound = takeMessages(c.in, [&](uint8_t type, uint16_t tag, std::string_view message) {
        // An error reply is refused, whether it comes during the handshake or later, and ends the
        // connection as dead.
        if (type == Rerror) return false;
        // Before the connection is ready, replies are counted and not read as events. Afterwards a
        // reply of another type merely raises the count past 5, which does nothing.
        if (type == Rread && c.ready) {
            // The line starts after 11 bytes: 4 of size, 1 of type, 2 of tag and 4 of count.
            if (message.size() >= 11) received(cs, c, stats, message.substr(11), now);
            // The tag is reused, since its reply has just freed it. One new read for each reply
            // keeps the number of outstanding reads constant.
            again += treadBytes(tag, c.eventFid);
        } else if (++c.handshake == 5) { // Rversion, Rattach, Rwalk, Ropen, Rwrite of the filter
            c.ready = true;
            cs.ready.fetch_add(1);
        }
        return true;
    });
    if (!sound) c.dead = true;
}

// SSE: the head, then chunks; every whole "data: " line is an event.
void takeSse(Clients& cs, Conn& c, Stats& stats, int64_t now)
{
    // Works on whatever has arrived so far. A head, size line, chunk or event line may be cut at
    // any byte, so the state that outlives a call sits in the Conn and unread bytes stay in its
    // buffers.
    size_t pos = 0;
    if (!c.ready) {
        const size_t end = c.in.find("\r\n\r\n");
        if (end == std::string::npos) return;
        // The status is checked once the whole head is there, so a short first piece is not
        // mistaken for a refusal.
        if (!c.in.starts_with("HTTP/1.1 200")) {
            c.dead = true;
            return;
        }
        pos = end + 4;
        // An SSE client is ready as soon as the head has arrived; bytes behind it are already
        // chunked body and are handled in the same call.
        c.ready = true;
        cs.ready.fetch_add(1);
    }
    // Each pass handles one of three states: the line end after a chunk, a size line, or chunk
    // data. Every pass that does not leave the loop moves pos forward.
    while (pos < c.in.size()) {
        if (c.crlfLeft > 0) {
            // The two bytes may come in separate reads, so they are counted down and not skipped
            // in one go.
            const size_t n = std::min(c.crlfLeft, c.in.size() - pos);
            c.crlfLeft -= n;
            pos += n;
            continue;
        }
        if (c.chunkLeft == 0) {
            const size_t eol = c.in.find("\r\n", pos);
            if (eol == std::string::npos) break;
            size_t size = 0;
            // Chunk sizes are hexadecimal: "1a" means 26 bytes, and parsing stops at the carriage
            // return. A chunk of size 0 ends an HTTP body; as the event stream should go on, that
            // counts as a lost connection.
            if (std::sscanf(c.in.c_str() + pos, "%zx", &size) != 1 || size == 0) {
                c.dead = true;
                return;
            }
            c.chunkLeft = size;
            pos = eol + 2;
            continue;
        }
        const size_t n = std::min(c.chunkLeft, c.in.size() - pos);
        c.body.append(c.in, pos, n);
        c.chunkLeft -= n;
        pos += n;
        // Set only when the chunk is complete; until then the next call continues with its data.
        if (c.chunkLeft == 0) c.crlfLeft = 2;
    }
    c.in.erase(0, pos);
    size_t start = 0;
    // Lines are cut from the joined body because an event may span chunks. Other lines of the
    // stream, such as the blank ones between events, are passed over.
    for (size_t nl; (nl = c.body.find('\n', start)) != std::string::npos; start = nl + 1) {
        const std::string_view line(c.body.data() + start, nl - start);
        if (line.starts_with("data: ")) received(cs, c, stats, line.substr(6), now);
    }
    // An unfinished last line stays and is completed by later chunks.
    c.body.erase(0, start);
}

// Reads, parses and records for the connections of one epoll set until quit is raised.
void runThread(Clients& cs, Thread& t)
{
    std::vector<char> scratch(1 << 16);
    epoll_event events[256];
    std::string again;
    while (!cs.quit.load()) {
        // The timeout of 100 ms bounds how long a thread without traffic takes to notice quit.
        const int n = ::epoll_wait(t.epoll.get(), events, 256, 100);
        std::lock_guard lock(t.mu);
        for (int i = 0; i < n; ++i) {
            auto* c = static_cast<Conn*>(events[i].data.ptr);
            // closeClients may have closed this connection after epoll_wait returned and before
            // the lock was taken; the event is then stale.
            if (c->dead || c->fd < 0) continue;
            const bool alive = readAvailable(c->fd, scratch, [&](std::string_view data) {
                c->in.append(data);
                // Taken before parsing, so the lines of one piece share a receipt time and parsing
                // them does not add to their latency.
                const int64_t now = nowNs();
                Stats& stats = t.stats[static_cast<int>(c->face)];
                if (c->face == Face::sse) {
                    takeSse(cs, *c, stats, now);
                } else {
                    again.clear();
                    take9p(cs, *c, stats, now, again);
                    // All the new reads that one piece calls for go out in a single send.
                    if (!again.empty() && !sendAll(c->fd, again)) c->dead = true;
                }
                return !c->dead;
            });
            if (!alive) c->dead = true;
            if (c->dead) {
                // Only connections that fail by themselves count as lost; those closed by
                // closeClients do not come through here.
                cs.lost.fetch_add(1);
                ::epoll_ctl(t.epoll.get(), EPOLL_CTL_DEL, c->fd, nullptr);
                ::close(std::exchange(c->fd, -1));
            }
        }
    }
}

// --- the daemon ---

struct Daemon {
    Child child;
    std::string sock;
    int port = 0;
};

// Starts the daemon and learns its HTTP port from what it prints. On failure why holds the reason,
// and a child that did start is stopped again.
std::optional<Daemon> startDaemon(const Options& o, std::string& why)
{
    Daemon d;
    // The process id keeps runs side by side apart. The daemons of one run use the same path one
    // after another, which is why runCount removes it at the end.
    d.sock = (std::filesystem::temp_directory_path() / ("tidelark-bench-sse-" + std::to_string(::getpid()) + ".sock")).string();
    // Port 0 lets the kernel choose a free port, so the real one has to be read from the banner.
    std::optional<Child> child = spawn({o.tidelarkd, "-sock", d.sock, "-http", "127.0.0.1:0", "-max-connections", "100000",
                                        "-queue-events", o.queueEvents},
                                       false);
    if (!child) {
        why = "cannot start " + o.tidelarkd;
        return std::nullopt;
    }
    d.child = *child;
    static const std::regex banner("HTTP on http://127\\.0\\.0\\.1:([0-9]+)/");
    // The HTTP banner may be either of the first two lines. If neither matches, the port stays 0,
    // which is the failure tested below.
    for (int i = 0; i < 2; ++i) {
        const std::optional<std::string> line = readLine(d.child, 10000);
        std::smatch m;
        if (line && std::regex_search(*line, m, banner)) d.port = std::stoi(m[1]);
    }
    if (d.port == 0) {
        why = "no HTTP banner from " + o.tidelarkd + " (built without libmicrohttpd?)";
        stop(d.child);
        return std::nullopt;
    }
    return d;
}

// --- the publisher: one 9P client of "publish", each Twrite answered before the next ---

struct Publisher {
    tidelark::Fd fd;
    Reader reader;
    // The qualified name is needed: inside the struct the member rpc hides the free function.
    bool rpc(const Message& m, uint8_t want) { return bench::rpc(fd.get(), reader, m, want); }
    bool write(std::string data)
    {
        // Fid 1 is the one openPublisher walked to "publish" and opened. Each request is answered
        // before the next, so a single tag is enough.
        Message m;
        m.type = Twrite;
        m.tag = 1;
        m.fid = 1;
        m.data = std::move(data);
        return rpc(m, Rwrite);
    }
};

// Goes through version, attach, walk and open, each step waiting for its reply. Any refusal gives
// an empty result.
std::optional<Publisher> openPublisher(const std::string& sock)
{
    tidelark::SocketResult s = tidelark::connectUnix(sock);
    if (!s.fd) return std::nullopt;
    Publisher p;
    p.fd = std::move(s.fd);
    // The reader gets a plain copy of the descriptor number, while fd stays the owner. The number
    // does not change when the Publisher is moved out, so the copy remains valid.
    p.reader.fd = p.fd.get();
    Message m;
    m.type = Tversion;
    // 9P sends the version request with the reserved tag, as no session exists yet.
    m.tag = noTag;
    m.msize = 65536;
    m.version = protocolVersion;
    if (!p.rpc(m, Rversion)) return std::nullopt;
    // Starting from an empty message keeps fields of the previous request out of the next one.
    m = {};
    m.type = Tattach;
    m.tag = 1;
    m.fid = 0;
    // No authentication fid is offered.
    m.afid = noFid;
    m.uname = "bench";
    if (!p.rpc(m, Rattach)) return std::nullopt;
    m = {};
    m.type = Twalk;
    m.tag = 1;
    m.fid = 0;
    m.newfid = 1;
    m.wname = {"publish"};
    if (!p.rpc(m, Rwalk)) return std::nullopt;
    m = {};
    m.type = Topen;
    m.tag = 1;
    m.fid = 1;
    m.mode = 1; // OWRITE
    if (!p.rpc(m, Ropen)) return std::nullopt;
    return p;
}

// One complete line for the publish file. The stamp is taken here, so latency includes the time a
// line waits in its batch.
std::string eventLine(uint64_t seq)
{
    std::string payload(payloadSize, 'x');
    formatPayload(payload.data(), payload.size(), seq, nowNs());
    return std::string(topic9p) + " " + payload + "\n";
}

// --- the clients ---

bool connectClients(Clients& cs, const Daemon& d, Face face, size_t n, std::string& why)
{
    // Clients of the other face may be ready already; only those added here are waited for.
    const size_t before = cs.ready.load();
    for (size_t i = 0; i < n; ++i) {
        auto c = std::make_unique<Conn>();
        c->face = face;
        std::string hello;
        if (face == Face::sse) {
            tidelark::Fd fd = connectTcp(d.port);
            if (!fd) {
                why = std::string("connect: ") + std::strerror(errno);
                return false;
            }
            c->fd = fd.release();
            hello = "GET /events?filter=" + std::string(topic9p) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(d.port) +
                    "\r\nAccept: text/event-stream\r\n\r\n";
        } else {
            tidelark::SocketResult s = tidelark::connectUnix(d.sock);
            if (!s.fd) {
                why = "connect: " + s.error;
                return false;
            }
            c->fd = s.fd.release();
            // Two fids for each connection, numbered by its place: the fourth (index 3) gets 1006
            // for the root and 1007 for the event file.
            const auto rootFid = static_cast<uint32_t>(rootFidBase + 2 * cs.conns.size());
            c->eventFid = rootFid + 1;
            hello = openEventFileBytes(rootFid, c->eventFid);
            Message m;
            m.type = Twrite;
            m.tag = 4;
            m.fid = c->eventFid;
            m.data = std::string(topic9p) + "\n";
            // The handshake, the filter and the first read are sent together without waiting. The
            // first five replies make the client ready; the read stays open until an event comes.
            hello += encodeMessage(m) + treadBytes(100, c->eventFid);
        }
        // Sent before the descriptor is made non-blocking and handed to a thread, so until then
        // this thread alone uses it.
        if (!sendAll(c->fd, hello)) {
            why = "the request did not go out";
            return false;
        }
        ::fcntl(c->fd, F_SETFL, ::fcntl(c->fd, F_GETFL) | O_NONBLOCK);
        // Clients are spread over the threads by their index, across both faces.
        Thread& t = *cs.threads[cs.conns.size() % cs.threads.size()];
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = c.get();
        ::epoll_ctl(t.epoll.get(), EPOLL_CTL_ADD, c->fd, &ev);
        // The thread may already be working with this client. Moving the pointer into the vector
        // leaves the object where it is, so the address in the epoll set holds.
        cs.conns.push_back(std::move(c));
    }
    const int64_t deadline = nowNs() + 60'000'000'000;
    while (cs.ready.load() < before + n) {
        // One lost connection ends the wait at once. The count is not reset, so a loss in an
        // earlier phase shows up here too.
        if (nowNs() > deadline || cs.lost.load() > 0) {
            why = std::to_string(cs.ready.load() - before) + " of " + std::to_string(n) + " clients ready";
            return false;
        }
        usleep(2000);
    }
    return true;
}

// Closes one face on purpose while the client threads keep running, and takes its clients out of
// the ready and warmed counts so that warm still compares like with like.
void closeClients(Clients& cs, Face face)
{
    // With all the locks held no thread is inside a batch, so no descriptor is closed while it is
    // being read. The client threads take just their own lock, so holding several here cannot
    // deadlock.
    for (auto& t : cs.threads) t->mu.lock();
    for (auto& c : cs.conns) {
        if (c->face != face || c->fd < 0) continue;
        ::close(std::exchange(c->fd, -1));
        if (c->ready) cs.ready.fetch_sub(1);
        if (c->gotEvent) cs.warmed.fetch_sub(1);
    }
    // The records stay: a thread may hold an event of one from before its lock.
    for (auto& t : cs.threads) t->mu.unlock();
}

// Every client's subscription stands: each has had an event.
bool warm(Clients& cs, Publisher& pub, std::string& why)
{
    const int64_t deadline = nowNs() + 60'000'000'000;
    uint64_t seq = 1;
    // Publishes an event every 20 ms until each ready client has had one. gotEvent is not cleared
    // between phases, so a call without new clients skips the loop and just waits out the pause
    // below.
    while (cs.warmed.load() < cs.ready.load()) {
        if (nowNs() > deadline || !pub.write(eventLine(seq++))) {
            why = "only " + std::to_string(cs.warmed.load()) + " clients had an event";
            return false;
        }
        usleep(20000);
    }
    usleep(200000); // the last warm-up events arrive
    return true;
}

// The figures since the last call, by face.
std::array<Stats, 2> collect(Clients& cs)
{
    std::array<Stats, 2> all;
    for (auto& t : cs.threads) {
        // Merging and clearing under the same lock means an event lands either in this report or
        // in the next, not in both and not in neither.
        std::lock_guard lock(t->mu);
        for (int f = 0; f < 2; ++f) {
            all[f].merge(t->stats[f]);
            t->stats[f] = Stats{};
        }
    }
    return all;
}

// The measurements of one phase. ok turns false when a write by the publisher fails.
struct Phase {
    std::array<Stats, 2> stats;
    double seconds = 0;
    int64_t serverCpuNs = 0;
    uint64_t published = 0;
    bool ok = true;
};

Phase runPaced(Clients& cs, Publisher& pub, pid_t server, double rate, double seconds)
{
    // Throws away what warming up or the previous phase left behind.
    collect(cs);
    Phase phase;
    const int64_t cpu0 = cpuNs(server);
    const int64_t t0 = nowNs();
    const auto ms = static_cast<int>(seconds * 1000);
    phase.published = runPublisher(rate, ms, payloadSize, [&](std::string_view payload) {
        if (!pub.write(std::string(topic9p) + " " + std::string(payload) + "\n")) phase.ok = false;
    });
    // Taken before the pause, so that the idle wait does not lower the lines per second.
    phase.seconds = static_cast<double>(nowNs() - t0) / 1e9;
    usleep(300000); // the last events arrive
    phase.serverCpuNs = cpuNs(server) - cpu0;
    phase.stats = collect(cs);
    return phase;
}

// Writes batches of 64 lines back to back for the given time; the next write waits for the
// daemon's answer to the last. Then it lets the clients drain and measures up to their last event.
Phase runFlatOut(Clients& cs, Publisher& pub, pid_t server, double seconds)
{
    collect(cs);
    Phase phase;
    const int64_t cpu0 = cpuNs(server);
    const int64_t t0 = nowNs();
    const int64_t end = t0 + static_cast<int64_t>(seconds * 1e9);
    uint64_t seq = 0;
    std::string batch;
    while (nowNs() < end) {
        batch.clear();
        for (size_t i = 0; i < linesPerWrite; ++i) batch += eventLine(++seq);
        if (!pub.write(batch)) {
            phase.ok = false;
            break;
        }
    }
    phase.published = seq;
    // The clients take what is queued, up to a second more.
    uint64_t last = 0;
    for (int i = 0; i < 20; ++i) {
        usleep(50000);
        uint64_t now = 0;
        for (auto& t : cs.threads) {
            std::lock_guard lock(t->mu);
            now += t->stats[0].received + t->stats[1].received;
        }
        // Two equal totals 50 ms apart mean that the clients have stopped receiving.
        if (now == last) break;
        last = now;
    }
    phase.serverCpuNs = cpuNs(server) - cpu0;
    phase.stats = collect(cs);
    // Runs to the last event received by either face, so draining counts as time but the final
    // quiet wait does not.
    phase.seconds = static_cast<double>(std::max(phase.stats[0].lastNs, phase.stats[1].lastNs) - t0) / 1e9;
    return phase;
}

// Sorts the caller's vector in place and takes the element at p times its size, rounded down: of
// 10 values, 0.5 takes index 5 and 0.99 index 9. The cap keeps p = 1 inside the vector; an empty
// one gives 0.
int64_t percentile(std::vector<int64_t>& v, double p)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// One line of the table. Latencies are in nanoseconds and printed in microseconds; a negative
// figure means not measured.
struct Row {
    size_t n;
    const char* face;
    const char* with;
    double rate;
    int64_t p50 = 0, p99 = 0;
    double pacedLinesPerSecond = 0;
    double flatLinesPerSecond = -1; // none
    double flatCpuNsPerLine = -1;
    double kibPerClient = -1;
};

void printRow(const Row& r)
{
    // Shows a figure that was not measured as a dash.
    auto opt = [](double v, const char* format) {
        char buf[32];
        if (v < 0) return std::string("-");
        std::snprintf(buf, sizeof buf, format, v);
        return std::string(buf);
    };
    std::printf("| %5zu | %-4s | %-6s | %6.0f | %8.1f | %8.1f | %10.0f | %12s | %10s | %8s |\n", r.n, r.face, r.with, r.rate,
                static_cast<double>(r.p50) / 1000, static_cast<double>(r.p99) / 1000, r.pacedLinesPerSecond,
                opt(r.flatLinesPerSecond, "%.0f").c_str(), opt(r.flatCpuNsPerLine, "%.0f").c_str(),
                opt(r.kibPerClient, "%.1f").c_str());
    // Rows appear as each N finishes, even when the output goes to a pipe or a file.
    std::fflush(stdout);
}

// The phase is not const because percentile sorts its latencies.
void fillPaced(Row& r, Phase& p, Face face)
{
    Stats& s = p.stats[static_cast<int>(face)];
    r.p50 = percentile(s.latencies, 0.5);
    r.p99 = percentile(s.latencies, 0.99);
    r.pacedLinesPerSecond = static_cast<double>(s.received) / p.seconds;
}

void fillFlat(Row& r, const Phase& p)
{
    // Adds up both faces, which is right for the flat-out phases because each runs with a single
    // face connected.
    const uint64_t lines = p.stats[0].received + p.stats[1].received;
    r.flatLinesPerSecond = static_cast<double>(lines) / p.seconds;
    r.flatCpuNsPerLine = lines ? static_cast<double>(p.serverCpuNs) / static_cast<double>(lines) : 0;
}

// Filled by the runs with N = 100 and N = 1000; without them the fields stay empty and main prints
// no such line.
struct Summary {
    std::optional<double> p50Ratio100Beside, p50Ratio100Alone;
    std::optional<double> kib1000;
};

// Runs all phases for one N. The order matters: the SSE clients are measured before the 9P readers
// join, and are closed before those are measured alone.
bool runCount(const Options& o, size_t n, Summary& summary)
{
    std::string why;
    std::optional<Daemon> d = startDaemon(o, why);
    // Prints the current text of why and returns false, so it can be passed straight to done,
    // which cleans up and hands the result on.
    auto failed = [&](const std::string& what) {
        std::printf("| %5zu | failed: %s: %s |\n", n, what.c_str(), why.c_str());
        return false;
    };
    if (!d) return failed("daemon");
    std::optional<Publisher> pub = openPublisher(d->sock);
    if (!pub) {
        stop(d->child);
        return failed("publisher");
    }
    Clients cs;
    for (unsigned i = 0; i < o.threads; ++i) cs.threads.push_back(std::make_unique<Thread>());
    // The lambdas refer to elements of cs.threads, so that vector must not grow once the first
    // thread runs; it is filled in full beforehand.
    for (auto& t : cs.threads) cs.running.emplace_back([&cs, &t] { runThread(cs, *t); });
    // Every return from here on must go through this: a std::thread destroyed without a join ends
    // the program. Joining comes before closing, so no thread still uses a descriptor.
    const auto done = [&](bool ok) {
        cs.quit.store(true);
        for (auto& t : cs.running) t.join();
        for (auto& c : cs.conns)
            if (c->fd >= 0) ::close(c->fd);
        stop(d->child);
        std::filesystem::remove(d->sock);
        return ok;
    };
    const double rateAlone = std::clamp(pacedLines / static_cast<double>(n), minPacedRate, maxPacedRate);
    // With both faces an event reaches 2n clients, so half the rate gives the same total: for n =
    // 100, 200 events a second alone and 100 together, 20,000 lines either way. For n = 1 both are
    // capped at 1000; for n = 10,000 both are raised to 5.
    const double rateBoth = std::clamp(pacedLines / static_cast<double>(2 * n), minPacedRate, maxPacedRate);

    // 1. SSE alone.
    size_t rss0 = tidelark::host::residentKiB(d->child.pid);
    if (!connectClients(cs, *d, Face::sse, n, why) || !warm(cs, *pub, why)) return done(failed("SSE clients"));
    Row sse{n, "sse", "alone", rateAlone};
    // Taken after warming up, so it includes what the daemon allocates to deliver a client's first
    // events, not just the connection.
    sse.kibPerClient = static_cast<double>(tidelark::host::residentKiB(d->child.pid) - rss0) / static_cast<double>(n);
    Phase paced = runPaced(cs, *pub, d->child.pid, rateAlone, o.seconds);
    fillPaced(sse, paced, Face::sse);
    Phase flat = runFlatOut(cs, *pub, d->child.pid, o.seconds);
    fillFlat(sse, flat);
    // All clients are warm by now, so this amounts to a short pause for stragglers before memory
    // is read again.
    if (!warm(cs, *pub, why)) return done(failed("after flat out"));

    // 2. 9P readers beside them.
    rss0 = tidelark::host::residentKiB(d->child.pid);
    if (!connectClients(cs, *d, Face::ninep, n, why) || !warm(cs, *pub, why)) return done(failed("9P readers"));
    const double kib9p = static_cast<double>(tidelark::host::residentKiB(d->child.pid) - rss0) / static_cast<double>(n);
    Phase both = runPaced(cs, *pub, d->child.pid, rateBoth, o.seconds);
    Row sseBeside{n, "sse", "beside", rateBoth};
    Row ninepBeside{n, "9p", "beside", rateBoth};
    fillPaced(sseBeside, both, Face::sse);
    fillPaced(ninepBeside, both, Face::ninep);

    // 3. 9P alone.
    closeClients(cs, Face::sse);
    if (!warm(cs, *pub, why)) return done(failed("9P readers alone"));
    Row ninep{n, "9p", "alone", rateAlone};
    // Measured when the readers joined the SSE clients; the row for 9P alone shows that figure.
    ninep.kibPerClient = kib9p;
    paced = runPaced(cs, *pub, d->child.pid, rateAlone, o.seconds);
    fillPaced(ninep, paced, Face::ninep);
    flat = runFlatOut(cs, *pub, d->child.pid, o.seconds);
    fillFlat(ninep, flat);

    // Printed together at the end, so an N that fails on the way leaves just its failure line.
    for (const Row* r : {&sse, &ninep, &sseBeside, &ninepBeside}) printRow(*r);
    // A median of 0 means there were no samples, and the ratio would divide by it.
    if (n == 100 && ninepBeside.p50 > 0 && ninep.p50 > 0) {
        summary.p50Ratio100Beside = static_cast<double>(sseBeside.p50) / static_cast<double>(ninepBeside.p50);
        summary.p50Ratio100Alone = static_cast<double>(sse.p50) / static_cast<double>(ninep.p50);
    }
    if (n == 1000) summary.kib1000 = sse.kibPerClient;
    const bool ok = paced.ok && flat.ok && both.ok && cs.lost.load() == 0;
    if (cs.lost.load() > 0) std::printf("| %5zu | %zu connections lost |\n", n, cs.lost.load());
    return done(ok);
}

// Turns a list such as "1,100,1000" into numbers; std::stoul throws on an item that does not begin
// with one.
std::vector<size_t> parseCounts(const std::string& s)
{
    std::vector<size_t> out;
    for (const std::string& item : splitList(s)) out.push_back(std::stoul(item));
    return out;
}

} // namespace
} // namespace bench

int main(int argc, char** argv)
{
    using namespace bench;
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option at the very end gets an empty string as its value.
        const char* v = i + 1 < argc ? argv[i + 1] : "";
        if (a == "--n") {
            o.counts = parseCounts(v);
        } else if (a == "--seconds") {
            o.seconds = std::stod(v);
        } else if (a == "--threads") {
            o.threads = static_cast<unsigned>(std::stoul(v));
        } else if (a == "--tidelarkd") {
            o.tidelarkd = v;
        } else if (a == "--queue-events") {
            o.queueEvents = v;
        } else {
            std::fprintf(stderr,
                         "usage: tidelark-sse [--n 1,100,1000] [--seconds S] [--threads T] [--tidelarkd PATH] "
                         "[--queue-events N]\n");
            return 2;
        }
        // Every option takes a value, so the loop steps over it here.
        ++i;
    }
    ::signal(SIGPIPE, SIG_IGN);
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    // Raises the soft limit to the hard one, as each client needs a descriptor here and another in
    // the daemon. The daemon is started later and inherits the limit.
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);

    std::printf("SSE clients of tidelarkd -http beside 9P readers of \"event\", one daemon (-queue-events %s), one 9P publisher;\n"
                "%zu-byte payloads, filter %s, %u client threads, %.1f s a phase. Paced at %.0f lines/s over all clients\n"
                "(%.0f-%.0f events/s); latency publish to receipt. Flat out: %zu lines a Twrite; lines/s the clients took,\n"
                "the daemon's CPU per line. KiB/client: the daemon's RSS grown per client connected.\n\n",
                o.queueEvents.c_str(), payloadSize, std::string(topic9p).c_str(), o.threads, o.seconds, pacedLines, minPacedRate,
                maxPacedRate, linesPerWrite);
    std::printf("| N | face | with | ev/s | p50 µs | p99 µs | lines/s | flat lines/s | ns CPU/line | KiB/client |\n");
    std::printf("|--:|------|------|-----:|-------:|-------:|--------:|-------------:|------------:|-----------:|\n");
    Summary summary;
    bool ok = true;
    // runCount stands on the left of the && so that a failed N does not keep the following ones
    // from running.
    for (size_t n : o.counts) ok = runCount(o, n, summary) && ok;
    std::printf("\n");
    // Both ratios are set together, so testing one is enough.
    if (summary.p50Ratio100Beside)
        std::printf("N = 100: SSE p50 / 9P p50 = %.2f beside on the same bus, %.2f each alone (target: at most 2)\n",
                    *summary.p50Ratio100Beside, *summary.p50Ratio100Alone);
    if (summary.kib1000) std::printf("N = 1000: %.1f KiB of the daemon per SSE client (target: at most 16)\n", *summary.kib1000);
    // The exit status tells whether the runs worked; missing a printed target does not change it.
    return ok ? 0 : 1;
}
