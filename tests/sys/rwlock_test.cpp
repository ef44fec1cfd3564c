#include "sys/rwlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "rwlockinspect.h"
#include "testserver.h"

namespace tidelark {
namespace {

// Readers and writers back to back: a writer is alone inside, no reader beside it,
// and the value a writer leaves is the one readers see.
TEST(PhaseFairMutex, AWriterIsAloneInside)
{
    PhaseFairMutex mu;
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

// A writer that takes the lock again and again, as a thread ending many
// subscriptions a step at a time does, goes behind a writer that came while it
// was inside: that one goes in next.
TEST(PhaseFairMutex, WritersGoInInTheOrderTheyCame)
{
    PhaseFairMutex mu;
    int steps = 0; // guarded by mu
    std::unique_lock first(mu);
    std::thread ender([&] {
        for (int i = 0; i < 1000; ++i) {
            std::lock_guard lock(mu);
            ++steps;
        }
    });
    ASSERT_TRUE(testing::eventually([&] { return testing::writersCome(mu) == 2; }));
    int stepsBefore = -1;
    std::thread later([&] {
        std::lock_guard lock(mu);
        stepsBefore = steps;
    });
    ASSERT_TRUE(testing::eventually([&] { return testing::writersCome(mu) == 3; }));
    first.unlock();
    later.join();
    ender.join();
    EXPECT_EQ(stepsBefore, 1); // the ender's step that was in line before it, and no more
}

} // namespace
} // namespace tidelark
