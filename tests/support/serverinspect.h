#pragma once

// What tests look at inside a running server past its public API, kept in this
// one place: a change inside the server changes this file, not the tests.

#include <cstddef>

#include "sys/rwlock.h"
#include "tidelark/server.h"

namespace tidelark::workers {
struct Pool;
}

namespace tidelark::testing {

// Bytes of incomplete messages its connections hold now; 0 once stopped.
size_t incompleteBytesHeld(Server& server);

// Its subscriptions whose queue is full: each holds eventQueueCapacity events.
size_t fullQueueCount(Server& server);

// Its subscriptions whose reader's read waits at the queue: an event
// published now is handed to that read.
size_t waitingReadCount(Server& server);

// Its event-loop threads, for the tests of the workers themselves; valid
// until the server is stopped.
workers::Pool& workersOf(Server& server);

// Its bus's lock, for a test that holds it to line the workers' turns up.
PhaseFairMutex& busLockOf(Server& server);

} // namespace tidelark::testing
