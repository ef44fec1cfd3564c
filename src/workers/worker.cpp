#include "workers/worker.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <exception>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "sys/log.h"
#include "sys/process.h"
#include "workers/connection.h"

namespace tidelark::workers {
namespace {

// One read takes at most this much from a connection; shared by all of a worker's connections.
constexpr size_t scratchSize = 64 * 1024;
constexpr int eventsPerWait = 256;
constexpr uint64_t inboxId = 0; // the epoll tag of the worker's own eventfd

// Freed memory is given back to the system once this much has been released,
// a little later, so that a crowd leaving costs one trim and not one each.
constexpr size_t trimThreshold = size_t{1} << 20;
constexpr std::chrono::milliseconds trimDelay{100};
// What a fid costs beyond its strings: its table node and, subscribed, its
// queue, the bus's entry and a full ring of events.
constexpr size_t fidCost = 128;
constexpr size_t subscriptionCost = 1536;

using Clock = std::chrono::steady_clock;
constexpr int64_t noneHeld = INT64_MAX;
constexpr std::chrono::milliseconds pausedRecheck{10};

} // namespace

struct Worker {
    bus::Bus* bus = nullptr;
    Pool* pool = nullptr;
    Fd epoll;
    Fd doorbell; // an eventfd: new connections, woken reads, stop

    // Guards the five below, filled by other threads. Taken inside the bus lock
    // (publish wakes readers while it holds it) and never around it, and no
    // thread holds two workers' at once.
    std::mutex inboxMu;
    std::vector<Fd> arrivals;
    std::vector<uint64_t> woken;
    bool stopping = false;
    bool shed = false; // the pool is past its budget of incomplete bytes and this worker holds the oldest
    bool rung = false; // the doorbell was written since the worker last emptied the inbox

    // When the oldest bytes any of its connections holds arrived, in steady
    // clock ticks (noneHeld for none): other workers look here to find whom to shed.
    std::atomic<int64_t> oldestHeld{noneHeld};

