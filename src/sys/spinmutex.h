#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "sys/cpurelax.h"

namespace tidelark {

// A mutex for holds of a few pointer moves, taken by one reader and its
// publishers: a thread that finds it held spins a few microseconds (bounded
// by time, so a holder that was preempted costs the spinner no more than
// that) before it sleeps on the word. A sleeping thread costs tens of
// microseconds to wake on a busy machine, far longer than the hold it waited
// for, and each such wake-up is paid by the holder too, in its unlock.
// The word: 0 free, 1 held, 2 held and someone may sleep on it (Drepper's
// "Futexes are tricky", mutex 3), so an unlock that no one waits for makes no
// system call. Usable with std::lock_guard and std::unique_lock.
class SpinMutex {
public:
    SpinMutex() = default;
    SpinMutex(const SpinMutex&) = delete;
    SpinMutex& operator=(const SpinMutex&) = delete;

    bool try_lock()
    {
        uint32_t expected = free;
        return word_.compare_exchange_strong(expected, held, std::memory_order_acquire, std::memory_order_relaxed);
    }

    void lock()
    {
        if (try_lock()) return;
        if (spin()) return;
        // Sleeps; whoever takes it from here on marks it as slept on, so that
        // its unlock wakes the next.
        while (word_.exchange(contended, std::memory_order_acquire) != free) futex(FUTEX_WAIT_PRIVATE, contended);
    }

    void unlock()
    {
        if (word_.exchange(free, std::memory_order_release) == contended) futex(FUTEX_WAKE_PRIVATE, 1);
    }

    // How long a thread spins before it sleeps.
    static constexpr std::chrono::nanoseconds spinTime{5000};

private:
    // True once it took the lock while spinning; false when the time is up.
    bool spin()
    {
        const auto until = std::chrono::steady_clock::now() + spinTime;
        for (unsigned i = 1;; ++i) {
            cpuRelax();
            const uint32_t v = word_.load(std::memory_order_relaxed);
            if (v == free && try_lock()) return true;
            if (i % 32 == 0 && std::chrono::steady_clock::now() >= until) return false;
        }
    }

    // The word itself, not std::atomic::wait, whose own spinning and
    // yielding would come on top of this one's.
    void futex(int op, uint32_t value)
    {
        ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), op, value, nullptr, nullptr, 0);
    }

    static constexpr uint32_t free = 0;
    static constexpr uint32_t held = 1;
    static constexpr uint32_t contended = 2;
    std::atomic<uint32_t> word_{free};
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
};

} // namespace tidelark
