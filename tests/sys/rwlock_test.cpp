#include "sys/rwlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace tidelark {
namespace {

// Readers and writers back to back: a writer is alone inside, no reader beside it,
// and the value a writer leaves is the one readers see.
TEST(SharedMutex, AWriterIsAloneInside)
{
    SharedMutex mu;
    std::atomic<int> readersInside{0};
    std::atomic<int> writersInside{0};
    std::atomic<bool> overlapped{false};
    long value = 0; // guarded by mu
    std::vector<std::thread> threads;
    for (int w = 0; w < 3; ++w) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                std::unique_lock lock(mu);
                if (writersInside.fetch_add(1) != 0 || readersInside.load() != 0) overlapped = true;
                ++value;
                writersInside.fetch_sub(1);
            }
        });
    }
    for (int r = 0; r < 5; ++r) {
        threads.emplace_back([&] {
            long last = 0;
            for (int i = 0; i < 20000; ++i) {
                std::shared_lock lock(mu);
                readersInside.fetch_add(1);
                if (writersInside.load() != 0) overlapped = true;
                if (value < last) overlapped = true; // a writer's work is never undone
                last = value;
                readersInside.fetch_sub(1);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(value, 3 * 20000);
}

} // namespace
} // namespace tidelark
