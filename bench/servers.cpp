// The two 9P2000 servers under load: tidelark's own bus and connection code,
// and the floor, a trivial epoll server that answers each read with one fixed
// line of the same size. Both take "publish RATE MS READERS" on standard input
// and answer "done PUBLISHED" (for the floor in flat-out mode: lines written).

#include "servers.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "tidelark/server.h"
#include "ninep/message.h"
#include "sys/fd.h"
#include "sys/unixsocket.h"

namespace bench {
namespace {

using tidelark::Fd;

// Checks the condition about once a millisecond until it holds or ms milliseconds have gone. The
// condition is tested before the clock, so one that already holds succeeds even with ms at 0;
// false means the time ran out.
template <typename Pred>
bool waitFor(Pred pred, int ms)
{
    const int64_t deadline = nowNs() + static_cast<int64_t>(ms) * 1'000'000;
    while (!pred()) {
        if (nowNs() > deadline) return false;
        usleep(1000);
    }
    return true;
}

// ---- the floor ----

struct FloorConn {
    int fd = -1;
    std::string in;
    std::string out;
    // Tags of reads that have no answer yet, in order of arrival; answers are taken from the
    // front.
    std::deque<uint16_t> pendingTags;
    uint64_t seq = 0;       // flat out: lines written; paced: the last tick delivered
    bool sawRead = false;
    bool dead = false;
};

// One epoll loop and the connections it serves. The acceptor appends to conns while the worker
// walks it, hence mu; what is inside a FloorConn is touched by the worker alone once it is in the
// vector. A connection that ends stays in conns, marked dead.
struct FloorWorker {
    Fd epoll;
    Fd wake;
    std::atomic<size_t> connCount{0}; // a worker without connections is not woken
    std::mutex mu; // guards conns against the acceptor
    std::vector<std::unique_ptr<FloorConn>> conns;
};

// As many ticks as tidelark's queue holds: a reader that falls further behind loses the oldest.
constexpr uint64_t floorBacklog = 64;

// State shared by the command loop, the acceptor and the workers. A tick is announced by storing
// its stamp and then its number; the workers build the line themselves from those two.
struct Floor {
    size_t payloadSize = 64;
    // A ring indexed by tick number modulo floorBacklog: tick 65 takes the slot of tick 1.
    std::array<std::atomic<int64_t>, floorBacklog> tickStamps{};
    std::atomic<bool> flat{false};
    std::atomic<uint64_t> tickSeq{0};
    std::atomic<uint64_t> written{0};
    std::atomic<size_t> readingConns{0};
    std::vector<std::unique_ptr<FloorWorker>> workers;
};

// Appends the value lowest byte first, as 9P wants it, whatever the host's byte order: 0x0102
// becomes 02 01 00 00.
void putU32(std::string& s, uint32_t v)
{
    for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
}

// Builds one Rread straight into the output buffer: size, type, tag, count, then the line. Nothing
// is sent until flush, so several replies can leave together.
void appendRread(Floor& floor, FloorConn& c, uint16_t tag, uint64_t seq, int64_t stampNs)
{
    // Topic, space, payload, newline: with a 64-byte payload, the topic's length plus 66.
    const size_t lineSize = topic9p.size() + 1 + floor.payloadSize + 1;
    // The size field counts itself: 4 bytes of size, 1 of type, 2 of tag and 4 of count come
    // before the data.
    putU32(c.out, static_cast<uint32_t>(4 + 1 + 2 + 4 + lineSize));
    c.out += static_cast<char>(tidelark::ninep::Rread);
    c.out += static_cast<char>(tag);
    c.out += static_cast<char>(tag >> 8);
    putU32(c.out, static_cast<uint32_t>(lineSize));
    c.out += topic9p;
    c.out += ' ';
    const size_t at = c.out.size();
    c.out.resize(at + floor.payloadSize);
    formatPayload(c.out.data() + at, floor.payloadSize, seq, stampNs);
    c.out += '\n';
    floor.written.fetch_add(1, std::memory_order_relaxed);
}

// Answers waiting reads with the ticks this reader has not had yet, oldest first.
void deliverTicks(Floor& floor, FloorConn& c)
{
    const uint64_t tick = floor.tickSeq.load();
    while (!c.pendingTags.empty() && c.seq < tick) {
        // Moves to the next tick, or jumps to the oldest one still in the ring. With tick at 100
        // and c.seq at 10 this gives max(11, 37) = 37, so ticks 11 to 36 are skipped. Below 64
        // ticks nothing has been overwritten and the floor is 1.
        c.seq = std::max(c.seq + 1, tick >= floorBacklog ? tick - floorBacklog + 1 : 1);
        appendRread(floor, c, c.pendingTags.front(), c.seq, floor.tickStamps[c.seq % floorBacklog].load());
        c.pendingTags.pop_front();
    }
}

// Sends what has been gathered. A failed send marks the connection dead, and the buffer is emptied
// either way, so a dead connection does not pile up output.
void flush(FloorConn& c)
{
    if (!c.dead && !sendAll(c.fd, c.out)) c.dead = true;
    c.out.clear();
}

// Takes whole messages off the front of the input and appends their replies to the output; the
// caller has to flush. A message still incomplete stays in the buffer for the next call.
void answerRequests(Floor& floor, FloorConn& c)
{
    using namespace tidelark::ninep;
    size_t pos = 0;
    while (c.in.size() - pos >= headerSize) {
        const auto* p = reinterpret_cast<const uint8_t*>(c.in.data() + pos);
        const uint32_t size = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
        // The lower bound keeps the loop moving and the length passed to decodeMessage from
        // wrapping: a size of 0 would leave pos where it is for ever.
        if (size < headerSize || size > maxMessageSize) {
            c.dead = true;
            return;
        }
        if (c.in.size() - pos < size) break;
        const uint8_t type = p[4];
        const uint16_t tag = static_cast<uint16_t>(p[5] | p[6] << 8);
        if (type == Tread) {
            // Counted once per connection, at its first read. The publish command waits on this
            // count, so publishing starts when enough readers are really reading.
            if (!c.sawRead) {
                c.sawRead = true;
                floor.readingConns.fetch_add(1);
            }
            if (floor.flat.load(std::memory_order_relaxed)) {
                // Flat out, a read is answered at once, so the pace is set by how fast the readers
                // ask again.
                appendRread(floor, c, tag, ++c.seq, nowNs());
            } else {
                // Paced, the read is parked first and then answered if a tick is already due;
                // otherwise it waits for a wake-up.
                c.pendingTags.push_back(tag);
                deliverTicks(floor, c);
            }
        } else {
            // The handshake is rare: decoded and answered the plain way.
            auto m = decodeMessage(std::span<const uint8_t>(p + 4, size - 4));
            Message r;
            r.tag = tag;
            if (!m) {
                c.dead = true;
                return;
            }
            switch (type) {
            case Tversion:
                r.type = Rversion;
                r.msize = m->msize;
                r.version = protocolVersion;
                break;
            case Tattach: r.type = Rattach; r.qid.type = qidTypeDir; break;
            case Twalk:
                r.type = Rwalk;
                // A walk without names just duplicates a fid and returns no qid.
                if (!m->wname.empty()) r.wqid.push_back(Qid{});
                break;
            case Topen: r.type = Ropen; break;
            // The written data is dropped; the reply reports all of it as taken.
            case Twrite: r.type = Rwrite; r.count = static_cast<uint32_t>(m->data.size()); break;
            case Tclunk: r.type = Rclunk; break;
            default: r.type = Rerror; r.ename = "not implemented"; break;
            }
            c.out += encodeMessage(r);
        }
        pos += size;
    }
    // Consumed bytes are removed once at the end, so the remaining tail is moved one time and not
    // once per message.
    c.in.erase(0, pos);
}

// Serves wake-ups and socket input on one thread, without end. The scratch buffer is shared by its
// connections, as each read is copied into the connection's own buffer before the next.
void floorWorker(Floor& floor, FloorWorker& w)
{
    std::vector<char> scratch(1 << 16);
    epoll_event events[256];
    for (;;) {
        const int n = ::epoll_wait(w.epoll.get(), events, 256, -1);
        for (int i = 0; i < n; ++i) {
            // The wake descriptor was registered with a null pointer; a connection carries its own
            // address.
            if (events[i].data.ptr == nullptr) {
                // Reading the eventfd resets its counter, so several wake-ups may arrive as one.
                // No tick is missed by that, because deliverTicks goes by tickSeq and not by the
                // number of wake-ups.
                uint64_t count;
                (void)!::read(w.wake.get(), &count, sizeof count);
                const bool flat = floor.flat.load();
                std::lock_guard lock(w.mu);
                for (auto& c : w.conns) {
                    if (c->dead || c->pendingTags.empty()) continue;
                    if (flat) {
                        // Reads parked while paced must be answered here when flat mode begins: a
                        // reader waiting for its reply sends nothing that would start the
                        // exchange.
                        for (uint16_t tag : c->pendingTags) appendRread(floor, *c, tag, ++c->seq, nowNs());
                        c->pendingTags.clear();
                    } else {
                        deliverTicks(floor, *c);
                    }
                    flush(*c);
                }
                continue;
            }
            auto* c = static_cast<FloorConn*>(events[i].data.ptr);
            if (c->dead) continue;
            const bool alive = readAvailable(c->fd, scratch, [&](std::string_view data) {
                c->in.append(data);
                return true;
            });
            if (!alive) c->dead = true;
            answerRequests(floor, *c);
            flush(*c);
            // Closing the descriptor also takes it out of the epoll set. The record stays in
            // conns, where the dead flag makes later wake-ups pass over it.
            if (c->dead) ::close(std::exchange(c->fd, -1));
        }
    }
}

// Adds one to each eventfd whose worker has connections. The descriptors are non-blocking, so the
// publisher does not stall on a slow worker.
void wakeWorkers(Floor& floor)
{
    const uint64_t one = 1;
    for (auto& w : floor.workers) {
        if (w->connCount.load() > 0) (void)!::write(w->wake.get(), &one, sizeof one);
    }
}

} // namespace

// Runs the real server inside this process and publishes straight through its publish call, so no
// publisher connection is part of the load. It returns when the start fails; otherwise the process
// ends by _exit, which runs no destructors.
int serveTidelark(const std::string& path, size_t payloadSize, unsigned workers)
{
    ::signal(SIGPIPE, SIG_IGN);
    // Up to 19,000 readers: as many as the descriptor limit allows, not the default maximum.
    tidelark::StartResult started =
        tidelark::start({.socketPath = path,
                         .workers = workers,
                         .tuneProcess = true, // as the program does
                         .fullProtocol = fullProtocolAsked(),
                         .maxConnections = std::numeric_limits<size_t>::max()});
    if (!started) {
        reply("fail " + started.error);
        return 1;
    }
    tidelark::Server& server = *started.server;
    reply("ready");
    while (auto command = readCommand()) {
        const auto words = splitWords(*command);
        if (words.size() == 4 && words[0] == "publish") {
            const size_t readers = std::stoul(words[3]);
            // Waits up to two minutes for the subscriptions to stand. A timeout is reported and
            // the loop goes on to the next command.
            if (!waitFor([&] { return server.subscriptionCount() >= readers; }, 120'000)) {
                reply("fail only " + std::to_string(server.subscriptionCount()) + " subscriptions");
                continue;
            }
            const std::vector<std::string> subjects = eventSubjects(readers);
            size_t next = 0;
            const uint64_t published =
                runPublisher(std::stod(words[1]), std::stoi(words[2]), payloadSize, [&](std::string_view payload) {
                    server.publish(subjects[next], payload);
                    // Events go round the subjects in turn: with three of them 0, 1, 2, 0.
                    next = next + 1 == subjects.size() ? 0 : next + 1;
                });
            reply("done " + std::to_string(published));
        } else if (words.size() == 1 && words[0] == "quit") {
            break;
        }
    }
    ::_exit(0);
}

int serveFloor(const std::string& path, size_t payloadSize, unsigned threads)
{
    ::signal(SIGPIPE, SIG_IGN);
    // Static, so that the detached threads and the captureless lambdas below can use it for as
    // long as the process runs.
    static Floor floor;
    floor.payloadSize = payloadSize;
    tidelark::SocketResult listener = tidelark::listenUnix(path);
    if (!listener.fd) {
        reply("fail " + listener.error);
        return 1;
    }
    for (unsigned i = 0; i < threads; ++i) {
        auto w = std::make_unique<FloorWorker>();
        w->epoll = Fd(::epoll_create1(EPOLL_CLOEXEC));
        w->wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = nullptr;
        ::epoll_ctl(w->epoll.get(), EPOLL_CTL_ADD, w->wake.get(), &ev);
        // The vector is complete before the first thread starts and is not changed after that, so
        // the workers and the acceptor read it without a lock.
        floor.workers.push_back(std::move(w));
    }
    for (auto& w : floor.workers) std::thread([w = w.get()] { floorWorker(floor, *w); }).detach();
    const int listenFd = listener.fd.release();
    std::thread([listenFd] {
        for (size_t next = 0;; ++next) {
            const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) continue;
            // Connections are dealt out in turn: with four workers the fifth goes to the first
            // again.
            FloorWorker& w = *floor.workers[next % floor.workers.size()];
            auto c = std::make_unique<FloorConn>();
            c->fd = fd;
            epoll_event ev{};
            ev.events = EPOLLIN;
            // The address is taken before the pointer is moved into conns. The object lives on the
            // heap, so it stays valid when the vector grows.
            ev.data.ptr = c.get();
            {
                std::lock_guard lock(w.mu);
                w.conns.push_back(std::move(c));
            }
            // Raised before the descriptor is watched: a read can be parked only after epoll
            // reports it, and by then ticks already wake this worker.
            w.connCount.fetch_add(1);
            ::epoll_ctl(w.epoll.get(), EPOLL_CTL_ADD, fd, &ev);
        }
    }).detach();
    reply("ready");
    while (auto command = readCommand()) {
        const auto words = splitWords(*command);
        if (words.size() == 4 && words[0] == "publish") {
            const size_t readers = std::stoul(words[3]);
            if (!waitFor([&] { return floor.readingConns.load() >= readers; }, 120'000)) {
                reply("fail only " + std::to_string(floor.readingConns.load()) + " readers");
                continue;
            }
            const double rate = std::stod(words[1]);
            const int ms = std::stoi(words[2]);
            if (rate > 0) {
                // One wake-up per worker and event: the least a fan-out through sockets costs.
                const uint64_t published = runPublisher(rate, ms, payloadSize, [](std::string_view payload) {
                    uint64_t seq;
                    int64_t stamp;
                    parseStamp(payload, seq, stamp);
                    // The stamp goes in before the number, so a worker that sees the new tick also
                    // finds its stamp.
                    floor.tickStamps[seq % floorBacklog].store(stamp);
                    floor.tickSeq.store(seq);
                    wakeWorkers(floor);
                });
                reply("done " + std::to_string(published));
            } else {
                // The counter runs on across commands, so the result is the difference. It counts
                // lines put into output buffers.
                const uint64_t before = floor.written.load();
                floor.flat.store(true);
                wakeWorkers(floor);
                usleep(static_cast<useconds_t>(ms) * 1000);
                floor.flat.store(false);
                reply("done " + std::to_string(floor.written.load() - before));
            }
        } else if (words.size() == 1 && words[0] == "quit") {
            break;
        }
    }
    ::_exit(0);
}

} // namespace bench
