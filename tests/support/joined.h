#pragma once

#include <functional>
#include <thread>
#include <utility>

namespace tidelark::testing {

// A thread of a test that is joined on every way out of it. A failed ASSERT
// returns from the test body, and a std::thread still joinable then ends the
// whole process in std::terminate, which hides the failure. On such a way out
// `release` runs first, when given, to free a thread that waits for what the
// test would still have done: shutting the socket it sends on, say.
struct JoinedThread {
    std::function<void()> release;
    std::thread thread;

    template <typename Body>
    explicit JoinedThread(Body&& body, std::function<void()> releaseIt = {})
        : release(std::move(releaseIt)), thread(std::forward<Body>(body))
    {
    }
    JoinedThread(JoinedThread&&) = default;
    JoinedThread& operator=(JoinedThread&&) = delete;
    JoinedThread(const JoinedThread&) = delete;
    JoinedThread& operator=(const JoinedThread&) = delete;
    ~JoinedThread()
    {
        if (!thread.joinable()) return;
        if (release) release();
        thread.join();
    }

    // The way out when all went well: the thread ends of itself.
    void join() { thread.join(); }
};

} // namespace tidelark::testing
