#pragma once

#include <chrono>
#include <cstddef>

#include "sys/refusals.h"
#include "tidelark/bounds.h"

namespace tidelark {

// The bounds the server holds its clients to, and where their refusals are
// counted: what the inner layers take of the server's bounds (server.cpp
// fills it), so that none of them reaches for the public header; the
// defaults are the public ones, from the header that holds nothing else.
struct Limits {
    size_t maxConnections = defaultMaxConnections;
    size_t maxFids = defaultMaxFids;                   // per connection
    size_t maxSubscriptions = defaultMaxSubscriptions; // per connection
    size_t maxFilterLength = defaultMaxFilterLength;
    size_t maxFilterSegments = defaultMaxFilterSegments;
    size_t maxTopicLength = defaultMaxTopicLength; // of a published or forgotten topic
    size_t maxTopicSegments = defaultMaxTopicSegments;
    size_t incompleteBudget = defaultIncompleteBudget;
    std::chrono::milliseconds incompleteTimeout = defaultIncompleteTimeout;
    // Where refusals are counted; none: they are not.
    Refusals* refusals = nullptr;
};

} // namespace tidelark
