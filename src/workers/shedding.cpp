#include <sys/epoll.h>

#include <bit>
#include <optional>

#include "workers/workerstate.h"

namespace tidelark::workers {
namespace {

// What the budget ranks a connection by: the bytes it holds to within a power
// of two, so that of two whose messages are about as large the older goes
// first, however far each has come.
size_t heldRank(size_t held)
{
    return static_cast<size_t>(std::bit_width(held));
}

} // namespace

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

void endOverdue(Worker& w, Clock::time_point now)
{
    while (const std::optional<uint64_t> id = nextOverdue(w.pool->budget, *w.share, now)) {
        countRefusal(w.pool->limits.refusals, Bound::incompleteTimeout);
        end(w, *id);
    }
}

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

} // namespace tidelark::workers
