#pragma once

#include <atomic>
#include <cstddef>

#include "sys/fd.h"
#include "workers/worker.h"

namespace tidelark {

// What the accept loop keeps of its own: the connection maximum and a spare
// descriptor.
struct Acceptor {
    size_t mostConnections = 0; // the limit's maxConnections, as the descriptor limit allows
    // Out of descriptors, the loop lets this one go to accept the waiting
    // client and close it, then opens it again.
    Fd spare;
};

// Opens the spare, then fixes the maximum by what is left beside it.
Acceptor openAcceptor(size_t maxConnections);

// Accepts connections and hands each to a worker, until *stop is set and the
// listener is shut down to wake the loop. A client past the maximum, or
// one that arrives when the process is out of descriptors, is accepted and
// closed at once.
void acceptLoop(int listenFd, Acceptor& acceptor, workers::Pool& pool, const std::atomic<bool>* stop = nullptr);

} // namespace tidelark
