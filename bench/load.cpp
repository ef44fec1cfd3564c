// The load generator: N 9P2000 readers of the event file, each keeping a set
// number of Treads outstanding, driven with epoll by a few threads. Commands on
// standard input: "report" (figures of the phase since the last report),
// "count" (lines so far) and "quit".

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "load.h"
#include "ninep/message.h"
#include "servers.h"
#include "sys/unixsocket.h"

namespace bench {
namespace {

using namespace tidelark::ninep;

constexpr int handshakeReplies = 5; // Rversion, Rattach, Rwalk, Ropen, Rwrite

// One connection. in keeps the bytes of a reply that has not fully arrived, and handshake counts
// the replies up to handshakeReplies.
struct Reader9p {
    int fd = -1;
    uint32_t eventFid = 0;
    std::string in;
    int handshake = 0;
    bool dead = false;
};

// The handshake and the first reads are one run of bytes, sent without waiting for any reply.
std::string handshakeBytes(uint32_t rootFid, uint32_t eventFid, unsigned outstanding, const std::string& filter)
{
    std::string out = openEventFileBytes(rootFid, eventFid);
    Message m;
    m.type = Twrite;
    m.tag = 4;
    m.fid = eventFid;
    m.data = filter + "\n";
    out += encodeMessage(m);
    // Every outstanding read has its own tag: three use 100, 101 and 102. takeReplies() sends each
    // again under the tag of its reply, which keeps their number constant.
    for (unsigned k = 0; k < outstanding; ++k) out += treadBytes(static_cast<uint16_t>(100 + k), eventFid);
    return out;
}

// Consumes whole replies; returns the tags of the reads to send again.
void takeReplies(LoadShared& shared, Reader9p& r, Stats& stats, int64_t receivedNs, std::string& again)
{
    const bool sound = takeMessages(r.in, [&](uint8_t type, uint16_t tag, std::string_view message) {
        if (type == Rread && r.handshake >= handshakeReplies) {
            uint64_t seq;
            int64_t sent;
            // An Rread has 11 bytes before its data: size 4, type 1, tag 2 and count 4. Data
            // without a stamp is not recorded, but its read is still sent again.
            if (message.size() >= 11 && parseStamp(message.substr(11), seq, sent)) stats.record(seq, sent, receivedNs);
            again += treadBytes(tag, r.eventFid);
        } else if (type == Rerror) {
            return false;
        } else if (++r.handshake == handshakeReplies) {
            // Equality holds only at the fifth reply, so a reader is counted as ready once.
            shared.ready.fetch_add(1);
        }
        return true;
    });
    if (!sound) r.dead = true;
}

void runThread(LoadShared& shared, LoadThread& t, std::vector<std::unique_ptr<Reader9p>>& readers)
{
    std::vector<char> scratch(1 << 16);
    epoll_event events[256];
    std::string again;
    while (!shared.quit.load()) {
        // The 100 ms limit lets an idle thread notice quit. The lock is taken only after the wait,
        // so commandLoop() can reach the statistics while nothing arrives.
        const int n = ::epoll_wait(t.epoll.get(), events, 256, 100);
        std::lock_guard lock(t.mu);
        for (int i = 0; i < n; ++i) {
            auto* r = static_cast<Reader9p*>(events[i].data.ptr);
            if (r->dead) continue;
            const bool alive = readAvailable(r->fd, scratch, [&](std::string_view data) {
                r->in.append(data);
                again.clear();
                // All replies in one chunk share one receive time, and the reads they free go out
                // together in one send.
                takeReplies(shared, *r, t.stats, nowNs(), again);
                if (!again.empty() && !sendAll(r->fd, again)) r->dead = true;
                return !r->dead;
            });
            if (!alive) r->dead = true;
            if (r->dead) {
                // Counted once per connection, as a dead reader is skipped from then on.
                ++t.stats.lostConnections;
                ::close(std::exchange(r->fd, -1));
            }
        }
    }
    (void)readers;
}

} // namespace

// Returns only when setting up a connection fails; otherwise the process ends here with the status
// of commandLoop().
int load9p(const std::string& path, size_t readers, unsigned outstanding, unsigned threads, size_t firstReader)
{
    LoadShared shared;
    std::vector<std::unique_ptr<Reader9p>> conns;
    for (unsigned i = 0; i < threads; ++i) shared.threads.push_back(std::make_unique<LoadThread>());
    for (size_t i = 0; i < readers; ++i) {
        tidelark::SocketResult s = tidelark::connectUnix(path);
        if (!s.fd) {
            reply("fail connection " + std::to_string(i) + ": " + s.error);
            return 1;
        }
        auto r = std::make_unique<Reader9p>();
        r->fd = s.fd.release();
        // Fid numbers differ between connections, so a table shared by all connections serves too.
        const auto rootFid = static_cast<uint32_t>(2 * (firstReader + i) + 1);
        // Counting from 0, the first connection has fids 1 and 2, the second 3 and 4. firstReader
        // carries the numbering on across several load processes.
        r->eventFid = rootFid + 1;
        // Sent while the socket still blocks; it becomes non-blocking only afterwards, for the
        // epoll loop.
        if (!sendAll(r->fd, handshakeBytes(rootFid, r->eventFid, outstanding,
                                                 distinctSubjects() ? readerSubject(firstReader + i) : std::string(topic9p)))) {
            reply("fail handshake " + std::to_string(i));
            return 1;
        }
        ::fcntl(r->fd, F_SETFL, ::fcntl(r->fd, F_GETFL) | O_NONBLOCK);
        // Readers are dealt out in turn: with four threads, reader 5 goes to thread 1.
        LoadThread& t = *shared.threads[i % threads];
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = r.get();
        ::epoll_ctl(t.epoll.get(), EPOLL_CTL_ADD, r->fd, &ev);
        // Moving the unique_ptr leaves the Reader9p at its address, so the pointer given to epoll
        // stays valid.
        conns.push_back(std::move(r));
    }
    std::vector<std::thread> running;
    for (auto& t : shared.threads) running.emplace_back([&shared, &t, &conns] { runThread(shared, *t, conns); });
    const int status = commandLoop(shared, readers);
    shared.quit.store(true);
    for (auto& t : running) t.join();
    ::_exit(status);
}

LoadThread::LoadThread() : epoll(::epoll_create1(EPOLL_CLOEXEC)) {}

int commandLoop(LoadShared& shared, size_t readers)
{
    // The readers have 120 seconds in all to finish their handshakes.
    const int64_t deadline = nowNs() + 120'000'000'000;
    while (shared.ready.load() < readers) {
        if (nowNs() > deadline) {
            reply("fail only " + std::to_string(shared.ready.load()) + " readers ready");
            return 1;
        }
        usleep(2000);
    }
    // The CPU baseline is taken once all are ready, which keeps connecting out of the first
    // report.
    shared.cpuAtReport = selfCpuNs();
    reply("ready");
    while (auto command = readCommand()) {
        if (*command == "count") {
            // Sums what has arrived since the last report, because a report takes the statistics
            // away.
            uint64_t received = 0;
            for (auto& t : shared.threads) {
                std::lock_guard lock(t->mu);
                received += t->stats.received;
            }
            reply("count " + std::to_string(received));
        } else if (*command == "report") {
            Stats merged;
            for (auto& t : shared.threads) {
                Stats taken;
                {
                    std::lock_guard lock(t->mu);
                    // The swap leaves empty statistics for the next phase and holds the lock only
                    // briefly; merging happens outside it.
                    std::swap(taken, t->stats);
                }
                merged.merge(taken);
            }
            const int64_t cpu = selfCpuNs();
            reply(encodeStats(merged, cpu - shared.cpuAtReport));
            shared.cpuAtReport = cpu;
        } else if (*command == "quit") {
            break;
        }
    }
    return 0;
}

} // namespace bench
