#pragma once

// The defaults of the bounds a tidelark server holds its clients to, named
// once for the public options (server.h), the server's inside and the usage
// text of the programs.

#include <chrono>
#include <cstddef>

namespace tidelark {

// Bounds no client can push the server past, the defaults of the ServerOptions
// fields of the same names. With every connection of the maximum at every bound
// the server stays near 4.2 GiB (the sum is in the README).
inline constexpr size_t defaultMaxConnections = 10000;
inline constexpr size_t defaultMaxFids = 32;          // per connection
inline constexpr size_t defaultMaxSubscriptions = 16; // per connection
inline constexpr size_t defaultMaxFilterLength = 4096;
// Each segment of a filter costs the index a node of its own, whatever its length.
inline constexpr size_t defaultMaxFilterSegments = 16;
// A published topic's bounds: far past any topic a user would choose, so that
// no one topic costs the retained store or a reader's line much.
inline constexpr size_t defaultMaxTopicLength = 4096;
inline constexpr size_t defaultMaxTopicSegments = 32;
inline constexpr size_t defaultIncompleteBudget = size_t{256} << 20;
inline constexpr std::chrono::milliseconds defaultIncompleteTimeout{10000};
inline constexpr size_t defaultMaxRetainedTopics = 10000;
inline constexpr size_t defaultMaxRetainedBytes = size_t{256} << 20;
inline constexpr size_t defaultQueueEvents = 64;
inline constexpr size_t defaultQueueBytes = size_t{64} << 20;
inline constexpr size_t defaultQueuedBudget = size_t{1} << 30;

} // namespace tidelark