    // The thread's own: the functions below that take a Worker run on its
    // thread and take no lock, unless they say otherwise.
    std::unordered_map<uint64_t, Connection> conns;
    uint64_t lastId = inboxId;
    std::vector<uint8_t> scratch;
    std::set<std::pair<Clock::time_point, uint64_t>> held; // connections holding bytes, oldest first
    std::vector<uint64_t> paused; // not read while the pool is past its budget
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

// Called by publish, with the bus lock held shared, for all of this worker's
// readers that one event reached; takes inboxMu.
void wakeReaders(void* owner, const uint64_t* ids, size_t count)
{
    Worker& w = *static_cast<Worker*>(owner);
    std::lock_guard lock(w.inboxMu);
    w.woken.insert(w.woken.end(), ids, ids + count);
    ring(w);
}

void publishOldest(Worker& w)
{
    w.oldestHeld.store(w.held.empty() ? noneHeld : w.held.begin()->first.time_since_epoch().count());
}

// Memory freed in this worker; past the threshold it is given back soon.
// Takes the pool's trimMu to wake the trimmer.
void released(Worker& w, size_t bytes)
{
    const size_t before = w.pool->releasedBytes.fetch_add(bytes);
    if (before < trimThreshold && before + bytes >= trimThreshold) {
        std::lock_guard lock(w.pool->trimMu);
        w.pool->trimWanted.notify_one();
    }
}

void stopHolding(Worker& w, uint64_t id, Connection& c)
{
    if (c.heldSince) w.held.erase({*c.heldSince, id});
    c.heldSince.reset();
    publishOldest(w);
}

// About what ending the connection gives back.
size_t footprint(const Connection& c)
{
    size_t bytes = c.heldBytes + c.out.capacity();
    for (const auto& [fid, entry] : c.files.fids) {
        bytes += fidCost + entry.filter.capacity() + entry.buf.capacity();
        if (entry.events) bytes += subscriptionCost + entry.filter.size();
    }
    return bytes;
}

void end(Worker& w, uint64_t id)
{
    auto it = w.conns.find(id);
    if (it == w.conns.end()) return;
    Connection& c = it->second;
    stopHolding(w, id, c);
    w.pool->incompleteBytes.fetch_sub(c.heldBytes);
    const size_t bytes = footprint(c);
    endConnection(c); // closing the socket also takes it out of the epoll set
    w.conns.erase(it);
    w.pool->connections.fetch_sub(1);
    released(w, bytes);
}

// Ends the connections holding the oldest incomplete bytes of the pool while it
// is past its budget: this worker's own, or it asks the worker that holds them,
// under that worker's inboxMu.
void shedOldest(Worker& w)
{
    Pool& pool = *w.pool;
    while (pool.incompleteBytes.load() > pool.limits.incompleteBudget) {
        Worker* oldest = nullptr;
        int64_t since = noneHeld;
        for (auto& other : pool.workers) {
            const int64_t t = other->oldestHeld.load();
            if (t < since) {
                since = t;
                oldest = other.get();
            }
        }
        if (!oldest) return;
        if (oldest != &w) {
            std::lock_guard lock(oldest->inboxMu);
            oldest->shed = true;
            ring(*oldest);
            return;
        }
        end(w, w.held.begin()->second);
    }
}

// Counts what the connection holds against the pool's budget and notes since
// when it has held bytes while waiting for the client: the time a message may
// stay incomplete starts again whenever the connection goes back to reading,
// and for each new message, so that a client that keeps the next one half
// sent, each finished in time, is not taken for one that never finishes.
void account(Worker& w, uint64_t id, Connection& c, Want want)
{
    const size_t bytes = c.in.empty() ? 0 : c.in.capacity();
    if (bytes != c.heldBytes) {
        if (bytes > c.heldBytes) {
            w.pool->incompleteBytes.fetch_add(bytes - c.heldBytes);
        } else {
            w.pool->incompleteBytes.fetch_sub(c.heldBytes - bytes);
            released(w, c.heldBytes - bytes);
        }
        c.heldBytes = bytes;
    }
    const bool resumes = (want == Want::read && c.state != Want::read) || std::exchange(c.tookMessages, false);
    c.state = want;
    if (bytes == 0) {
        if (c.heldSince) stopHolding(w, id, c);
    } else if (!c.heldSince || resumes) {
        if (c.heldSince) w.held.erase({*c.heldSince, id});
        c.heldSince = Clock::now();
        w.held.insert({*c.heldSince, id});
        publishOldest(w);
    }
    if (w.pool->incompleteBytes.load() > w.pool->limits.incompleteBudget) shedOldest(w);
}

// Ends every connection whose message stayed incomplete past its time. One
// that holds bytes while it waits for a reply to go out is not waiting for its
// client: its time starts again.
void endOverdue(Worker& w, Clock::time_point now)
{
    const auto timeout = w.pool->limits.incompleteTimeout;
    while (!w.held.empty() && w.held.begin()->first + timeout <= now) {
        const uint64_t id = w.held.begin()->second;
        Connection& c = w.conns.at(id);
        if (c.state == Want::read) {
            end(w, id);
            continue;
        }
        w.held.erase(w.held.begin());
        c.heldSince = now;
        w.held.insert({now, id});
        publishOldest(w);
    }
}

// The trimmer's thread: a while after a megabyte or more has been freed, all
// that was freed meanwhile goes back at once. Holds trimMu but while it trims.
void trimWhenFreed(Pool& pool)
{
    std::unique_lock lock(pool.trimMu);
    for (;;) {
        pool.trimWanted.wait(lock, [&] { return pool.trimStopping || pool.releasedBytes.load() >= trimThreshold; });
        if (pool.trimStopping) return;
        if (pool.trimWanted.wait_for(lock, trimDelay, [&] { return pool.trimStopping; })) return;
        pool.releasedBytes.store(0);
        lock.unlock();
#ifdef __GLIBC__
        ::malloc_trim(0);
#endif
        lock.lock();
    }
}

bool overBudget(const Worker& w)
{
    return w.pool->incompleteBytes.load() > w.pool->limits.incompleteBudget;
}

// Past the budget, no connection is read, since any read may add incomplete
// bytes, until ending the oldest has brought the pool back under it.
bool pausedForBudget(Worker& w, uint64_t id)
{
    if (!overBudget(w)) return false;
    shedOldest(w);
    if (!overBudget(w)) return false;
    auto it = w.conns.find(id);
    if (it == w.conns.end()) return true;
    epoll_event ev{};
    ev.data.u64 = id; // only a hang-up
    if (::epoll_ctl(w.epoll.get(), EPOLL_CTL_MOD, it->second.socket.get(), &ev) < 0) {
        end(w, id);
        return true;
    }
    it->second.polled = 0;
    w.paused.push_back(id);
    return true;
}

void resumeReading(Worker& w)
{
    if (w.paused.empty() || overBudget(w)) return;
    for (uint64_t id : w.paused) {
        auto it = w.conns.find(id);
        if (it == w.conns.end() || it->second.polled != 0 || it->second.state != Want::read) continue;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = id;
        if (::epoll_ctl(w.epoll.get(), EPOLL_CTL_MOD, it->second.socket.get(), &ev) < 0) {
            end(w, id);
            continue;
        }
        it->second.polled = EPOLLIN;
    }
    w.paused.clear();
}

// How long epoll may wait: until the next overdue message, and while
// connections are paused, a little, to look at the budget again.
int waitMillis(const Worker& w, Clock::time_point now)
{
    std::optional<Clock::time_point> next;
    if (!w.paused.empty()) next = now + pausedRecheck;
    if (!w.held.empty()) {
        const Clock::time_point due = w.held.begin()->first + w.pool->limits.incompleteTimeout;
        if (!next || due < *next) next = due;
    }
    if (!next) return -1;
    if (*next <= now) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
    return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
}

uint32_t readinessFor(Want want)
{
    switch (want) {
    case Want::read: return EPOLLIN;
    case Want::write: return EPOLLOUT;
    default: return 0; // a waiting read: only a hang-up, which is always reported
    }
}

void apply(Worker& w, uint64_t id, Connection& c, Want want)
{
    if (want == Want::end) return end(w, id);
    account(w, id, c, want);
    if (w.conns.find(id) == w.conns.end()) return; // shed for the budget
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
    Connection& c = it->second;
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
        w.pool->connections.fetch_sub(1);
        return;
    }
    Connection& c = w.conns[id];
    c.socket = std::move(socket);
    c.polled = EPOLLIN;
    c.files.bus = w.bus;
    c.files.limits = &w.pool->limits;
    c.files.waiter = bus::Waiter{wakeReaders, &w, id};
}

// Takes inboxMu once, to swap out what other threads left. False once the
// worker is to stop.
bool emptyInbox(Worker& w)
{
    uint64_t count;
    while (::read(w.doorbell.get(), &count, sizeof count) < 0 && errno == EINTR) {
    }
    std::vector<Fd> arrivals;
    std::vector<uint64_t> woken;
    bool stopping;
    bool shed;
    {
        std::lock_guard lock(w.inboxMu);
        arrivals.swap(w.arrivals);
        woken.swap(w.woken);
        stopping = w.stopping;
        shed = std::exchange(w.shed, false);
        w.rung = false;
    }
    if (stopping) {
        w.pool->connections.fetch_sub(arrivals.size()); // closed unserved
        return false;
    }
    for (Fd& socket : arrivals) adopt(w, std::move(socket));
    for (uint64_t id : woken) step(w, id, [](Connection& c) { return onWoken(c); });
    if (shed) shedOldest(w);
    return true;
}

// The worker's loop; takes inboxMu through emptyInbox, and on its way out.
void run(Worker& w)
{
    std::array<epoll_event, eventsPerWait> events;
    bool serving = true;
    while (serving) {
        const int n = ::epoll_wait(w.epoll.get(), events.data(), eventsPerWait, waitMillis(w, Clock::now()));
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
            if ((ready & EPOLLIN) && !pausedForBudget(w, id)) {
                step(w, id, [&](Connection& c) { return onReadable(c, w.scratch); });
            }
            if (ready & EPOLLOUT) step(w, id, [](Connection& c) { return onWritable(c); });
            // A full hang-up; a client that only stopped writing is seen by its read.
            if (ready & (EPOLLHUP | EPOLLERR)) end(w, id);
        }
        const Clock::time_point now = Clock::now();
        resumeReading(w);
        endOverdue(w, now);
    }
    while (!w.conns.empty()) end(w, w.conns.begin()->first);
    std::lock_guard lock(w.inboxMu);
    w.pool->connections.fetch_sub(w.arrivals.size());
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

PoolResult startWorkers(bus::Bus& bus, unsigned count, const ServerOptions& limits)
{
    PoolResult result;
    auto pool = std::make_unique<Pool>();
    pool->limits = limits;
    pool->spare = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    pool->mostConnections = connectionMaximum(limits.maxConnections);
    if (count == 0) count = defaultWorkerCount();
    for (unsigned i = 0; i < count; ++i) {
        auto w = std::make_unique<Worker>();
        w->bus = &bus;
        w->pool = pool.get();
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
    try {
        Pool& self = *pool;
        pool->trimmer = std::thread([&self] { trimWhenFreed(self); });
    } catch (const std::system_error& failure) {
        result.error = std::string("workers: cannot start a thread: ") + failure.what();
        return result;
    }
    result.pool = std::move(pool);
    return result;
}

// From the accept loop's thread; takes that worker's inboxMu.
void handOff(Pool& pool, Fd connection)
{
    Worker& w = *pool.workers[pool.next.fetch_add(1) % pool.workers.size()];
    pool.connections.fetch_add(1);
    std::lock_guard lock(w.inboxMu);
    if (w.stopping) {
        pool.connections.fetch_sub(1);
        return; // closed as it goes out of scope
    }
    w.arrivals.push_back(std::move(connection));
    ring(w);
}

// Takes trimMu, then each worker's inboxMu in turn, and joins with none held.
void stopWorkers(Pool& pool)
{
    {
        std::lock_guard lock(pool.trimMu);
        pool.trimStopping = true;
        pool.trimWanted.notify_one();
    }
    if (pool.trimmer.joinable()) pool.trimmer.join();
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

} // namespace tidelark::workers
