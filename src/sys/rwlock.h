#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace tidelark {

// A phase-fair readers-writer lock: readers and writers take turns. A writer
// waits only for the readers inside when it came; a reader that comes while a
// writer waits or writes goes in as soon as that one writer leaves, ahead of
// any writer after it. So publishers back to back cannot keep a subscribe
// waiting, and subscribes back to back (a thousand connections ending at once)
// cannot keep a publisher waiting for more than one of them. Usable with
// std::unique_lock and std::shared_lock.
class SharedMutex {
public:
    SharedMutex() = default;
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void lock()
    {
        std::unique_lock guard(mu_);
        ++writersWaiting_;
        writerCanGo_.wait(guard, [&] { return !writing_ && readers_ == 0; });
        --writersWaiting_;
        writing_ = true;
    }

    void unlock()
    {
        std::lock_guard guard(mu_);
        writing_ = false;
        // The readers held back by this writer go in now, together.
        readers_ += readersHeld_;
        readersHeld_ = 0;
        ++writerTurns_;
        readerCanGo_.notify_all();
        if (readers_ == 0 && writersWaiting_ > 0) writerCanGo_.notify_one();
    }

    void lock_shared()
    {
        std::unique_lock guard(mu_);
        if (!writing_ && writersWaiting_ == 0) {
            ++readers_;
            return;
        }
        // Counted in readers_ by the unlock of the writer that ends this turn.
        ++readersHeld_;
        const uint64_t turn = writerTurns_;
        readerCanGo_.wait(guard, [&] { return writerTurns_ != turn; });
    }

    void unlock_shared()
    {
        std::lock_guard guard(mu_);
        if (--readers_ == 0 && writersWaiting_ > 0) writerCanGo_.notify_one();
    }

private:
    std::mutex mu_;
    std::condition_variable readerCanGo_;
    std::condition_variable writerCanGo_;
    size_t readers_ = 0;       // inside, or let in by the last writer
    size_t readersHeld_ = 0;   // waiting for the writer of this turn to leave
    size_t writersWaiting_ = 0;
    bool writing_ = false;
    uint64_t writerTurns_ = 0; // writers that have left
};

} // namespace tidelark
