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
#if defined(TIDELARK_HOSTILE_BEFORE) && !defined(TIDELARK_HOSTILE_BEFORE_TUNES)
    tidelark::StartResult started = tidelark::start({.socketPath = path}); // tuned its process itself
#else
    tidelark::StartResult started = tidelark::start({.socketPath = path, .tuneProcess = tuneProcess});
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
                const std::string line = percentiles(delays, 1000) + "\n";
                delays.clear();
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

std::string report(ServerChild& s)
{
    tidelark::writeFully(s.commands.get(), "report\n");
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

    std::atomic<bool> capped{false};
    std::atomic<bool> done{false};
    std::atomic<size_t> peak{0};
    std::thread monitor([&] {
        while (!done) {
            const size_t rss = tidelark::host::residentKiB(server.pid);
            peak = std::max(peak.load(), rss);
            if (rss > softCap) capped = true;
            if (rss > hardCap) ::kill(server.pid, SIGKILL);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const Attack attack{server.path, nowNs() + static_cast<int64_t>(seconds * 1e9), capped};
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
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const size_t after = tidelark::host::residentKiB(server.pid);
    done = true;
    monitor.join();
    const bool alive = ::kill(server.pid, 0) == 0;
    std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", mix.name, build, mib(before).c_str(),
                mib(peak).c_str(), alive ? mib(after).c_str() : "killed", capped ? "stopped at the cap" : "",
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
    if (wanted("descriptors")) {
        std::printf("\n| mix | build | one more client | a new client | ticks late p50 p99 max µs | reader p50 p99 max ms, lost |\n");
        std::printf("|---|---|---|---|---|---|\n");
        runDescriptors(n, build);
    }
    return 0;
}
