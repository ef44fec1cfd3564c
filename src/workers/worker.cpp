#include "workers/worker.h"

#include <fcntl.h>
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
#include <system_error>
#include <thread>

#include "access/access.h"
#include "sys/cpurelax.h"
#include "sys/log.h"
#include "sys/pollwindow.h"
#include "workers/connection.h"
#include "workers/workerstate.h"

namespace tidelark::workers {
namespace {

// One read takes at most this much from a connection; shared by all of a worker's connections.
constexpr size_t scratchSize = 64 * 1024;
constexpr int eventsPerWait = 256;

constexpr std::chrono::milliseconds pausedRecheck{10};
// Connections closed are clunked for at most about this long at a time, then
// the worker looks at its other clients again.
constexpr std::chrono::microseconds endingSlice{1000};
// Requests that change the subscriptions, put off while the worker looks at
// its other clients, are answered for at most about this long at a time.
constexpr std::chrono::microseconds turnSlice{1000};
} // namespace

void ring(Worker& w)
{
    w.rung.store(true, std::memory_order_relaxed);
    if (w.awake || w.belled) return; // it looks before it waits, or the eventfd is readable still
    w.belled = true;
    const uint64_t one = 1;
    while (::write(w.doorbell.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

namespace {

// Called by publish, with the bus lock held shared, for all of this worker's
// readers that one event reached; takes inboxMu.
void wakeReaders(void* owner, const uint64_t* ids, size_t count)
{
    Worker& w = *static_cast<Worker*>(owner);
    std::lock_guard lock(w.inboxMu);
    w.woken.insert(w.woken.end(), ids, ids + count);
    ring(w);
}

} // namespace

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

namespace {

// Clunks the fids of connections ended, the oldest first, until the time is
// up (at least one); each takes the bus lock a step at a time.
void finishEnds(Worker& w, Clock::time_point until)
{
    while (!w.ending.empty()) {
        auto it = w.conns.find(w.ending.front());
        w.ending.pop_front();
        if (it == w.conns.end()) continue;
        const size_t bytes = it->second.out.capacity() + fileserver::footprint(it->second.files);
        endConnection(it->second);
        w.conns.erase(it);
        released(w.pool->giveBack, bytes);
        if (Clock::now() >= until) return;
    }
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

// A connection that must not be read for now (its reads wait, or it waits
// for its turn) keeps EPOLLIN as it is: most clients send nothing meanwhile,
// and taking the interest off and putting it back cost two epoll_ctl calls a
// reply. It comes off only once the socket turns readable (holdOff).
uint32_t readinessFor(Want want, uint32_t polled)
{
    switch (want) {
    case Want::read: return EPOLLIN;
    case Want::write: return EPOLLOUT;
    default: return polled == EPOLLOUT ? uint32_t{EPOLLIN} : polled; // a hang-up is always reported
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
    const uint32_t events = readinessFor(want, c.polled);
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

// The socket of a connection that must not be read turned readable: epoll
// is level-triggered and would report it at every wait, so its interest is
// taken off until its state changes (apply puts it back).
void holdOff(Worker& w, uint64_t id, Connection& c)
{
    const uint32_t events = c.state == Want::write ? uint32_t{EPOLLOUT} : 0u;
    if (events == c.polled) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = id;
    if (::epoll_ctl(w.epoll.get(), EPOLL_CTL_MOD, c.socket.get(), &ev) < 0) return end(w, id);
    c.polled = events;
}

void onSocketReadable(Worker& w, uint64_t id)
{
    auto it = w.conns.find(id);
    if (it == w.conns.end() || it->second.ending) return;
    if (it->second.state != Want::read) return holdOff(w, id, it->second);
    if (pausedForBudget(w, id)) return;
    step(w, id, [&](Connection& c) { return onReadable(c, w.scratch); });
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
    c.files.hooks = &w.pool->hooks;
    // Who connected, as the kernel recorded it at connect and the user database says now.
    if (w.pool->hooks.access) c.files.client = access::clientOfSocket(c.socket.get());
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

// Looks for work, awake, for the width of w.poll at most: true once something came (the
// inbox filled, or `n` epoll events, or an error in n), false when the time is up.
bool pollAwhile(Worker& w, std::array<epoll_event, eventsPerWait>& events, int& n)
{
    const Clock::time_point until = Clock::now() + w.poll.width;
    for (;;) {
        n = 0;
        if (w.rung.load(std::memory_order_relaxed)) return true;
        n = ::epoll_wait(w.epoll.get(), events.data(), eventsPerWait, 0);
        if (n != 0) return true;
        for (int i = 0; i < 16; ++i) cpuRelax();
        if (Clock::now() >= until) return false;
    }
}

// How the worker came by the work of a pass of its loop, for its window of polling.
enum class Found { asleep, polling, quickWake };

// Waits for work: first, while the window is open, polling awake; then asleep
// in epoll_wait, unless the inbox already holds something. `waiting` is set
// when the inbox is to be looked at after the events.
int waitForWork(Worker& w, std::array<epoll_event, eventsPerWait>& events, bool& waiting, Found& found)
{
    int n = 0;
    found = Found::asleep;
    const bool mayPoll = isOpen(w.poll) && w.ending.empty() && w.putOff.empty();
    if (mayPoll) {
        // Awake, as publishers see it, so that they ring no doorbell meanwhile.
        if (!w.awake) {
            std::lock_guard lock(w.inboxMu);
            w.awake = true;
        }
        if (pollAwhile(w, events, n)) {
            found = Found::polling;
            waiting = true;
            return n;
        }
        narrow(w.poll);
    }
    // What came while the worker was busy is taken without a wait, or a doorbell.
    waiting = inboxWaits(w);
    if (waiting) return ::epoll_wait(w.epoll.get(), events.data(), eventsPerWait, 0);
    const Clock::time_point asleep = Clock::now();
    n = ::epoll_wait(w.epoll.get(), events.data(), eventsPerWait, waitMillis(w, asleep));
    if (n > 0 && Clock::now() - asleep < PollWindow::quickWake) found = Found::quickWake;
    return n;
}

// Polling pays where a client waits for the worker: the window widens only
// for a pass that sent something. Requests that only wait (a fan-out's
// readers sending their next Tread) are taken asleep, at a wake-up's cost
// instead of a spin's.
void tunePoll(Worker& w, Found found, bool sent)
{
    if (found != Found::asleep && sent) widen(w.poll);
    else if (found == Found::polling) narrow(w.poll);
}

// The worker's loop; takes inboxMu through inboxWaits and emptyInbox, and on
// its way out.
void run(Worker& w)
{
    std::array<epoll_event, eventsPerWait> events;
    bool serving = true;
    while (serving) {
        bool waiting = false;
        Found found = Found::asleep;
        const int n = waitForWork(w, events, waiting, found);
        const uint64_t sendsBefore = sendsOnThisThread();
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
            if (ready & EPOLLIN) onSocketReadable(w, id);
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
        tunePoll(w, found, sendsOnThisThread() != sendsBefore);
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

PoolResult startWorkers(bus::Bus& bus, unsigned count, const Limits& limits, fileserver::Hooks hooks)
{
    PoolResult result;
    auto pool = std::make_unique<Pool>();
    pool->limits = limits;
    pool->hooks = std::move(hooks);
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
