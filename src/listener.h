#pragma once

#include <atomic>

#include "workers/worker.h"

namespace tidelark {

// Accepts connections and hands each to a worker, until *stop is set and the
// listener is shut down to wake the loop. A client past the pool's maximum, or
// one that arrives when the process is out of descriptors, is accepted and
// closed at once.
void acceptLoop(int listenFd, workers::Pool& pool, const std::atomic<bool>* stop = nullptr);

} // namespace tidelark
