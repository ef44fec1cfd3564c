#include "sys/spinmutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace tidelark {
namespace {

// Threads that take it back to back are alone inside, and none is lost, both
// when holds are shorter than the spin (the spinners get in) and when they are
// longer (the spinners give up and sleep, and each unlock wakes one).
TEST(SpinMutex, OneThreadInsideAtATime)
{
    struct Case {
        int threads;
        int rounds;
        std::chrono::microseconds hold;
    };
    const Case cases[] = {
        {2, 50000, std::chrono::microseconds(0)},
        {8, 20000, std::chrono::microseconds(0)},
        {4, 300, 4 * std::chrono::duration_cast<std::chrono::microseconds>(SpinMutex::spinTime)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.threads << " threads, holds of " << c.hold.count() << " us");
        SpinMutex mu;
        std::atomic<int> inside{0};
        std::atomic<bool> overlapped{false};
        long value = 0; // guarded by mu
        std::vector<std::thread> threads;
        for (int t = 0; t < c.threads; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < c.rounds; ++i) {
                    std::lock_guard lock(mu);
                    if (inside.fetch_add(1) != 0) overlapped = true;
                    ++value;
                    if (c.hold.count() > 0) std::this_thread::sleep_for(c.hold);
                    inside.fetch_sub(1);
                }
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_FALSE(overlapped);
        EXPECT_EQ(value, static_cast<long>(c.threads) * c.rounds);
    }
}

// A thread that waited far past its spin is asleep on the word: the unlock
// wakes it, and it does not get in before.
TEST(SpinMutex, AnUnlockWakesTheOneAsleep)
{
    SpinMutex mu;
    std::atomic<bool> in{false};
    std::unique_lock holding(mu);
    std::thread waiter([&] {
        std::lock_guard lock(mu);
        in = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(in);
    EXPECT_FALSE(mu.try_lock());
    holding.unlock();
    waiter.join();
    EXPECT_TRUE(in);
    EXPECT_TRUE(mu.try_lock());
    mu.unlock();
}

} // namespace
} // namespace tidelark
