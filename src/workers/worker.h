#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "bus/bus.h"
#include "fileserver/hooks.h"
#include "sys/fd.h"
#include "sys/limits.h"
#include "workers/budget.h"
#include "workers/giveback.h"

namespace tidelark::workers {

struct Worker;

// A fixed set of event-loop threads, each owning the connections handed to it.
struct Pool {
    std::vector<std::unique_ptr<Worker>> workers;
    std::atomic<size_t> next{0};
    std::atomic<size_t> connections{0}; // handed off and not yet ended
    Limits limits; // the server's, for their bounds
    fileserver::Hooks hooks; // the server's, for its files
    Budget budget; // of incomplete bytes, limits.incompleteBudget
    GiveBack giveBack;
    Pool();
    ~Pool(); // stops the workers
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
};

struct PoolResult {
    std::unique_ptr<Pool> pool; // absent on failure
    std::string error;
};

// One per core: a worker never blocks, so more would only take turns on the cores.
unsigned defaultWorkerCount();

// Starts `count` workers (defaultWorkerCount() for 0) serving on the bus,
// holding every connection to the limits and serving the files the hooks say.
PoolResult startWorkers(bus::Bus& bus, unsigned count, const Limits& limits = {}, fileserver::Hooks hooks = {});

// Gives an accepted connection to the next worker in turn; takes that worker's
// inbox lock a moment and never waits for the worker.
void handOff(Pool& pool, Fd connection);

// Ends every connection, its fids clunked, and joins the workers. Idempotent.
void stopWorkers(Pool& pool);

} // namespace tidelark::workers
