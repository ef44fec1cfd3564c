#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "bus/bus.h"

namespace tidelark::testfeed {

constexpr std::chrono::milliseconds tickInterval{500};

// What tick n (counted from 1) publishes, in order.
std::vector<bus::Event> tickEvents(int64_t n);

// Publishes tick after tick, each one interval after the last, for ever.
[[noreturn]] void runTestFeed(bus::Bus& bus);

} // namespace tidelark::testfeed
