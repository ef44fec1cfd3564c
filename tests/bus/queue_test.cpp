#include "bus/queue.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tidelark::bus {
namespace {

SharedEvent event(std::string topic, std::string payload = "")
{
    return std::make_shared<const Event>(Event{std::move(topic), std::move(payload)});
}

TEST(EventQueue, HoldsSixtyFourThenDropsAndKeepsOrder)
{
    EventQueue q;
    for (int i = 0; i < 64; ++i) EXPECT_TRUE(offer(q, event(std::to_string(i))));
    EXPECT_FALSE(offer(q, event("64")));
    Fd wake = makeWakeFd();
    for (int i = 0; i < 64; ++i) {
        TakeResult r = take(q, wake.get());
        ASSERT_EQ(r.status, TakeStatus::event);
        EXPECT_EQ(r.event->Topic, std::to_string(i));
    }
    EXPECT_EQ(queuedCount(q), 0u);
    // After a take the next event fits again.
    EXPECT_TRUE(offer(q, event("again")));
}

TEST(EventQueue, OfferHandsOverToWaitingTaker)
{
    EventQueue q;
    Fd wake = makeWakeFd();
    TakeResult got;
    std::thread taker([&] { got = take(q, wake.get()); });
    ASSERT_TRUE([&] {
        for (int i = 0; i < 5000; ++i) {
            {
                std::lock_guard lock(q.mu);
                if (!q.waiters.empty()) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }());
    EXPECT_TRUE(offer(q, event("t", "p")));
    taker.join();
    ASSERT_EQ(got.status, TakeStatus::event);
    EXPECT_EQ(got.event->Payload, "p");
    EXPECT_EQ(queuedCount(q), 0u);
}

TEST(EventQueue, CloseWakesTakerAndClosedQueueYieldsWhatItHolds)
{
    EventQueue waitedOn;
    Fd wake = makeWakeFd();
    std::atomic<bool> woke{false};
    std::thread taker([&] {
        EXPECT_EQ(take(waitedOn, wake.get()).status, TakeStatus::closed);
        woke = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    close(waitedOn);
    taker.join();
    EXPECT_TRUE(woke);

    EventQueue holding;
    offer(holding, event("a"));
    offer(holding, event("b"));
    close(holding);
    EXPECT_EQ(take(holding, wake.get()).event->Topic, "a");
    EXPECT_EQ(take(holding, wake.get()).event->Topic, "b");
    EXPECT_EQ(take(holding, wake.get()).status, TakeStatus::closed);
}

TEST(EventQueue, WaitEndsWhenPeerClosesButNotWhenItOnlyStopsWriting)
{
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Fd ours(fds[0]);
    Fd theirs(fds[1]);
    EventQueue q;
    Fd wake = makeWakeFd();
    std::atomic<int> status{-1};
    std::thread taker([&] { status = static_cast<int>(take(q, wake.get(), ours.get()).status); });
    // A half-close and pipelined bytes leave the wait alone.
    ASSERT_EQ(::send(theirs.get(), "x", 1, 0), 1);
    ::shutdown(theirs.get(), SHUT_WR);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(status.load(), -1);
    theirs.reset();
    taker.join();
    EXPECT_EQ(status.load(), static_cast<int>(TakeStatus::hungUp));
    {
        std::lock_guard lock(q.mu);
        EXPECT_TRUE(q.waiters.empty());
    }
    // The event that would have gone to the gone taker stays queued.
    EXPECT_TRUE(offer(q, event("later")));
    EXPECT_EQ(queuedCount(q), 1u);
}

} // namespace
} // namespace tidelark::bus
