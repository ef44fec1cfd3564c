#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tidelark {

// The bounds a client can be refused at, each named as its option is (or, for
// the fixed ones, as the protocol names it). The readers' queues count their
// drops in the bus's own counters.
enum class Bound {
    maxConnections,
    maxFids,
    maxSubscriptions,
    maxFilterLength,
    maxFilterSegments,
    incompleteBudget,
    incompleteTimeout,
    messageSize,
    msize,
    maxRetainedTopics,
    maxTopicLength,
    maxTopicSegments,
    maxRetainedBytes,
};
inline constexpr size_t boundCount = 13;
inline constexpr std::array<std::string_view, boundCount> boundNames = {
    "maxConnections",   "maxFids",           "maxSubscriptions", "maxFilterLength", "maxFilterSegments",
    "incompleteBudget", "incompleteTimeout", "messageSize",      "msize",           "maxRetainedTopics",
    "maxTopicLength",   "maxTopicSegments",  "maxRetainedBytes",
};

// How often each bound refused something since the server started: a client
// closed, a request answered with an error, a connection ended, a retained
// topic forgotten for room. Counted from any thread, relaxed.
struct Refusals {
    std::array<std::atomic<uint64_t>, boundCount> counts{};
};

inline void countRefusal(Refusals* refusals, Bound bound)
{
    if (refusals) refusals->counts[static_cast<size_t>(bound)].fetch_add(1, std::memory_order_relaxed);
}

inline uint64_t refusalsOf(const Refusals& refusals, Bound bound)
{
    return refusals.counts[static_cast<size_t>(bound)].load(std::memory_order_relaxed);
}

} // namespace tidelark
