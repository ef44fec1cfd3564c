/*
 * Holds many client connections open against one server and checks that each receives the same
 * ordered run of events while an extra client stops reading. A publisher thread emits events, and
 * the test thread watches the readers through epoll, checks their replies and requests the next
 * event. The threads share the atomic per-event counters, which throttle publishing, and a flag
 * that stops it early. Subscriptions must be in place before publishing starts.
 */
#include <sys/epoll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ninep/io.h"
#include "ninep/message.h"
#include "robustness.h"
#include "serverinspect.h"
#include "testserver.h"

namespace tidelark::testing {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer keeps megabytes of shadow state per thread; races show as well with fewer.
constexpr int defaultReaders = 500;
#else
constexpr int defaultReaders = 2000;
#endif
// Must exceed 65, so that the stalled client's one delivered event and 64 queued ones leave some
// to drop: here 128 - 65 = 63.
constexpr int events = 128;
// Events published ahead of the slowest reader; well under a queue's 64.
constexpr int eventWindow = 32;
constexpr int stallTimeoutMs = 20000;
constexpr const char* loadTopic = "load.tick";

// TIDELARK_LOAD_READERS raises the count for a measurement by hand.
int readerCount()
{
    // Unset, non-numeric, zero and negative values all fall back to the default.
    const char* text = std::getenv("TIDELARK_LOAD_READERS");
    const int n = text ? std::atoi(text) : 0;
    return n > 0 ? n : defaultReaders;
}

std::string lineOf(int k)
{
    return std::string(loadTopic) + " " + std::to_string(k) + "\n";
}

struct Reader {
    std::unique_ptr<TestClient> client;
    std::string in;
    // Index of the event expected next, which is also the number already received.
    int next = 0;
};

// Every complete reply in the reader's input must be the next event line;
// each one is answered with the next read.
bool takeReplies(Reader& r, std::vector<std::atomic<int>>& got)
{
    for (;;) {
        if (r.in.size() < 4) return true;
        // The little-endian size counts its own four bytes, so a value under 4 is malformed. The
        // top byte is widened before its shift because as an int it could reach the sign bit.
        const uint32_t size = static_cast<uint8_t>(r.in[0]) | static_cast<uint8_t>(r.in[1]) << 8 |
                              static_cast<uint8_t>(r.in[2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(r.in[3])) << 24;
        // An incomplete message returns true and keeps its bytes for the next call; a malformed
        // size returns false.
        if (size < 4 || r.in.size() < size) return size >= 4;
        auto reply = ninep::decodeMessage(
            std::span(reinterpret_cast<const uint8_t*>(r.in.data()) + 4, static_cast<size_t>(size) - 4));
        r.in.erase(0, size);
        if (!reply || reply->type != ninep::Rread || r.next >= events || reply->data != lineOf(r.next)) return false;
        ++got[r.next];
        if (++r.next < events && !r.client->send(tread(1, 8192))) return false;
    }
}

TEST(Load, ThousandsOfReadersGetEveryEventWhileAStalledOneFillsItsQueue)
{
    raiseDescriptorLimit();
    TestServer server;
    const int n = readerCount();
    const size_t residentBefore = residentKiB();

    std::vector<Reader> readers(n);
    for (Reader& r : readers) {
        r.client = std::make_unique<TestClient>(server.path);
        r.client->attachAndWalk(1);
        ASSERT_TRUE(r.client->send(tread(1, 8192)));
    }
    // Reads the first event and then nothing more.
    TestClient stalled(server.path);
    stalled.attachAndWalk(1);
    ASSERT_TRUE(stalled.send(tread(1, 8192)));
    // Publishing waits for this because a reader that subscribed late could miss event 0 and fail
    // its first comparison.
    ASSERT_TRUE(eventually([&] { return server.subscriptions() == static_cast<size_t>(n) + 1; }, 60s));
    ASSERT_TRUE(eventually([&] { return server.connections() == static_cast<size_t>(n) + 1; }));
    const size_t residentHeld = residentKiB();

    const int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(epollFd, 0);
    Fd epollOwner(epollFd);
    for (int i = 0; i < n; ++i) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = static_cast<uint32_t>(i);
        ASSERT_EQ(::epoll_ctl(epollFd, EPOLL_CTL_ADD, readers[i].client->fd.get(), &ev), 0);
    }
    // Entry k counts the readers that have received event k. Event 40, for example, is held back
    // until entry 8 reaches n, so no reader falls more than 32 events behind.
    std::vector<std::atomic<int>> got(events);
    std::atomic<bool> abandon{false};
    std::thread publisher([&] {
        for (int k = 0; k < events && !abandon; ++k) {
            while (k >= eventWindow && got[k - eventWindow].load() < n && !abandon) std::this_thread::sleep_for(50us);
            server.publish(loadTopic, std::to_string(k));
        }
    });

    // From here to the join, failures are recorded without returning, since leaving with a
    // joinable thread would terminate the process.
    int finished = 0;
    bool failed = false;
    std::vector<epoll_event> ready(256);
    std::vector<char> chunk(65536);
    while (finished < n && !failed) {
        const int count = ::epoll_wait(epollFd, ready.data(), static_cast<int>(ready.size()), stallTimeoutMs);
        if (count <= 0) {
            ADD_FAILURE() << "no reader made progress for " << stallTimeoutMs << " ms; " << finished << " finished";
            break;
        }
        for (int j = 0; j < count && !failed; ++j) {
            Reader& r = readers[ready[j].data.u32];
            // One read per wakeup is enough: epoll is level-triggered here, so bytes left in the
            // socket are reported again.
            const ssize_t gotBytes = ::read(r.client->fd.get(), chunk.data(), chunk.size());
            if (gotBytes <= 0) {
                ADD_FAILURE() << "the server closed reader " << ready[j].data.u32;
                failed = true;
                break;
            }
            r.in.append(chunk.data(), static_cast<size_t>(gotBytes));
            const int before = r.next;
            if (!takeReplies(r, got)) {
                ADD_FAILURE() << "reader " << ready[j].data.u32 << " got a wrong reply after event " << r.next;
                failed = true;
            }
            if (before < events && r.next == events) ++finished;
        }
    }
    // Frees the publisher from its throttle loop, which could otherwise wait forever for a reader
    // that no longer advances and block the join.
    abandon = failed || finished < n;
    publisher.join();
    EXPECT_EQ(finished, n);

    // The stalled connection took the first event and holds the next 64; the rest were dropped for it alone.
    EXPECT_EQ(fullQueueCount(server.server), 1u);
    auto first = stalled.receive();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->data, lineOf(0));

    std::printf("load: %d readers held at once, %d events each; resident set %zu KiB -> %zu KiB, %.1f KiB per "
                "connection (server and client side)\n",
                n, events, residentBefore, residentHeld,
                static_cast<double>(residentHeld - residentBefore) / n);
    readers.clear();
}

} // namespace
} // namespace tidelark::testing
