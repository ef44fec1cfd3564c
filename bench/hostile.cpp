// Hostile clients at 2,000 connections against a server of its own, one mix at
// a time, each in a fresh server process: its peak and after resident memory,
// how late its publisher's ticks go out, and the latency of one good reader,
// beside a run without them. Built against this tree (tidelark-hostile) and,
// given an earlier tree, against that one's library (tidelark-hostile-before),
// so both run the same clients; only the default options are used.
//
//   tidelark-hostile [-n CONNECTIONS] [-seconds S] [-mix NAME,...] [-trace]
//
// -trace prints each of the good reader's replies that came more than 200 ms
// after its probe was due: how long the reader took to ask again, and how long
// the server held its Tread, which tells a slow client from a slow server.
// -n sets the mass leave's connections too (9,999 and the good reader by default).
//
// Every mix is bounded in time, and an attack stops once the server's resident
// memory passes 2.5 GiB (the server is killed past 2.9 GiB): the machine is shared.

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ninep/io.h"
#include "ninep/message.h"
#include "support/host.h"
#include "sys/fd.h"
#include "sys/unixsocket.h"
#include "tidelark/server.h"

namespace {

using tidelark::Fd;
namespace ninep = tidelark::ninep;

constexpr int64_t tickNs = 50'000'000; // the publisher's period
constexpr std::string_view probeTopic = "probe";
constexpr size_t softCapKiB = size_t{2560} << 10; // the attack stops here
constexpr size_t hardCapKiB = size_t{2970} << 10; // the server is killed here
// The mass leave holds 10,000 connections at every bound: about 2.2 GiB.
constexpr size_t leaveSoftCapKiB = size_t{3500} << 10;
constexpr size_t leaveHardCapKiB = size_t{3900} << 10;
constexpr size_t leaveConnections = 9999; // and the good reader, unless -n says otherwise
bool leaveAsked = false;
constexpr int clientThreads = 8;
// Whether the server asks for the programs' process settings; -untuned clears it before any server starts.
bool tuneProcess = true;
bool traceReader = false; // -trace
#ifdef TIDELARK_HOSTILE_BEFORE
// The earlier tree has no bounds: the same numbers as this tree's defaults.
constexpr size_t filterBound = 4096, fidsEach = 32, subscriptionsEach = 16, segmentsEach = 16;
#else
constexpr size_t filterBound = tidelark::defaultMaxFilterLength, fidsEach = tidelark::defaultMaxFids,
                 subscriptionsEach = tidelark::defaultMaxSubscriptions, segmentsEach = tidelark::defaultMaxFilterSegments;
#endif

// A topic of one segment as long as the longest filter, published each tick so
// that filters of that length match something.
const std::string longTopic = std::string(filterBound, 'l');

int64_t nowNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// The server: a child that publishes a probe (its scheduled time as payload)
// and the long topic every tick, and on "report" writes how late each publish
// returned since the last report: p50 p99 max in microseconds.
struct ServerChild {
    pid_t pid = -1;
    Fd commands; // we write
    Fd replies;  // we read
    std::string path;
};

std::string percentiles(std::vector<int64_t> v, int64_t unit)
{
    if (v.empty()) return "- - -";
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))]; };
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.1f %.1f %.1f", static_cast<double>(at(0.5)) / static_cast<double>(unit),
                  static_cast<double>(at(0.99)) / static_cast<double>(unit),
                  static_cast<double>(v.back()) / static_cast<double>(unit));
    return buf;
}

// What the next server started serves beyond the event file: the publish
// file, retained values, and how many workers (0: one per core). Set before
// startServer, which the child inherits.
struct Serving {
    bool publishFile = false;
    bool retain = false; // every topic, by the defaults' bounds
    bool fullProtocol = false; // as tidelarkd speaks
    unsigned workers = 0;
};
Serving serving;

[[noreturn]] void serve(const std::string& path, int commandFd, int replyFd, rlim_t descriptors)
{
    ::signal(SIGPIPE, SIG_IGN);
    if (descriptors > 0) {
        const rlimit few{descriptors, descriptors};
        ::setrlimit(RLIMIT_NOFILE, &few);
    } else {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    // Tuned as the programs tune their process, whose figures these are
    // (-untuned: as an embedding program that does not ask).
    std::vector<std::string> retained;
    if (serving.retain) retained.push_back(">");
#if defined(TIDELARK_HOSTILE_BEFORE) && !defined(TIDELARK_HOSTILE_BEFORE_TUNES)
    tidelark::StartResult started = tidelark::start(
        {.socketPath = path, .workers = serving.workers, .fullProtocol = serving.fullProtocol, .publishFile = serving.publishFile,
         .retain = retained}); // tuned its process itself
#else
    tidelark::StartResult started = tidelark::start({.socketPath = path,
                                                     .workers = serving.workers,
                                                     .tuneProcess = tuneProcess,
                                                     .fullProtocol = serving.fullProtocol,
                                                     .publishFile = serving.publishFile,
                                                     .retain = retained});
#endif
    if (!started) {
        std::fprintf(stderr, "server: %s\n", started.error.c_str());
        ::_exit(1);
    }
    tidelark::Server& server = *started.server;
    std::vector<int64_t> delays;
    int64_t next = nowNs() + tickNs;
    std::string pending;
    for (;;) {
        const int64_t wait = std::max<int64_t>(0, next - nowNs());
        pollfd p{commandFd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait / 1'000'000)) > 0) {
            char buf[256];
            const ssize_t n = ::read(commandFd, buf, sizeof buf);
            if (n <= 0) ::_exit(0);
            pending.append(buf, static_cast<size_t>(n));
            for (size_t at; (at = pending.find('\n')) != std::string::npos; pending.erase(0, at + 1)) {
                std::string line;
                if (pending.compare(0, at, "stats") == 0) {
                    const tidelark::ServerStats st = server.stats();
                    char buf[160];
                    std::snprintf(buf, sizeof buf, "%zu subscriptions, queues %.1f MiB counted, %llu dropped\n", st.subscriptions,
                                  static_cast<double>(st.queuedBytes) / (1 << 20),
                                  static_cast<unsigned long long>(st.eventsDropped));
                    line = buf;
                } else {
                    line = percentiles(delays, 1000) + "\n";
                    delays.clear();
                }
                tidelark::writeFully(replyFd, line);
            }
            continue;
        }
        if (nowNs() < next) continue;
        server.publish(probeTopic, std::to_string(next));
        server.publish(longTopic, "");
        delays.push_back(nowNs() - next);
        next += tickNs;
    }
}

