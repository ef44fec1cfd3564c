/*
 * Checks nextAcceptDelay over runs of accept results, where 0 is a success. A shortage of
 * descriptors or memory waits 5 ms and then twice as long each time up to 1000 ms; a success or
 * another failure waits 0 and starts the doubling over.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "sys/backoff.h"

namespace tidelark {
namespace {

using std::chrono::milliseconds;

// Feeds the outcomes of successive accepts and collects the waits in ms.
std::vector<long> waits(const std::vector<int>& outcomes)
{
    std::vector<long> out;
    milliseconds delay{0};
    for (int errorNumber : outcomes) {
        // The last delay goes back in, which is what lets it double: 0, 5, 10 and so on to 640,
        // then 1000 rather than 1280.
        delay = nextAcceptDelay(errorNumber, delay);
        out.push_back(static_cast<long>(delay.count()));
    }
    return out;
}

TEST(AcceptBackoff, WaitsDoubleUpToASecondWhileResourcesLackAndVanishOtherwise)
{
    const struct {
        const char* what;
        std::vector<int> outcomes;
        std::vector<long> waits;
    } cases[] = {
        {"successes never wait", {0, 0}, {0, 0}},
        {"out of descriptors", std::vector<int>(10, EMFILE), {5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}},
        {"each kind of shortage counts", {ENFILE, ENOBUFS, ENOMEM, EMFILE}, {5, 10, 20, 40}},
        {"a success ends the waiting", {EMFILE, EMFILE, 0, EMFILE}, {5, 10, 0, 5}},
        {"other failures retry at once", {ECONNABORTED, EINTR, EPROTO, EPERM}, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(waits(c.outcomes), c.waits);
    }
}

} // namespace
} // namespace tidelark
