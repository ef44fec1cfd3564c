#pragma once

// A worker's inside, for its loop (worker.cpp) and its part in the budget of
// incomplete bytes (shedding.cpp) alone.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "sys/fd.h"
#include "sys/pollwindow.h"
#include "workers/budget.h"
#include "workers/connection.h"
#include "workers/worker.h"

namespace tidelark::workers {

inline constexpr uint64_t inboxId = 0; // the epoll tag of the worker's own eventfd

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
    PollWindow poll; // how long it looks for work, awake, before it sleeps
    std::thread thread;
};

// Under inboxMu, after filling the inbox. Writes the eventfd only while the
// worker sleeps, and at most once for all that arrives before it looks. The
// rule against a lost wake-up: `awake` is read here and cleared by
// inboxWaits under the same inboxMu, so either this arrival is in the inbox
// when inboxWaits looks (and the worker does not sleep) or inboxWaits went
// first and this sees the worker asleep and writes.
void ring(Worker& w);

// Ends the connection for its client and the budget at once: its socket is
// closed (which takes it out of the epoll set) and what it held let go. Its
// fids are clunked by finishEnds, a slice at a time: a crowd leaving at once
// would otherwise keep this worker's other clients waiting for all of it.
void end(Worker& w, uint64_t id);

// Its part in the budget (shedding.cpp).
// While the pool is past its budget, ends the connections the budget names:
// this worker's own, or it asks the worker that holds them, under that
// worker's inboxMu.
void shedMost(Worker& w);

// Counts what the connection holds against the pool's budget; the budget
// notes since when it has held bytes while waiting for the client.
void account(Worker& w, uint64_t id, Connection& c, Want want);

// Ends every connection whose message stayed incomplete past its time.
void endOverdue(Worker& w, Clock::time_point now);

// Past the budget, no connection is read, since any read may add incomplete
// bytes, until ending those that hold the most has brought the pool back under it.
bool pausedForBudget(Worker& w, uint64_t id);

// Reads again the connections paused, once the pool is back under its budget.
void resumeReading(Worker& w);

} // namespace tidelark::workers
