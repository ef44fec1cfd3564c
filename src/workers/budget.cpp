/*
 * Keeps the pool-wide total of held bytes and, for each worker, the same holders in two orders: by
 * age for the timeout, by rank for shedding. hold and letGo update both orders, then publish the
 * top rank through atomics, which is all whomToShed reads of another worker's share. Nothing here
 * closes a connection: callers act on the answers and then call letGo.
 */
#include "workers/budget.h"

#include <tuple>

namespace tidelark::workers {
namespace {

void publishMost(BudgetShare& share)
{
    if (share.byRank.empty()) {
        // mostSince may stay stale here, since whomToShed skips a share at 0 before reading it.
        share.most.store(0);
        return;
    }
    const BudgetShare::Rank& top = *share.byRank.begin();
    // Stored before `most`, so a reader that sees the new rank sees a time at least as new.
    share.mostSince.store(top.since.time_since_epoch().count());
    share.most.store(top.ranked);
}

void forget(BudgetShare& share, uint64_t id, Holding& h)
{
    // `since` doubles as the mark of being in both orders. The keys are rebuilt from h, so they
    // must be erased before its fields change.
    if (!h.since) return;
    share.byAge.erase({*h.since, id});
    share.byRank.erase({h.ranked, *h.since, id});
    h.since.reset();
    h.ranked = 0;
}

void place(BudgetShare& share, uint64_t id, Holding& h, size_t ranked, Clock::time_point since)
{
    forget(share, id, h);
    h.since = since;
    h.ranked = ranked;
    // Keeps a pointer to h, which must not move or die until forget runs.
    share.byAge.emplace(std::pair{since, id}, &h);
    share.byRank.insert({ranked, since, id});
}

} // namespace

bool BudgetShare::Rank::operator<(const Rank& other) const
{
    // Swapping only `ranked` makes it descend while age and id ascend: rank 5 precedes rank 4, and
    // at equal rank the earlier time comes first.
    return std::tuple(other.ranked, since, id) < std::tuple(ranked, other.since, other.id);
}

size_t hold(Budget& budget, BudgetShare& share, uint64_t id, Holding& h, size_t bytes, size_t ranked, bool forClient,
            uint64_t taken, Clock::time_point now)
{
    size_t freed = 0;
    if (bytes > h.bytes) {
        budget.held.fetch_add(bytes - h.bytes);
    } else if (bytes < h.bytes) {
        freed = h.bytes - bytes;
        budget.held.fetch_sub(freed);
    }
    h.bytes = bytes;
    // Must be worked out before the two assignments below overwrite the old values.
    const bool resumes = (forClient && !h.forClient) || taken != h.taken;
    h.forClient = forClient;
    h.taken = taken;
    if (bytes == 0) {
        if (h.since) {
            forget(share, id, h);
            publishMost(share);
        }
        return freed;
    }
    if (!h.since || resumes) {
        place(share, id, h, ranked, now);
        publishMost(share);
    } else if (ranked != h.ranked) {
        // Keeps the old time, so a client cannot put off its timeout by sending a little more.
        place(share, id, h, ranked, *h.since);
        publishMost(share);
    }
    return freed;
}

size_t letGo(Budget& budget, BudgetShare& share, uint64_t id, Holding& h)
{
    const size_t freed = h.bytes;
    budget.held.fetch_sub(freed);
    h.bytes = 0;
    if (h.since) {
        forget(share, id, h);
        publishMost(share);
    }
    return freed;
}

bool overBudget(const Budget& budget)
{
    return budget.held.load() > budget.limit;
}

Shedding whomToShed(const Budget& budget, const BudgetShare& share)
{
    Shedding shed;
    if (!overBudget(budget)) return shed;
    size_t best = 0;
    int64_t bestSince = 0;
    std::optional<size_t> at;
    for (size_t i = 0; i < budget.shares.size(); ++i) {
        const BudgetShare& other = *budget.shares[i];
        const size_t most = other.most.load();
        if (most == 0) continue;
        const int64_t since = other.mostSince.load();
        // With (rank, since) of (14, 50), (15, 90), (15, 70), index 2 wins; a full tie keeps the
        // lower index.
        if (!at || most > best || (most == best && since < bestSince)) {
            best = most;
            bestSince = since;
            at = i;
        }
    }
    if (!at) return shed;
    if (budget.shares[*at].get() == &share) {
        if (!share.byRank.empty()) shed.end = share.byRank.begin()->id;
    } else {
        shed.ask = *at;
    }
    return shed;
}

std::optional<uint64_t> nextOverdue(const Budget& budget, BudgetShare& share, Clock::time_point now)
{
    // Each restarted one goes to the back: no more turns than holders.
    for (size_t turns = share.byAge.size(); turns > 0 && !share.byAge.empty(); --turns) {
        const auto first = share.byAge.begin();
        // One timeout serves all, so the first not yet due ends the search.
        if (first->first.first + budget.timeout > now) break;
        const uint64_t id = first->first.second;
        Holding& h = *first->second;
        // It stays listed: unless the caller ends it, the next call returns the same id.
        if (h.forClient) return id;
        place(share, id, h, h.ranked, now);
        publishMost(share);
    }
    return std::nullopt;
}

std::optional<Clock::time_point> nextDue(const Budget& budget, const BudgetShare& share)
{
    if (share.byAge.empty()) return std::nullopt;
    return share.byAge.begin()->first.first + budget.timeout;
}

} // namespace tidelark::workers