ServerChild startServer(const std::string& path, rlim_t descriptors = 0)
{
    int toChild[2], fromChild[2];
    if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) std::exit(1);
    ServerChild s;
    s.path = path;
    s.pid = ::fork();
    if (s.pid == 0) {
        ::close(toChild[1]);
        ::close(fromChild[0]);
        serve(path, toChild[0], fromChild[1], descriptors);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    s.commands = Fd(toChild[1]);
    s.replies = Fd(fromChild[0]);
    for (int i = 0; i < 500 && ::access(path.c_str(), F_OK) != 0; ++i) ::usleep(10'000);
    ::usleep(50'000);
    return s;
}

std::string report(ServerChild& s, const char* command = "report\n")
{
    tidelark::writeFully(s.commands.get(), command);
    std::string line;
    char c;
    while (::read(s.replies.get(), &c, 1) == 1 && c != '\n') line += c;
    return line;
}

void stopServer(ServerChild& s)
{
    ::kill(s.pid, SIGKILL);
    ::waitpid(s.pid, nullptr, 0);
    ::unlink(s.path.c_str());
}

// One blocking 9P connection.
struct Client {
    Fd fd;
    ninep::Reader reader;
    bool broken = false;
    uint32_t nextFid = 100;

    explicit Client(const std::string& path)
    {
        tidelark::SocketResult r = tidelark::connectUnix(path);
        fd = std::move(r.fd);
        reader.fd = fd.get();
        broken = !fd;
    }
    bool send(const ninep::Message& m)
    {
        if (!broken && !ninep::writeMessage(fd.get(), m)) broken = true;
        return !broken;
    }
    bool sendRaw(const std::string& bytes)
    {
        if (!broken && !tidelark::writeFully(fd.get(), bytes)) broken = true;
        return !broken;
    }
    std::optional<ninep::Message> receive()
    {
        if (broken) return std::nullopt;
        ninep::ReadResult r = ninep::readMessage(reader);
        if (!r.ok()) {
            broken = true;
            return std::nullopt;
        }
        return r.message;
    }
    std::optional<ninep::Message> rpc(const ninep::Message& m)
    {
        if (!send(m)) return std::nullopt;
        return receive();
    }
};

ninep::Message msg(uint8_t type, uint32_t fid = 0)
{
    ninep::Message m;
    m.type = type;
    m.tag = 1;
    m.fid = fid;
    return m;
}

ninep::Message version()
{
    ninep::Message m = msg(ninep::Tversion);
    m.tag = ninep::noTag;
    m.msize = 8192;
    m.version = "9P2000";
    return m;
}

ninep::Message walk(uint32_t newfid)
{
    ninep::Message m = msg(ninep::Twalk, 0);
    m.newfid = newfid;
    m.wname = {"event"};
    return m;
}

ninep::Message write(uint32_t fid, std::string data)
{
    ninep::Message m = msg(ninep::Twrite, fid);
    m.count = static_cast<uint32_t>(data.size());
    m.data = std::move(data);
    return m;
}

ninep::Message read(uint32_t fid)
{
    ninep::Message m = msg(ninep::Tread, fid);
    m.count = 8192;
    return m;
}

bool attach(Client& c)
{
    return c.rpc(version()) && c.rpc(msg(ninep::Tattach, 0));
}

// The good reader: reads the probes and notes each one's latency from its scheduled time.
struct GoodReader {
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::vector<int64_t> latencies;
    uint64_t lost = 0;
    std::thread thread;

    explicit GoodReader(const std::string& path)
    {
        thread = std::thread([this, path] {
            Client c(path);
            if (!attach(c) || !c.rpc(walk(1)) || !c.rpc(write(1, std::string(probeTopic)))) return;
            std::string text;
            uint64_t last = 0;
            int64_t lastGot = nowNs();
            while (!stop) {
                const int64_t asked = nowNs();
                auto reply = c.rpc(read(1));
                if (!reply) return;
                const int64_t got = nowNs();
                if (traceReader && reply->data.size() > probeTopic.size() + 1) {
                    const int64_t due = std::stoll(reply->data.substr(probeTopic.size() + 1));
                    if (got - due > 200'000'000)
                        std::fprintf(stderr, "trace: asked %.1f ms after the last reply, held %.1f ms, probe %.1f ms late when asked\n",
                                     static_cast<double>(asked - lastGot) / 1e6, static_cast<double>(got - asked) / 1e6,
                                     static_cast<double>(asked - due) / 1e6);
                }
                lastGot = got;
                text += reply->data;
                for (size_t at; (at = text.find('\n')) != std::string::npos; text.erase(0, at + 1)) {
                    const int64_t sent = std::stoll(text.substr(probeTopic.size() + 1, at));
                    std::lock_guard lock(mu);
                    latencies.push_back(nowNs() - sent);
                    if (last && static_cast<uint64_t>(sent) != last + tickNs) ++lost;
                    last = static_cast<uint64_t>(sent);
                }
            }
        });
    }
    std::string take()
    {
        std::lock_guard lock(mu);
        std::string line = percentiles(latencies, 1'000'000) + " " + std::to_string(lost);
        latencies.clear();
        lost = 0;
        return line;
    }
    ~GoodReader()
    {
        stop = true;
        thread.join(); // its read is answered by the next probe
    }
};

// What one mix does to its share of the connections until the time is up or
// the server grows past the soft cap.
struct Attack {
    const std::string& path;
    int64_t deadline;
    const std::atomic<bool>& capped;
    bool over() const { return capped || nowNs() > deadline; }
};

using Connections = std::vector<std::unique_ptr<Client>>;

Connections connect(const std::string& path, size_t n, bool attached)
{
    Connections out;
    for (size_t i = 0; i < n; ++i) {
        auto c = std::make_unique<Client>(path);
        if (attached) attach(*c);
        out.push_back(std::move(c));
    }
    return out;
}

// Walks new fids as fast as the server answers, 64 in flight per connection.
void walkFids(const Attack& a, Connections& conns)
{
    while (!a.over()) {
        for (auto& c : conns) {
            for (int i = 0; i < 64; ++i) c->send(walk(c->nextFid++));
        }
        for (auto& c : conns) {
            for (int i = 0; i < 64; ++i) c->receive();
        }
    }
}

// A filter of one 1 MiB segment on one subscribing fid; refused, the longest a
// filter may be, matching the long topic.
void longFilters(const Attack& a, Connections& conns)
{
    const std::string huge(ninep::maxMessageSize - 64, 'h');
    for (auto& c : conns) {
        if (a.over()) return;
        const uint32_t fid = c->nextFid++;
        c->rpc(walk(fid));
        auto reply = c->rpc(write(fid, huge));
        if (reply && reply->type == ninep::Rerror) c->rpc(write(fid, longTopic));
        c->send(read(fid)); // waits, holding its subscription
    }
    while (!a.over()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// As many subscriptions as each connection is allowed: a first read on fid
// after fid, each answered by the next tick; then all leave at once.
void manySubscriptions(const Attack& a, Connections& conns)
{
    while (!a.over()) {
        std::vector<uint32_t> fids;
        for (auto& c : conns) {
            const uint32_t fid = c->nextFid++;
            fids.push_back(fid);
            c->send(walk(fid));
            c->send(write(fid, std::string(probeTopic)));
            c->send(read(fid));
        }
        bool anyTaken = false;
        for (auto& c : conns) {
            c->receive();
            c->receive();
            auto r = c->receive();
            if (r && r->type == ninep::Rread) anyTaken = true;
        }
        if (!anyTaken) break; // every connection at its bound
    }
    while (!a.over()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// All but a few bytes of a 1 MiB message, held; then one byte more every second,
// never the last.
void incompleteMessages(const Attack& a, Connections& conns)
{
    std::string most(4, '\0');
    const uint32_t size = ninep::maxMessageSize;
    std::memcpy(most.data(), &size, 4);
    most += std::string(size - 1024, 'x');
    for (auto& c : conns) {
        if (a.over()) return;
        c->sendRaw(most);
    }
    while (!a.over()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Every bound at once: the most fids, each with the longest filter, the most
// of them subscribed and never read again, and most of a 1 MiB message.
void everyBound(const Attack& a, Connections& conns)
{
    const size_t fids = fidsEach, subs = subscriptionsEach;
    for (size_t i = 0; i < fids && !a.over(); ++i) {
        for (auto& c : conns) {
            c->send(walk(static_cast<uint32_t>(100 + i)));
            c->send(write(static_cast<uint32_t>(100 + i), longTopic));
            if (i < subs) c->send(read(static_cast<uint32_t>(100 + i)));
        }
        for (auto& c : conns) {
            c->receive();
            c->receive();
            if (i < subs) c->receive();
        }
    }
    incompleteMessages(a, conns);
}

std::atomic<uint32_t> filterNumber{100000};

// Every bound but the budget, as every-bound has them, and one filter of the
// longest length whose segments are all empty but the first (`dNNNNNN` and
// dots) on the last subscription; refused, the deepest filter allowed of that
// length. That read waits for good, so it comes last.
void deepFilters(const Attack& a, Connections& conns)
{
    const uint32_t deepFid = static_cast<uint32_t>(100 + subscriptionsEach - 1);
    for (size_t i = 0; i < fidsEach && !a.over(); ++i) {
        const auto fid = static_cast<uint32_t>(100 + i);
        std::vector<std::string> deepest;
        for (auto& c : conns) {
            c->send(walk(fid));
            if (fid != deepFid) {
                c->send(write(fid, longTopic));
                if (i < subscriptionsEach) c->send(read(fid));
                continue;
            }
            const std::string name = "d" + std::to_string(filterNumber++);
            c->send(write(fid, name + std::string(filterBound - name.size(), '.')));
            deepest.push_back(name + std::string(segmentsEach - 1, '.') +
                              std::string(filterBound - name.size() - segmentsEach + 1, 'y'));
        }
        size_t k = 0;
        for (auto& c : conns) {
            c->receive();
            auto reply = c->receive();
            if (fid == deepFid && reply && reply->type == ninep::Rerror) c->rpc(write(fid, deepest[k]));
            if (fid != deepFid && i < subscriptionsEach) c->receive();
            ++k;
        }
    }
    for (auto& c : conns) c->send(read(deepFid)); // waits, holding its subscription
    while (!a.over()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Every bound but the budget, set up as fast as the server answers (each
// subscription's first read is answered by the next tick); then all leave at once.
void massLeave(const Attack& a, Connections& conns)
{
    for (size_t i = 0; i < fidsEach && !a.over(); ++i) {
        for (auto& c : conns) {
            c->send(walk(static_cast<uint32_t>(100 + i)));
            c->send(write(static_cast<uint32_t>(100 + i), longTopic));
            if (i < subscriptionsEach) c->send(read(static_cast<uint32_t>(100 + i)));
        }
        for (auto& c : conns) {
            c->receive();
            c->receive();
            if (i < subscriptionsEach) c->receive();
        }
    }
}

using MixFn = void (*)(const Attack&, Connections&);

struct Mix {
    const char* name;
    MixFn fn;
    bool attached;
    size_t connections = 0; // 0: as many as asked for
    bool waits = true;      // holds on until the time is up, else leaves once set up
};

const Mix mixes[] = {
    {"quiet", nullptr, true},
    {"fids", walkFids, true},
    {"filters", longFilters, true},
    {"subscriptions", manySubscriptions, true},
    {"incomplete", incompleteMessages, false},
    {"every-bound", everyBound, true},
    {"deep-filters", deepFilters, true},
    {"mass-leave", massLeave, true, leaveConnections, false},
};

std::string mib(size_t kib)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", static_cast<double>(kib) / 1024.0);
    return buf;
}

// Samples the server's resident set every 10 ms until stopped: its peak, and
// whether it passed softCap (which ends the attack); past hardCap the server
// is killed.
struct MemoryWatch {
    std::atomic<bool> capped{false};
    std::atomic<bool> done{false};
    std::atomic<size_t> peak{0};
    std::thread thread;

    MemoryWatch(pid_t pid, size_t softCap, size_t hardCap)
        : thread([this, pid, softCap, hardCap] {
              while (!done) {
                  const size_t rss = tidelark::host::residentKiB(pid);
                  peak = std::max(peak.load(), rss);
                  if (rss > softCap) capped = true;
                  if (rss > hardCap) ::kill(pid, SIGKILL);
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
              }
          })
    {
    }
    MemoryWatch(const MemoryWatch&) = delete;
    MemoryWatch& operator=(const MemoryWatch&) = delete;
    ~MemoryWatch() { stop(); }
    void stop()
    {
        done = true;
        if (thread.joinable()) thread.join();
    }
    // The server's resident set once it had a second to settle; the watch stops.
    size_t settledKiB(pid_t pid)
    {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const size_t after = tidelark::host::residentKiB(pid);
        stop();
        return after;
    }
};

std::string socketPath()
{
    return "/tmp/tidelark-hostile-" + std::to_string(::getpid()) + ".sock";
}

// One mix in a fresh server: a good reader throughout; the attack; its
// clients leaving at once; the server alone again.
void runMix(const Mix& mix, size_t n, double seconds, const char* build)
{
    ServerChild server = startServer(socketPath());
    GoodReader good(server.path);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const size_t before = tidelark::host::residentKiB(server.pid);
    if (mix.connections && !leaveAsked) n = mix.connections;
    const size_t softCap = mix.connections ? leaveSoftCapKiB : softCapKiB;
    const size_t hardCap = mix.connections ? leaveHardCapKiB : hardCapKiB;
    if (!mix.waits) seconds = std::max(seconds, 60.0); // the time to set up, at most
    report(server);
    good.take();

    MemoryWatch memory(server.pid, softCap, hardCap);
    const Attack attack{server.path, nowNs() + static_cast<int64_t>(seconds * 1e9), memory.capped};
    std::vector<Connections> shares(clientThreads);
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < clientThreads; ++t) {
            threads.emplace_back([&, t] {
                shares[t] = connect(server.path, n / clientThreads, mix.attached);
                if (mix.fn) mix.fn(attack, shares[t]);
                while (mix.waits && !attack.over()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            });
        }
        for (auto& t : threads) t.join();
    }
    const std::string attackTicks = report(server);
    const std::string attackReader = good.take();
    // Every hostile connection ends at once.
    for (auto& s : shares) s.clear();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::string leaveTicks = report(server);
    const std::string leaveReader = good.take();
    const size_t after = memory.settledKiB(server.pid);
    const bool alive = ::kill(server.pid, 0) == 0;
    std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", mix.name, build, mib(before).c_str(),
                mib(memory.peak).c_str(), alive ? mib(after).c_str() : "killed", memory.capped ? "stopped at the cap" : "",
                attackTicks.c_str(), attackReader.c_str(), leaveTicks.c_str(), leaveReader.c_str());
    std::fflush(stdout);
    stopServer(server);
}

// Slow honest writers beside an attacker who keeps the budget of incomplete
// bytes full with most of 1 MiB on each of its connections, opening another
// for each one closed: how many honest messages (8 KiB and 64 KiB, each sent
// in 49 pieces over 4.9 s) are answered, how many attacker connections were
// closed, and the latency of a whole Tstat meanwhile.
void runSlowHonest(double seconds, const char* build)
{
    ServerChild server = startServer(socketPath());
    GoodReader good(server.path);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    report(server);
    good.take();
    const int64_t deadline = nowNs() + static_cast<int64_t>(std::max(seconds, 8.0) * 1e9);
    std::string most(4, '\0');
    const uint32_t size = ninep::maxMessageSize;
    std::memcpy(most.data(), &size, 4);
    most += std::string(size - 1024, 'x');
    std::atomic<size_t> attackerClosed{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> attackers;
    for (int t = 0; t < 4; ++t) {
        attackers.emplace_back([&] {
            Connections held;
            while (!stop && nowNs() < deadline) {
                if (held.size() < 100) {
                    held.push_back(std::make_unique<Client>(server.path));
                    held.back()->sendRaw(most);
                }
                for (auto it = held.begin(); it != held.end();) {
                    pollfd p{(*it)->fd.get(), POLLIN, 0};
                    if ((*it)->broken || (::poll(&p, 1, 0) > 0)) {
                        ++attackerClosed;
                        it = held.erase(it);
                    } else {
                        ++it;
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(1)); // the budget fills
    std::vector<int64_t> stats;
    std::thread statter([&] {
        Client c(server.path);
        attach(c);
        while (!stop && nowNs() < deadline) {
            const int64_t t = nowNs();
            if (!c.rpc(msg(ninep::Tstat, 0))) break;
            stats.push_back(nowNs() - t);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    constexpr int writers = 30;
    std::atomic<int> served{0};
    std::vector<std::thread> honest;
    for (int i = 0; i < writers; ++i) {
        honest.emplace_back([&, i] {
            const size_t bytes = i % 2 ? 64 * 1024 : 8 * 1024;
            ninep::Message m = write(7, std::string(bytes - 23, 'h')); // a fid never walked: "bad fid"
            const std::string wire = ninep::encodeMessage(m);
            Client c(server.path);
            constexpr size_t pieces = 49;
            const size_t piece = wire.size() / pieces + 1;
            for (size_t at = 0; at < wire.size(); at += piece) {
                if (at) std::this_thread::sleep_for(std::chrono::milliseconds(100));
                if (!c.sendRaw(wire.substr(at, piece))) return;
            }
            if (auto reply = c.receive(); reply && reply->type == ninep::Rerror) ++served;
        });
    }
    for (auto& t : honest) t.join();
    stop = true;
    for (auto& t : attackers) t.join();
    statter.join();
    const std::string ticks = report(server);
    const std::string reader = good.take();
    std::printf("| slow-honest | %s | %d of %d | %zu | %s | %s | %s |\n", build, served.load(), writers,
                attackerClosed.load(), percentiles(stats, 1'000'000).c_str(), ticks.c_str(), reader.c_str());
    std::fflush(stdout);
    stopServer(server);
}

// The publish path's mixes: each against a fresh server with the publish
// file (and retained values where they matter) on publishWorkers workers,
// the good reader's worker shared with the writers, and a quiet run of the
// same server first.
constexpr unsigned publishWorkers = 4;
constexpr uint32_t publishFid = 2;

ninep::Message versionOf(uint32_t msize)
{
    ninep::Message m = version();
    m.msize = msize;
    return m;
}

// The most a Twrite of a 1 MiB msize carries.
constexpr size_t mostWriteData = ninep::maxMessageSize - 23;

// Connections to one server, counted from the good reader's (the first): the
// accept loop hands them to the workers in turn.
struct Placed {
    ServerChild& server;
    const std::string& path;
    size_t made = 1; // the good reader's
    Connections fillers;
    // A connection that lands on the good reader's worker.
    std::unique_ptr<Client> besideTheReader()
    {
        while (made % publishWorkers != 0) {
            fillers.push_back(std::make_unique<Client>(path));
            ++made;
        }
        ++made;
        return std::make_unique<Client>(path);
    }
    std::unique_ptr<Client> anywhere()
    {
        ++made;
        return std::make_unique<Client>(path);
    }
};

// A client of the publish file with the largest msize.
bool openPublish(Client& c)
{
    if (!c.rpc(versionOf(ninep::maxMessageSize)) || !c.rpc(msg(ninep::Tattach, 0))) return false;
    ninep::Message m = walk(publishFid);
    m.wname = {"publish"};
    auto reply = c.rpc(m);
    return reply && reply->type == ninep::Rwalk;
}

// Readers of "*" that take one event each and then never read: every event
// is offered to each, and dropped.
Connections idleReaders(Placed& placed, size_t readers)
{
    Connections conns;
    for (size_t done = 0; done < readers;) {
        auto c = placed.anywhere();
        attach(*c);
        for (size_t i = 0; i < subscriptionsEach && done < readers; ++i, ++done) {
            const auto fid = static_cast<uint32_t>(100 + i);
            c->rpc(walk(fid));
            c->send(read(fid));
        }
        conns.push_back(std::move(c));
    }
    return conns;
}

struct Timings {
    std::vector<int64_t> ns;
    size_t refused = 0;
};

// Writes `data` into the publish file again and again until the attack is
// over: how long each write took to its Rwrite.
void writeAgain(const Attack& a, Client& c, const std::function<std::string(size_t)>& data, Timings& t)
{
    for (size_t k = 0; !a.over(); ++k) {
        const int64_t start = nowNs();
        ninep::Message m = write(publishFid, data(k));
        auto reply = c.rpc(m);
        if (!reply) return;
        if (reply->type == ninep::Rerror) ++t.refused;
        t.ns.push_back(nowNs() - start);
    }
}

std::string tinyLines(size_t)
{
    std::string data;
    data.reserve(mostWriteData);
    while (data.size() + 2 <= mostWriteData) data += "t\n";
    return data;
}

using PublishMixFn = std::function<std::string(const Attack&, Placed&)>;

void runPublishMix(const char* name, Serving setup, double seconds, const char* build, const PublishMixFn& fn)
{
    serving = setup;
    serving.workers = publishWorkers;
    ServerChild server = startServer(socketPath());
    serving = Serving{};
    GoodReader good(server.path);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    report(server);
    good.take();
    std::this_thread::sleep_for(std::chrono::seconds(2)); // the quiet baseline
    const std::string quietTicks = report(server);
    const std::string quietReader = good.take();
    const size_t before = tidelark::host::residentKiB(server.pid);

    MemoryWatch memory(server.pid, softCapKiB, hardCapKiB);
    const Attack attack{server.path, nowNs() + static_cast<int64_t>(seconds * 1e9), memory.capped};
    std::string extra;
    {
        Placed placed{server, server.path, 1, {}};
        extra = fn(attack, placed);
    }
    const std::string attackTicks = report(server);
    const std::string attackReader = good.take();
    const size_t after = memory.settledKiB(server.pid);
    const bool alive = ::kill(server.pid, 0) == 0;
    std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", name, build, quietTicks.c_str(), quietReader.c_str(),
                attackTicks.c_str(), attackReader.c_str(), mib(before).c_str(), mib(memory.peak).c_str(),
                alive ? mib(after).c_str() : "killed", (memory.capped ? "stopped at the cap; " + extra : extra).c_str());
    std::fflush(stdout);
    stopServer(server);
}

std::string msFigures(std::vector<int64_t> ns)
{
    if (ns.empty()) return "none";
    return percentiles(std::move(ns), 1'000'000) + " ms";
}

// 1 MiB writes of 524,276 one-byte topics by `writers` clients on the good
// reader's worker, with `readers` idle readers of "*".
PublishMixFn tinyLineWrites(size_t writers, size_t readers)
{
    return [=](const Attack& a, Placed& placed) {
        Connections fans = idleReaders(placed, readers);
        std::vector<std::unique_ptr<Client>> clients;
        for (size_t i = 0; i < writers; ++i) {
            clients.push_back(placed.besideTheReader());
            openPublish(*clients.back());
        }
        std::vector<Timings> timings(writers);
        const std::string data = tinyLines(0);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < writers; ++i)
            threads.emplace_back([&, i] { writeAgain(a, *clients[i], [&](size_t) { return data; }, timings[i]); });
        for (auto& t : threads) t.join();
        std::vector<int64_t> all;
        size_t writes = 0;
        for (const Timings& t : timings) {
            all.insert(all.end(), t.ns.begin(), t.ns.end());
            writes += t.ns.size();
        }
        char buf[160];
        std::snprintf(buf, sizeof buf, "%zu writes of 524,276 lines, each to its Rwrite %s", writes, msFigures(all).c_str());
        return std::string(buf);
    };
}

// Retained topics as deep as a write may make them (before: 1 MiB of dots,
// a tree node each; refused, the deepest the bounds allow), then 15 late
// readers of "*": how long until each one's first line, and until its whole replay.
std::string deepTopics(const Attack& a, Placed& placed)
{
    auto writer = placed.besideTheReader();
    openPublish(*writer);
    const std::string dots(mostWriteData - 16, '.');
    size_t deep = 0, allowed = 0;
    for (size_t i = 0; i < 15 && !a.over(); ++i) {
        auto reply = writer->rpc(write(publishFid, "d" + std::to_string(i) + dots));
        if (reply && reply->type == ninep::Rwrite) ++deep;
    }
    // The deepest a topic may be by the bounds, many of them.
    std::string segments;
    for (size_t i = 0; i < 31; ++i) segments += "." + std::string(126, 's');
    std::string batch;
    for (size_t i = 0; i < 1000 && !a.over(); ++i) {
        batch += "e" + std::to_string(i) + segments + " v\n";
        if (batch.size() > mostWriteData - 5000 || i == 999) {
            auto reply = writer->rpc(write(publishFid, batch));
            if (reply && reply->type == ninep::Rwrite) allowed += static_cast<size_t>(std::count(batch.begin(), batch.end(), '\n'));
            batch.clear();
        }
    }
    std::vector<int64_t> firstLine(15, -1), whole(15, -1);
    std::vector<std::thread> late;
    for (size_t r = 0; r < 15; ++r) {
        late.emplace_back([&, r, c = placed.besideTheReader()]() mutable {
            attach(*c);
            c->rpc(walk(1));
            const int64_t start = nowNs();
            size_t lines = 0;
            while (!a.over() && lines < deep + allowed) {
                auto reply = c->rpc(read(1));
                if (!reply || reply->type != ninep::Rread) return;
                if (firstLine[r] < 0) firstLine[r] = nowNs() - start;
                if (!reply->data.empty() && reply->data.back() == '\n') ++lines;
            }
            if (lines >= deep + allowed) whole[r] = nowNs() - start;
        });
    }
    for (auto& t : late) t.join();
    auto done = [](const std::vector<int64_t>& v) {
        std::vector<int64_t> got;
        for (int64_t x : v)
            if (x >= 0) got.push_back(x);
        return got;
    };
    char buf[256];
    std::snprintf(buf, sizeof buf, "%zu topics of 1 MiB of dots kept, %zu of 32 segments; 15 late readers of *: first line %s (%zu of 15), whole replay %s (%zu of 15)",
                  deep, allowed, msFigures(done(firstLine)).c_str(), done(firstLine).size(), msFigures(done(whole)).c_str(),
                  done(whole).size());
    return buf;
}

// 1 MiB writes of forget lines, one client on the good reader's worker, with
// 10,000 topics retained.
std::string forgetSpam(const Attack& a, Placed& placed)
{
    auto writer = placed.besideTheReader();
    openPublish(*writer);
    std::string kept;
    for (int i = 0; i < 10000; ++i) kept += "k" + std::to_string(i) + " v\n";
    writer->rpc(write(publishFid, kept));
    Timings t;
    writeAgain(a, *writer, [](size_t k) {
        std::string data;
        for (size_t i = 0; data.size() + 20 < mostWriteData; ++i) data += " forget k" + std::to_string((k * 7919 + i) % 20000) + "\n";
        return data;
    }, t);
    return std::to_string(t.ns.size()) + " writes of ~80,000 forget lines, each to its Rwrite " + msFigures(t.ns);
}

// 1,000 values of 1 MiB, each its own topic.
std::string retainedBytes(const Attack& a, Placed& placed)
{
    auto writer = placed.besideTheReader();
    openPublish(*writer);
    size_t written = 0;
    for (size_t i = 0; i < 1000 && !a.over(); ++i) {
        const std::string topic = "r" + std::to_string(i);
        auto reply = writer->rpc(write(publishFid, topic + " " + std::string(mostWriteData - topic.size() - 2, 'v') + "\n"));
        if (reply && reply->type == ninep::Rwrite) ++written;
    }
    return std::to_string(written) + " values of 1 MiB written";
}

// 16 events of 1 MiB, one from each of 16 writers beside the good reader, to
// 1,600 subscriptions of "*" that never take them: 100 connections of msize
// 1 MiB, 16 each, each connection then asking for 64 whole 1 MiB lines of its
// last and never taking the replies; served as tidelarkd serves.
std::string bigEvents(const Attack& a, Placed& placed)
{
    Connections fans;
    ninep::Message whole = read(0);
    whole.count = ninep::maxMessageSize - ninep::ioHeaderSize;
    for (size_t c = 0; c < 100; ++c) {
        auto conn = placed.anywhere();
        conn->rpc(versionOf(ninep::maxMessageSize));
        conn->rpc(msg(ninep::Tattach, 0));
        for (size_t i = 0; i < 16; ++i) {
            whole.fid = static_cast<uint32_t>(100 + i);
            conn->send(walk(whole.fid));
            conn->send(whole);
        }
        fans.push_back(std::move(conn));
    }
    // The good reader's and the fans' subscriptions, made in turns.
    for (int i = 0; i < 500 && std::stoul(report(placed.server, "stats\n")) < 1601; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (auto& conn : fans)
        for (int i = 0; i < 64; ++i) conn->send(whole);
    std::vector<std::unique_ptr<Client>> writers;
    for (size_t i = 0; i < 16; ++i) {
        writers.push_back(placed.besideTheReader());
        openPublish(*writers.back());
    }
    std::vector<int64_t> took(16, 0);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < 16; ++i) {
        threads.emplace_back([&, i] {
            const std::string topic = "big" + std::to_string(i);
            const int64_t start = nowNs();
            auto reply = writers[i]->rpc(write(publishFid, topic + " " + std::string(mostWriteData - topic.size() - 2, 'b') + "\n"));
            if (reply && reply->type == ninep::Rwrite) took[i] = nowNs() - start;
        });
    }
    for (auto& t : threads) t.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string held = report(placed.server, "stats\n");
    while (!a.over()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return "16 events of 1 MiB to 1,600 subscriptions that never read, each write to its Rwrite " + msFigures(took) +
           "; then " + held;
}

void runPublishMixes(double seconds, const char* build, const std::function<bool(const char*)>& wanted)
{
    std::printf("\n| mix | build | ticks late, quiet: p50 p99 max µs | reader, quiet: p50 p99 max ms, lost | ticks late, attack | "
                "reader, attack | RSS before MiB | peak MiB | after MiB | the mix's own |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
    const Serving publishing{.publishFile = true};
    const Serving retaining{.publishFile = true, .retain = true};
    if (wanted("tiny-lines-100")) runPublishMix("tiny-lines-100", publishing, seconds, build, tinyLineWrites(1, 100));
    if (wanted("tiny-lines-1000")) runPublishMix("tiny-lines-1000", publishing, seconds, build, tinyLineWrites(1, 1000));
    if (wanted("tiny-lines-16-writers")) runPublishMix("tiny-lines-16-writers", publishing, seconds, build, tinyLineWrites(16, 100));
    if (wanted("deep-topics")) runPublishMix("deep-topics", retaining, seconds, build, deepTopics);
    if (wanted("forget-spam")) runPublishMix("forget-spam", retaining, seconds, build, forgetSpam);
    if (wanted("retained-bytes")) runPublishMix("retained-bytes", retaining, seconds, build, retainedBytes);
    if (wanted("big-events-1600")) runPublishMix("big-events-1600", {.publishFile = true, .fullProtocol = true}, seconds, build, bigEvents);
}

// Descriptors running out: the server may open about n; n idle clients, then one more.
void runDescriptors(size_t n, const char* build)
{
    ServerChild server = startServer(socketPath(), static_cast<rlim_t>(n + 100));
    GoodReader good(server.path);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    report(server);
    good.take();
    Connections idle = connect(server.path, n + 100, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Client next(server.path);
    next.send(version());
    pollfd p{next.fd.get(), POLLIN, 0};
    const int64_t start = nowNs();
    const int ready = ::poll(&p, 1, 3000);
    const double waited = static_cast<double>(nowNs() - start) / 1e6;
    std::string outcome;
    if (ready <= 0) {
        outcome = "no answer in 3 s";
    } else {
        outcome = next.receive() ? "served" : "end of stream";
        char buf[64];
        std::snprintf(buf, sizeof buf, " after %.1f ms", waited);
        outcome += buf;
    }
    const std::string ticks = report(server);
    const std::string reader = good.take();
    idle.clear();
    const int64_t left = nowNs();
    Client later(server.path);
    const bool served = later.rpc(version()).has_value();
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s %.1f ms after the flood left", served ? "served" : "refused",
                  static_cast<double>(nowNs() - left) / 1e6);
    std::printf("| descriptors | %s | %s | %s | %s | %s |\n", build, outcome.c_str(), buf, ticks.c_str(),
                reader.c_str());
    std::fflush(stdout);
    stopServer(server);
}

} // namespace

int main(int argc, char** argv)
{
    ::signal(SIGPIPE, SIG_IGN);
    size_t n = 2000;
    double seconds = 8;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "-untuned") {
            tuneProcess = false;
            continue;
        }
        if (flag == "-trace") {
            traceReader = true;
            continue;
        }
        if (i + 1 >= argc) break;
        const std::string value = argv[++i];
        if (flag == "-n") n = std::stoul(value);
        if (flag == "-n") leaveAsked = true;
        if (flag == "-seconds") seconds = std::stod(value);
        if (flag == "-mix") only = "," + value + ",";
    }
#ifdef TIDELARK_HOSTILE_BEFORE
    const char* build = "before";
#else
    const char* build = tuneProcess ? "after" : "after, untuned";
#endif
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    auto wanted = [&](const char* name) { return only.empty() || only.find("," + std::string(name) + ",") != std::string::npos; };
    std::printf("| mix | build | RSS before MiB | peak MiB | after MiB | note | ticks late, attack: p50 p99 max µs | "
                "reader, attack: p50 p99 max ms, lost | ticks late, leaving | reader, leaving |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
    for (const Mix& mix : mixes) {
        if (wanted(mix.name)) runMix(mix, n, seconds, build);
    }
    if (wanted("slow-honest")) {
        std::printf("\n| mix | build | honest messages answered | attacker connections closed | Tstat p50 p99 max ms | "
                    "ticks late p50 p99 max µs | reader p50 p99 max ms, lost |\n");
        std::printf("|---|---|---|---|---|---|---|\n");
        runSlowHonest(seconds, build);
    }
    runPublishMixes(seconds, build, wanted);
    if (wanted("descriptors")) {
        std::printf("\n| mix | build | one more client | a new client | ticks late p50 p99 max µs | reader p50 p99 max ms, lost |\n");
        std::printf("|---|---|---|---|---|---|\n");
        runDescriptors(n, build);
    }
    return 0;
}
