#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sys/fd.h"

namespace tidelark::bus {

constexpr size_t eventQueueCapacity = 64;

struct Event {
    std::string Topic;
    std::string Payload;
};

// One published event, shared by every queue it was offered to.
using SharedEvent = std::shared_ptr<const Event>;

// A taker blocked in take(); an offer hands its event straight into `handed`.
struct Waiter {
    int wakeFd = -1;
    SharedEvent handed;
};

struct EventQueue {
    std::mutex mu;
    std::array<SharedEvent, eventQueueCapacity> ring;
    size_t head = 0;
    size_t count = 0;
    bool closed = false;
    std::vector<Waiter*> waiters; // oldest first
};

enum class TakeStatus { event, closed, hungUp };

struct TakeResult {
    TakeStatus status = TakeStatus::closed;
    SharedEvent event;
};

// An eventfd through which offers and closes wake a taker; invalid when the
// system refuses one.
Fd makeWakeFd();

// Never waits: hands the event to one waiting taker, else queues it if fewer
// than eventQueueCapacity are held, else drops it. True unless dropped.
bool offer(EventQueue& queue, SharedEvent event);

// Waits until an event is there or the queue is closed; a closed queue still
// yields what it holds. With hangupFd >= 0 the wait also ends when the peer of
// that socket has closed the connection entirely; the socket is never read.
TakeResult take(EventQueue& queue, int wakeFd, int hangupFd = -1);

// Closes the queue for good and wakes every waiting taker.
void close(EventQueue& queue);

size_t queuedCount(EventQueue& queue);

} // namespace tidelark::bus
