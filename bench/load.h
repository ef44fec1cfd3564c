#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common.h"
#include "sys/fd.h"

namespace bench {

// One thread of a load generator: its epoll set and the figures of its readers.
struct LoadThread {
    tidelark::Fd epoll;
    std::mutex mu; // held by the thread for one batch of events, by a report for a swap
    Stats stats;
    LoadThread();
};

struct LoadShared {
    std::atomic<size_t> ready{0};
    std::atomic<bool> quit{false};
    std::vector<std::unique_ptr<LoadThread>> threads;
    int64_t cpuAtReport = 0;
};

// Reports "ready" once every reader is, then answers commands until "quit".
int commandLoop(LoadShared& shared, size_t readers);

} // namespace bench
