#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "sys/cpurelax.h"

namespace tidelark {

// A phase-fair readers-writer lock: readers and writers take turns. A writer
// waits only for the readers inside when it came; a reader that comes while a
// writer waits or writes goes in as soon as that one writer leaves, ahead of
// any writer after it. So publishers back to back cannot keep a subscribe
// waiting, and writers back to back (a thousand connections ending at once)
// cannot keep a publisher waiting for more than one of them. Readers only
// count themselves in and out, and nobody sleeps unless made to wait for
// long (the phase-fair lock of Brandenburg and Anderson, and a wait that spins
// a little before it sleeps on the atomic). Writers go in the order they came,
// by ticket, so a thread that ends many subscriptions a step at a time cannot
// take the lock again before a subscribe that waits; each ticket waits on a
// turn word of its own, so that a writer leaving wakes only the next.
// Usable with std::unique_lock and std::shared_lock.
class PhaseFairMutex {
public:
    PhaseFairMutex() = default;
    PhaseFairMutex(const PhaseFairMutex&) = delete;
    PhaseFairMutex& operator=(const PhaseFairMutex&) = delete;

    void lock()
    {
        const uint32_t ticket = nextTicket_.fetch_add(1);
        waitUntil(turns_[ticket % turnWords], [ticket](uint32_t v) { return v == ticket; });
        ticket_ = ticket;
        // The writer after this one is next: woken now, it spins while this one
        // is inside and takes over at once, rather than waking after it left.
        turns_[(ticket + 1) % turnWords].notify_all();
        // From here on arriving readers wait; those already counted in are waited for.
        const uint32_t before = readersIn_.fetch_add(writerPresent | (ticket & writerPhase)) & ~writerBits;
        waitUntil(readersOut_, [before](uint32_t v) { return v == before; });
    }

    void unlock()
    {
        readersIn_.fetch_and(~writerBits);
        readersIn_.notify_all();
        const uint32_t next = ticket_ + 1;
        std::atomic<uint32_t>& turn = turns_[next % turnWords];
        turn.store(next);
        turn.notify_all();
    }

    void lock_shared()
    {
        const uint32_t writer = readersIn_.fetch_add(readerStep) & writerBits;
        if (writer == 0) return;
        // Waits for this one writer to leave; the next has another phase bit.
        waitUntil(readersIn_, [writer](uint32_t v) { return (v & writerBits) != writer; });
    }

    void unlock_shared()
    {
        readersOut_.fetch_add(readerStep);
        if (readersIn_.load() & writerPresent) readersOut_.notify_all();
    }

private:
    // The waits are short (a fan-out, one insertion), so a waiter first spins
    // for a while: a thread put to sleep can take far longer to wake on a
    // busy machine than the wait itself.
    template <typename Done>
    static void waitUntil(const std::atomic<uint32_t>& word, Done done)
    {
        // Woken without being done (the writer ahead says it is next), it spins again.
        for (uint32_t v = word.load(); !done(v); v = word.load()) {
            const auto spinUntil = std::chrono::steady_clock::now() + spinTime;
            for (unsigned i = 1;; ++i) {
                cpuRelax();
                v = word.load();
                if (done(v)) return;
                if (i % 64 == 0 && std::chrono::steady_clock::now() >= spinUntil) break;
            }
            word.wait(v);
        }
    }

    static constexpr std::chrono::microseconds spinTime{50};
    static constexpr uint32_t readerStep = 0x100; // readers count above the writer's bits
    static constexpr uint32_t writerPresent = 0x2;
    static constexpr uint32_t writerPhase = 0x1;
    static constexpr uint32_t writerBits = writerPresent | writerPhase;

    std::atomic<uint32_t> readersIn_{0}; // and the bits of the writer waiting or inside
    std::atomic<uint32_t> readersOut_{0};
    // Ticket t goes in when turns_[t % turnWords] == t. More writers waiting
    // than words only wake some for nothing; the count divides 2^32, so the
    // tickets wrap safely.
    static constexpr uint32_t turnWords = 64;
    std::atomic<uint32_t> nextTicket_{0};
    std::array<std::atomic<uint32_t>, turnWords> turns_{};
    uint32_t ticket_ = 0; // the writer inside's
};

} // namespace tidelark
