#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace tidelark::workers {

// The budget of incomplete bytes: what all connections together hold of
// messages not yet whole (and of requests behind a read that waits). It only
// answers; the worker's loop ends and pauses connections as it says.
//
// Past the budget, the connection that holds the most is ended first (as its
// worker ranks it: to within a power of two; among equals, the one that has
// held bytes the longest): one client holding a large message cannot get an
// honest, slow writer of a small one closed. A
// message still incomplete after the timeout ends its connection whatever it holds.

using Clock = std::chrono::steady_clock;

// What one connection holds, as its worker last counted it.
struct Holding {
    size_t bytes = 0;   // memory taken: the capacity of its buffer
    size_t ranked = 0;  // the rank of what it holds, by which the budget chooses whom to end
    std::optional<Clock::time_point> since; // held bytes since, while waiting for its client
    bool forClient = true; // waits for its client, not for a reply to go out
    uint64_t taken = 0;    // the connection's count of bytes taken as whole requests, when last counted
};

// One worker's part: its connections that hold bytes. Its functions run on
// that worker's thread alone; other workers read only `most` and `mostSince`.
struct BudgetShare {
    struct Rank {
        size_t ranked;
        Clock::time_point since;
        uint64_t id;
        bool operator<(const Rank& other) const; // the most first, then the oldest
    };
    std::map<std::pair<Clock::time_point, uint64_t>, Holding*> byAge;
    std::set<Rank> byRank;
    // The top of byRank, for the other workers to compare: 0 for none.
    std::atomic<size_t> most{0};
    std::atomic<int64_t> mostSince{0};
};

struct Budget {
    size_t limit = 0;
    std::chrono::milliseconds timeout{0};
    std::atomic<size_t> held{0}; // by all connections
    std::vector<std::unique_ptr<BudgetShare>> shares; // one per worker, made before any runs
};

// Counts what the connection holds now: `bytes` of memory, `ranked` bytes
// held, whether it waits for its client, and `taken`, its count of bytes
// taken as whole requests. The time a message may stay incomplete starts
// again whenever the connection goes back to waiting for its client, and
// when a message came whole (what is held then is the next one's). Returns
// the bytes it let go of.
size_t hold(Budget& budget, BudgetShare& share, uint64_t id, Holding& h, size_t bytes, size_t ranked, bool forClient,
            uint64_t taken, Clock::time_point now);

// The connection ends: returns what it held.
size_t letGo(Budget& budget, BudgetShare& share, uint64_t id, Holding& h);

bool overBudget(const Budget& budget);

// Whom to end while past the budget: a connection of this share, or the
// share (by its index) that holds the most, which is to be asked. Neither
// when under the budget or nobody holds anything.
struct Shedding {
    std::optional<uint64_t> end;
    std::optional<size_t> ask;
};
Shedding whomToShed(const Budget& budget, const BudgetShare& share);

// The next connection of the share whose message stayed incomplete past the
// timeout, if any. One that waits for a reply to go out is not waiting for
// its client: its time starts again.
std::optional<uint64_t> nextOverdue(const Budget& budget, BudgetShare& share, Clock::time_point now);

// When the next message of the share falls due, if any holds bytes.
std::optional<Clock::time_point> nextDue(const Budget& budget, const BudgetShare& share);

} // namespace tidelark::workers
