#pragma once

#include <chrono>
#include <cstddef>

#include "tidelark/server.h"

namespace tidelark {

// The bounds one server holds its clients to (see ServerOptions for each).
struct Limits {
    size_t maxConnections = defaultMaxConnections;
    size_t maxFids = defaultMaxFids;
    size_t maxSubscriptions = defaultMaxSubscriptions;
    size_t maxFilterLength = defaultMaxFilterLength;
    size_t incompleteBudget = defaultIncompleteBudget;
    std::chrono::milliseconds incompleteTimeout = defaultIncompleteTimeout;
};

} // namespace tidelark
