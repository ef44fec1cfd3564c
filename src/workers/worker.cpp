#include "workers/worker.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "sys/log.h"
#include "workers/connection.h"

namespace tidelark::workers {
namespace {

// One read takes at most this much from a connection; shared by all of a worker's connections.
constexpr size_t scratchSize = 64 * 1024;
constexpr int eventsPerWait = 256;
constexpr uint64_t inboxId = 0; // the epoll tag of the worker's own eventfd

std::atomic<size_t> liveConnections{0};

// Connections gone, from the process's count and their pool's.
void forget(std::atomic<size_t>& pool, size_t n)
{
    liveConnections.fetch_sub(n);
    pool.fetch_sub(n);
}

} // namespace

struct Worker {
    bus::Bus* bus = nullptr;
    std::atomic<size_t>* connections = nullptr; // its pool's count
    Fd epoll;
    Fd doorbell; // an eventfd: new connections, woken reads, stop

    std::mutex inboxMu; // guards the four below, filled by other threads
    std::vector<Fd> arrivals;
    std::vector<uint64_t> woken;
    bool stopping = false;
    bool rung = false; // the doorbell was written since the worker last emptied the inbox

    // The thread's own.
    std::unordered_map<uint64_t, Conn> conns;
    uint64_t lastId = inboxId;
    std::vector<uint8_t> scratch;
    std::thread thread;
};

namespace {

// Under inboxMu. Rings at most once for all that arrives before the worker looks.
void ring(Worker& w)
{
    if (w.rung) return;
    w.rung = true;
    const uint64_t one = 1;
    while (::write(w.doorbell.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// Called by publish for all of this worker's readers that one event reached.
void wakeReaders(void* owner, const uint64_t* ids, size_t count)
{
    Worker& w = *static_cast<Worker*>(owner);
    std::lock_guard lock(w.inboxMu);
    w.woken.insert(w.woken.end(), ids, ids + count);
    ring(w);
}

void end(Worker& w, uint64_t id)
{
    auto it = w.conns.find(id);
    if (it == w.conns.end()) return;
    endConnection(it->second); // closing the socket also takes it out of the epoll set
    w.conns.erase(it);
    forget(*w.connections, 1);
}

uint32_t readinessFor(Want want)
{
    switch (want) {
    case Want::read: return EPOLLIN;
    case Want::write: return EPOLLOUT;
    default: return 0; // a waiting read: only a hang-up, which is always reported
    }
}

void apply(Worker& w, uint64_t id, Conn& c, Want want)
{
    if (want == Want::end) return end(w, id);
    const uint32_t events = readinessFor(want);
    if (events == c.polled) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = id;
    if (::epoll_ctl(w.epoll.get(), EPOLL_CTL_MOD, c.socket.get(), &ev) < 0) return end(w, id);
    c.polled = events;
}

// A failure thrown while serving one connection, such as memory running out, ends it alone.
template <typename Step>
void step(Worker& w, uint64_t id, Step&& fn)
{
    auto it = w.conns.find(id);
    if (it == w.conns.end()) return; // ended before its wake-up came
    Conn& c = it->second;
    try {
        apply(w, id, c, fn(c));
    } catch (const std::exception& failure) {
        try {
            logLine(std::string("serve: connection ended: ") + failure.what());
        } catch (...) {
        }
        end(w, id);
    }
}

void adopt(Worker& w, Fd socket)
{
    const uint64_t id = ++w.lastId;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = id;
    if (::epoll_ctl(w.epoll.get(), EPOLL_CTL_ADD, socket.get(), &ev) < 0) {
        forget(*w.connections, 1);
        return;
    }
    Conn& c = w.conns[id];
    c.socket = std::move(socket);
    c.polled = EPOLLIN;
    c.files.bus = w.bus;
    c.files.waiter = bus::Waiter{wakeReaders, &w, id};
}

// False once the worker is to stop.
bool emptyInbox(Worker& w)
{
    uint64_t count;
    while (::read(w.doorbell.get(), &count, sizeof count) < 0 && errno == EINTR) {
    }
    std::vector<Fd> arrivals;
    std::vector<uint64_t> woken;
    bool stopping;
    {
        std::lock_guard lock(w.inboxMu);
        arrivals.swap(w.arrivals);
        woken.swap(w.woken);
        stopping = w.stopping;
        w.rung = false;
    }
    if (stopping) {
        forget(*w.connections, arrivals.size()); // closed unserved
        return false;
    }
    for (Fd& socket : arrivals) adopt(w, std::move(socket));
    for (uint64_t id : woken) step(w, id, [](Conn& c) { return onWoken(c); });
    return true;
}

void run(Worker& w)
{
    std::array<epoll_event, eventsPerWait> events;
    bool serving = true;
    while (serving) {
        const int n = ::epoll_wait(w.epoll.get(), events.data(), eventsPerWait, -1);
        if (n < 0 && errno != EINTR) {
            logLine(std::string("workers: epoll_wait: ") + std::strerror(errno) + "; a worker ends its connections");
            std::lock_guard lock(w.inboxMu);
            w.stopping = true; // connections handed to it from now on are closed at once
            break;
        }
        for (int i = 0; i < n; ++i) {
            const uint64_t id = events[i].data.u64;
            const uint32_t ready = events[i].events;
            if (id == inboxId) {
                serving = emptyInbox(w) && serving;
                continue;
            }
            if (ready & EPOLLIN) step(w, id, [&](Conn& c) { return onReadable(c, w.scratch); });
            if (ready & EPOLLOUT) step(w, id, [](Conn& c) { return onWritable(c); });
            // A full hang-up; a client that only stopped writing is seen by its read.
            if (ready & (EPOLLHUP | EPOLLERR)) end(w, id);
        }
    }
    while (!w.conns.empty()) end(w, w.conns.begin()->first);
    std::lock_guard lock(w.inboxMu);
    forget(*w.connections, w.arrivals.size());
    w.arrivals.clear();
}

} // namespace

Pool::Pool() = default;

Pool::~Pool()
{
    stopWorkers(*this);
}

unsigned defaultWorkerCount()
{
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 0 ? cores : 1;
}

PoolResult startWorkers(bus::Bus& bus, unsigned count)
{
    PoolResult result;
    auto pool = std::make_unique<Pool>();
    if (count == 0) count = defaultWorkerCount();
    for (unsigned i = 0; i < count; ++i) {
        auto w = std::make_unique<Worker>();
        w->bus = &bus;
        w->connections = &pool->connections;
        w->epoll = Fd(::epoll_create1(EPOLL_CLOEXEC));
        w->doorbell = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!w->epoll || !w->doorbell) {
            result.error = std::string("workers: ") + std::strerror(errno);
            return result; // the pool stops the workers already running
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = inboxId;
        ::epoll_ctl(w->epoll.get(), EPOLL_CTL_ADD, w->doorbell.get(), &ev);
        w->scratch.resize(scratchSize);
        try {
            Worker& self = *w;
            w->thread = std::thread([&self, sink = threadLogSink()] {
                const ScopedLogSink logTo(sink);
                run(self);
            });
        } catch (const std::system_error& failure) {
            result.error = std::string("workers: cannot start a thread: ") + failure.what();
            return result;
        }
        pool->workers.push_back(std::move(w));
    }
    result.pool = std::move(pool);
    return result;
}

void handOff(Pool& pool, Fd connection)
{
    Worker& w = *pool.workers[pool.next.fetch_add(1) % pool.workers.size()];
    liveConnections.fetch_add(1);
    pool.connections.fetch_add(1);
    std::lock_guard lock(w.inboxMu);
    if (w.stopping) {
        forget(pool.connections, 1);
        return; // closed as it goes out of scope
    }
    w.arrivals.push_back(std::move(connection));
    ring(w);
}

void stopWorkers(Pool& pool)
{
    for (auto& w : pool.workers) {
        std::lock_guard lock(w->inboxMu);
        w->stopping = true;
        w->rung = false;
        ring(*w);
    }
    for (auto& w : pool.workers) {
        if (w->thread.joinable()) w->thread.join();
    }
}

size_t liveConnectionCount()
{
    return liveConnections.load();
}

} // namespace tidelark::workers
