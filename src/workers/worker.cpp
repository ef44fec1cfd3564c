#include "workers/worker.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "access/access.h"
#include "bus/topic.h"
#include "sys/log.h"
#include "workers/connection.h"

namespace tidelark::workers {
namespace {

// One read takes at most this much from a connection; shared by all of a worker's connections.
constexpr size_t scratchSize = 64 * 1024;
constexpr int eventsPerWait = 256;
constexpr uint64_t inboxId = 0; // the epoll tag of the worker's own eventfd

// What a fid costs beyond its strings: its table node and, subscribed, its
// queue, the bus's entry and a full ring of events.
constexpr size_t fidCost = 128;
constexpr size_t subscriptionCost = 1536;
// What each segment of a subscribed filter costs the index: a node, its
// branches and a table entry, unless another filter shares them.
constexpr size_t indexSegmentCost = 320;

constexpr std::chrono::milliseconds pausedRecheck{10};
// Connections closed are clunked for at most about this long at a time, then
// the worker looks at its other clients again.
constexpr std::chrono::microseconds endingSlice{1000};
// Requests that change the subscriptions, put off while the worker looks at
// its other clients, are answered for at most about this long at a time.
constexpr std::chrono::microseconds turnSlice{1000};
// A worker that keeps finding work looks for more, awake, for up to this long
// before it sleeps: a thread asleep takes tens of microseconds to wake on a
// busy machine, and while it is awake no one rings its doorbell. The window
// starts at firstPoll, doubles each time it finds work, and halves to nothing
// each time it does not; it opens again only after a sleep shorter than
// quickWake, so a trickle of events costs no polling.
constexpr std::chrono::nanoseconds pollMax{20'000};
constexpr std::chrono::nanoseconds firstPoll{2'500};
constexpr std::chrono::nanoseconds quickWake{2 * pollMax};

} // namespace

struct Worker {
    bus::Bus* bus = nullptr;
    Pool* pool = nullptr;
    Fd epoll;
    Fd doorbell; // an eventfd: new connections, woken reads, stop

    // Guards the seven below, filled by other threads. Taken inside the bus lock
    // (publish wakes readers while it holds it) and never around it, and no
    // thread holds two workers' at once.
    std::mutex inboxMu;
    std::vector<Fd> arrivals;
    std::vector<uint64_t> woken;
    bool stopping = false;
    bool shed = false; // the pool is past its budget of incomplete bytes and this worker holds the most
    // The inbox was filled since the worker last emptied it: written under
    // inboxMu, and read without it by the worker between events, so that a
    // crowd ending at once does not keep woken readers waiting.
    std::atomic<bool> rung{false};
    // The worker looks at its inbox, under inboxMu, before its next wait: what
    // arrives meanwhile needs no doorbell. Cleared by the worker only under
    // inboxMu and only when it finds the inbox empty, so no arrival is missed;
    // set again under inboxMu when it empties the inbox or starts to poll.
    bool awake = true;
    bool belled = false; // the eventfd was written and not yet read

    BudgetShare* share = nullptr; // its part of the pool's budget
    // The thread's own: the functions below that take a Worker run on its
    // thread and take no lock, unless they say otherwise.
    std::unordered_map<uint64_t, Connection> conns;
    uint64_t lastId = inboxId;
    std::vector<uint8_t> scratch;
    std::vector<uint64_t> paused; // not read while the pool is past its budget
    std::deque<uint64_t> ending;  // closed, their fids still to be clunked, in the order they ended
    std::deque<uint64_t> putOff;  // each waiting to change the subscriptions, in the order they came
    std::chrono::nanoseconds pollFor{0}; // how long it looks for work before it sleeps
    std::thread thread;
};

namespace {

// Under inboxMu, after filling the inbox. Writes the eventfd only while the
// worker sleeps, and at most once for all that arrives before it looks. The
// rule against a lost wake-up: `awake` is read here and cleared by
// inboxWaits under the same inboxMu, so either this arrival is in the inbox
// when inboxWaits looks (and the worker does not sleep) or inboxWaits went
// first and this sees the worker asleep and writes.
void ring(Worker& w)
{
    w.rung.store(true, std::memory_order_relaxed);
    if (w.awake || w.belled) return; // it looks before it waits, or the eventfd is readable still
    w.belled = true;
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

// About what ending the connection gives back, besides what the budget counts.
size_t footprint(const Connection& c)
{
    size_t bytes = c.out.capacity();
    for (const auto& [fid, entry] : c.files.fids) {
        bytes += fidCost + entry.filter.capacity();
        if (entry.events)
            bytes += subscriptionCost + entry.filter.size() + indexSegmentCost * bus::segmentCount(entry.filter);
    }
    return bytes;
}

// Ends the connection for its client and the budget at once: its socket is
// closed (which takes it out of the epoll set) and what it held let go. Its
// fids are clunked by finishEnds, a slice at a time: a crowd leaving at once
// would otherwise keep this worker's other clients waiting for all of it.
void end(Worker& w, uint64_t id)
{
    auto it = w.conns.find(id);
    if (it == w.conns.end() || it->second.ending) return;
    Connection& c = it->second;
    released(w.pool->giveBack, letGo(w.pool->budget, *w.share, id, c.held));
    c.socket.reset();
    c.ending = true;
    w.pool->connections.fetch_sub(1);
    w.ending.push_back(id);
}

// Clunks the fids of connections ended, the oldest first, until the time is
// up (at least one); each takes the bus lock a step at a time.
void finishEnds(Worker& w, Clock::time_point until)
{
    while (!w.ending.empty()) {
        auto it = w.conns.find(w.ending.front());
        w.ending.pop_front();
        if (it == w.conns.end()) continue;
        const size_t bytes = footprint(it->second);
        endConnection(it->second);
        w.conns.erase(it);
        released(w.pool->giveBack, bytes);
        if (Clock::now() >= until) return;
    }
}

// While the pool is past its budget, ends the connections the budget names:
// this worker's own, or it asks the worker that holds them, under that
// worker's inboxMu.
void shedMost(Worker& w)
{
    for (;;) {
        const Shedding s = whomToShed(w.pool->budget, *w.share);
        if (s.end) {
            countRefusal(w.pool->limits.refusals, Bound::incompleteBudget);
            end(w, *s.end);
            continue;
        }
        if (s.ask) {
            Worker& other = *w.pool->workers[*s.ask];
            std::lock_guard lock(other.inboxMu);
            other.shed = true;
            ring(other);
        }
        return;
    }
}

// What the budget ranks a connection by: the bytes it holds to within a power
// of two, so that of two whose messages are about as large the older goes
// first, however far each has come.
size_t heldRank(size_t held)
{
    return static_cast<size_t>(std::bit_width(held));
}

// Counts what the connection holds against the pool's budget; the budget
// notes since when it has held bytes while waiting for the client.
void account(Worker& w, uint64_t id, Connection& c, Want want)
{
    // A write still being published holds its message as it did arriving.
    const size_t writing = c.files.publishing ? c.files.publishing->request.data.capacity() : 0;
    const size_t bytes = (c.in.empty() ? 0 : c.in.capacity()) + writing;
    c.state = want;
    if (bytes == 0 && c.held.bytes == 0) return; // the usual case, with nothing to count
    const size_t freed =
        hold(w.pool->budget, *w.share, id, c.held, bytes, heldRank(c.in.size() + writing), want == Want::read, c.taken,
             Clock::now());
    released(w.pool->giveBack, freed);
    if (overBudget(w.pool->budget)) shedMost(w);
}

// Ends every connection whose message stayed incomplete past its time.
void endOverdue(Worker& w, Clock::time_point now)
{
    while (const std::optional<uint64_t> id = nextOverdue(w.pool->budget, *w.share, now)) {
        countRefusal(w.pool->limits.refusals, Bound::incompleteTimeout);
        end(w, *id);
    }
}

// Past the budget, no connection is read, since any read may add incomplete
// bytes, until ending those that hold the most has brought the pool back under it.
bool pausedForBudget(Worker& w, uint64_t id)
{
    if (!overBudget(w.pool->budget)) return false;
    shedMost(w);
    if (!overBudget(w.pool->budget)) return false;
    auto it = w.conns.find(id);
    if (it == w.conns.end() || it->second.ending) return true;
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
    if (w.paused.empty() || overBudget(w.pool->budget)) return;
    for (uint64_t id : w.paused) {
        auto it = w.conns.find(id);
        if (it == w.conns.end() || it->second.ending || it->second.polled != 0 || it->second.state != Want::read) continue;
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
    if (!w.ending.empty() || !w.putOff.empty()) return 0;
    std::optional<Clock::time_point> next;
    if (!w.paused.empty()) next = now + pausedRecheck;
    if (const std::optional<Clock::time_point> due = nextDue(w.pool->budget, *w.share)) {
        if (!next || *due < *next) next = *due;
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
    if (c.ending) return; // shed for the budget
    if (want == Want::more && !c.listed) {
        c.listed = true;
        w.putOff.push_back(id);
    }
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
    if (it == w.conns.end() || it->second.ending) return; // ended before its wake-up came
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

// A subscribe or unsubscribe waits its turn of the bus's lock behind every
// other worker's, so a worker that answered them as their connections became
// readable kept its other clients (a reader whose events are waiting, a Tread
// away) waiting for all of them. They are put off instead, and answered here
// between epoll waits, one per connection in turn, the oldest first, until the
// time is up (at least one).
void takeTurns(Worker& w, Clock::time_point until)
{
    while (!w.putOff.empty()) {
        const uint64_t id = w.putOff.front();
        w.putOff.pop_front();
        auto it = w.conns.find(id);
        if (it == w.conns.end()) continue;
        it->second.listed = false;
        step(w, id, [](Connection& c) { return onTurn(c); });
        if (Clock::now() >= until) return;
    }
}

// A client that closed is ended, unless requests it sent before wait to be
// answered (put off for their turn, or behind replies the socket would not
// take): those are still carried out, their replies dropped, and then it ends.
// Reads still waiting for events end it with what is behind them, as their
// events may never come.
void hangUp(Worker& w, uint64_t id, bool error)
{
    auto it = w.conns.find(id);
    if (it == w.conns.end() || it->second.ending) return;
    Connection& c = it->second;
    if (error) return end(w, id);
    switch (c.state) {
    case Want::more: return clientGone(c); // its turn comes; reported again until then
    case Want::write: return step(w, id, [](Connection& conn) { return onHungUp(conn); });
    default: return end(w, id);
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
    // Who connected, as the kernel recorded it at connect and the user database says now.
    if (w.pool->limits.access) c.files.client = access::clientOfSocket(c.socket.get());
    c.files.waiter = bus::Waiter{wakeReaders, &w, id};
    c.files.publishStep = servingSlice;
}

// Takes inboxMu once, just before the worker's wait: true when the inbox
// holds something (the wait is then only a look), else the worker is asleep
// from now on and ring writes the eventfd for what comes. See ring for why
// nothing is lost between the two.
bool inboxWaits(Worker& w)
{
    std::lock_guard lock(w.inboxMu);
    if (!w.arrivals.empty() || !w.woken.empty() || w.stopping || w.shed) return true;
    w.awake = false;
    w.rung.store(false, std::memory_order_relaxed);
    return false;
}

// Takes inboxMu once, to swap out what other threads left; `rang` when the
// eventfd woke the worker, to be read. The worker is awake from here to its
// next inboxWaits. False once the worker is to stop.
bool emptyInbox(Worker& w, bool rang)
{
    uint64_t count;
    while (rang && ::read(w.doorbell.get(), &count, sizeof count) < 0 && errno == EINTR) {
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
        w.rung.store(false, std::memory_order_relaxed);
        w.awake = true;
        if (rang) w.belled = false;
    }
    if (stopping) {
        w.pool->connections.fetch_sub(arrivals.size()); // closed unserved
        return false;
    }
    for (Fd& socket : arrivals) adopt(w, std::move(socket));
    for (uint64_t id : woken) step(w, id, [](Connection& c) { return onWoken(c); });
    if (shed) shedMost(w);
    return true;
}

void relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Looks for work, awake, for w.pollFor at most: true once something came (the
// inbox filled, or `n` epoll events, or an error in n), false when the time is up.
bool pollAwhile(Worker& w, std::array<epoll_event, eventsPerWait>& events, int& n)
{
    const Clock::time_point until = Clock::now() + w.pollFor;
    for (;;) {
        n = 0;
        if (w.rung.load(std::memory_order_relaxed)) return true;
        n = ::epoll_wait(w.epoll.get(), events.data(), eventsPerWait, 0);
        if (n != 0) return true;
        for (int i = 0; i < 16; ++i) relax();
        if (Clock::now() >= until) return false;
    }
}

void widenPoll(Worker& w)
{
    w.pollFor = std::clamp(2 * w.pollFor, firstPoll, pollMax);
}

void narrowPoll(Worker& w)
{
    w.pollFor /= 2;
    if (w.pollFor < firstPoll) w.pollFor = std::chrono::nanoseconds{0};
}

// Waits for work: first, while the window is open, polling awake; then asleep
// in epoll_wait, unless the inbox already holds something. `waiting` is set
// when the inbox is to be looked at after the events.
int waitForWork(Worker& w, std::array<epoll_event, eventsPerWait>& events, bool& waiting)
{
    int n = 0;
    const bool mayPoll = w.pollFor.count() > 0 && w.ending.empty() && w.putOff.empty();
    if (mayPoll) {
        // Awake, as publishers see it, so that they ring no doorbell meanwhile.
        if (!w.awake) {
            std::lock_guard lock(w.inboxMu);
            w.awake = true;
        }
        if (pollAwhile(w, events, n)) {
            widenPoll(w);
            waiting = true;
            return n;
        }
        narrowPoll(w);
    }
    // What came while the worker was busy is taken without a wait, or a doorbell.
    waiting = inboxWaits(w);
    if (waiting) return ::epoll_wait(w.epoll.get(), events.data(), eventsPerWait, 0);
    const Clock::time_point asleep = Clock::now();
    n = ::epoll_wait(w.epoll.get(), events.data(), eventsPerWait, waitMillis(w, asleep));
    if (n > 0 && Clock::now() - asleep < quickWake) widenPoll(w);
    return n;
}

// The worker's loop; takes inboxMu through inboxWaits and emptyInbox, and on
// its way out.
void run(Worker& w)
{
    std::array<epoll_event, eventsPerWait> events;
    bool serving = true;
    while (serving) {
        bool waiting = false;
        const int n = waitForWork(w, events, waiting);
        if (n < 0 && errno != EINTR) {
            logLine(std::string("workers: epoll_wait: ") + std::strerror(errno) + "; a worker ends its connections");
            std::lock_guard lock(w.inboxMu);
            w.stopping = true; // connections handed to it from now on are closed at once
            break;
        }
        for (int i = 0; i < n; ++i) {
            const uint64_t id = events[i].data.u64;
            const uint32_t ready = events[i].events;
            if (id == inboxId || w.rung.load(std::memory_order_relaxed)) {
                serving = emptyInbox(w, id == inboxId) && serving;
                if (id == inboxId) continue;
            }
            if ((ready & EPOLLIN) && !pausedForBudget(w, id)) {
                step(w, id, [&](Connection& c) { return onReadable(c, w.scratch); });
            }
            if (ready & EPOLLOUT) step(w, id, [](Connection& c) { return onWritable(c); });
            // A full hang-up; a client that only stopped writing is seen by its read.
            if (ready & (EPOLLHUP | EPOLLERR)) hangUp(w, id, (ready & EPOLLERR) != 0);
        }
        if (waiting) serving = emptyInbox(w, false) && serving;
        const Clock::time_point now = Clock::now();
        resumeReading(w);
        endOverdue(w, now);
        finishEnds(w, now + endingSlice);
        takeTurns(w, Clock::now() + turnSlice);
    }
    std::vector<uint64_t> ids;
    for (const auto& [id, c] : w.conns) ids.push_back(id);
    for (uint64_t id : ids) end(w, id);
    finishEnds(w, Clock::time_point::max());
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

PoolResult startWorkers(bus::Bus& bus, unsigned count, const Limits& limits)
{
    PoolResult result;
    auto pool = std::make_unique<Pool>();
    pool->limits = limits;
    pool->budget.limit = limits.incompleteBudget;
    pool->budget.timeout = limits.incompleteTimeout;
    if (count == 0) count = defaultWorkerCount();
    for (unsigned i = 0; i < count; ++i) {
        auto w = std::make_unique<Worker>();
        w->bus = &bus;
        w->pool = pool.get();
        pool->budget.shares.push_back(std::make_unique<BudgetShare>());
        w->share = pool->budget.shares.back().get();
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
    result.error = startGiveBack(pool->giveBack);
    if (!result.error.empty()) return result;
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

// Stops the give-back, then takes each worker's inboxMu in turn, and joins with none held.
void stopWorkers(Pool& pool)
{
    stopGiveBack(pool.giveBack);
    for (auto& w : pool.workers) {
        std::lock_guard lock(w->inboxMu);
        w->stopping = true;
        ring(*w);
    }
    for (auto& w : pool.workers) {
        if (w->thread.joinable()) w->thread.join();
    }
}

} // namespace tidelark::workers
