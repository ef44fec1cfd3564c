#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "bus/bus.h"

namespace tidelark::testfeed {

constexpr std::chrono::milliseconds tickInterval{500};

// What tick n (counted from 1) publishes, in order.
std::vector<bus::Event> tickEvents(int64_t n);

// Lets the feed's sleep end early, for an orderly stop.
struct FeedControl {
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
};

// Publishes tick after tick, each one interval after the last, until stopped.
void runTestFeed(bus::Bus& bus, FeedControl& control);

void stopTestFeed(FeedControl& control);

} // namespace tidelark::testfeed
