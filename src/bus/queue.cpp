#include "bus/queue.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace tidelark::bus {
namespace {

void wake(int fd)
{
    const uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void drain(int fd)
{
    uint64_t count;
    while (::read(fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

SharedEvent popHead(EventQueue& q)
{
    SharedEvent event = std::move(q.ring[q.head]);
    q.head = (q.head + 1) % eventQueueCapacity;
    --q.count;
    return event;
}

void forget(EventQueue& q, Waiter* w)
{
    q.waiters.erase(std::remove(q.waiters.begin(), q.waiters.end(), w), q.waiters.end());
}

} // namespace

Fd makeWakeFd()
{
    return Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

bool offer(EventQueue& q, SharedEvent event)
{
    std::lock_guard lock(q.mu);
    if (!q.waiters.empty()) {
        Waiter* w = q.waiters.front();
        q.waiters.erase(q.waiters.begin());
        w->handed = std::move(event);
        // Under the lock: the taker cannot leave, and close its eventfd, before it takes the lock.
        wake(w->wakeFd);
        return true;
    }
    if (q.count == eventQueueCapacity) return false;
    q.ring[(q.head + q.count) % eventQueueCapacity] = std::move(event);
    ++q.count;
    return true;
}

TakeResult take(EventQueue& q, int wakeFd, int hangupFd)
{
    Waiter self{wakeFd, nullptr};
    {
        std::lock_guard lock(q.mu);
        if (q.count > 0) return {TakeStatus::event, popHead(q)};
        if (q.closed) return {TakeStatus::closed, nullptr};
        q.waiters.push_back(&self);
    }
    for (;;) {
        // Asking for no events on the socket reports only a hang-up or an error.
        pollfd fds[2] = {{wakeFd, POLLIN, 0}, {hangupFd, 0, 0}};
        const int ready = ::poll(fds, 2, -1);
        const bool pollFailed = ready < 0 && errno != EINTR;
        const bool hungUp = ready > 0 && (fds[1].revents & (POLLHUP | POLLERR)) != 0;
        if (ready > 0 && (fds[0].revents & POLLIN)) drain(wakeFd);
        std::lock_guard lock(q.mu);
        if (self.handed) return {TakeStatus::event, std::move(self.handed)};
        if (q.closed) {
            forget(q, &self);
            return {TakeStatus::closed, nullptr};
        }
        if (hungUp || pollFailed) {
            forget(q, &self);
            return {TakeStatus::hungUp, nullptr};
        }
    }
}

void close(EventQueue& q)
{
    std::lock_guard lock(q.mu);
    q.closed = true;
    for (Waiter* w : q.waiters) wake(w->wakeFd);
    q.waiters.clear();
}

size_t queuedCount(EventQueue& q)
{
    std::lock_guard lock(q.mu);
    return q.count;
}

} // namespace tidelark::bus
