#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

namespace tidelark::workers {

// Gives freed memory back to the system on a thread of its own, since a trim
// of a large heap on a worker's thread stalls that worker's readers. Once a
// megabyte or more has been freed, it trims when nothing more has been freed
// for a while: a crowd leaving costs one trim, after it has gone.
struct GiveBack {
    std::atomic<size_t> released{0}; // freed since memory was last given back
    std::atomic<uint64_t> frees{0};  // frees counted so far, to see when they stop
    std::thread thread;
    std::mutex mu; // guards the two below
    std::condition_variable wanted;
    bool stopping = false;
};

// Starts its thread; the error in one line, or empty.
std::string startGiveBack(GiveBack& giveBack);

// Memory freed by a worker; past the threshold it is given back soon. Takes
// mu only when the threshold is crossed.
void released(GiveBack& giveBack, size_t bytes);

// Stops the thread and joins it. Idempotent.
void stopGiveBack(GiveBack& giveBack);

} // namespace tidelark::workers
