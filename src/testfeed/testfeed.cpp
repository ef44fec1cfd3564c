/*
 * Publishes a repeating pattern of test events on a bus. tickEvents derives a tick's events from
 * its number alone; runTestFeed loops on the calling thread until stopTestFeed, called from
 * another, ends it through the shared FeedControl.
 */
#include "testfeed/testfeed.h"

#include <array>
#include <string>

namespace tidelark::testfeed {
namespace {

constexpr std::array<const char*, 4> stateTexts = {"idle", "calling: shell", "thinking", "paused"};
constexpr const char* stateTopic = "session.abc.agent.xyz.state";
constexpr const char* newTopic = "session.abc.agent.xyz.new";
constexpr const char* bypassTopic = "session.abc.bypass.request";
constexpr const char* bypassPayload = "id123\tcmd\tcwd";

} // namespace

std::vector<bus::Event> tickEvents(int64_t n)
{
    std::vector<bus::Event> events;
    // Tick 15 publishes all three events: "paused" (15 % 4 is 3), then the other two.
    events.push_back({stateTopic, stateTexts[static_cast<size_t>(n % 4)]});
    if (n % 3 == 0) events.push_back({newTopic, ""});
    if (n % 5 == 0) events.push_back({bypassTopic, bypassPayload});
    return events;
}

void runTestFeed(bus::Bus& bus, FeedControl& control)
{
    for (int64_t n = 1;; ++n) {
        {
            std::unique_lock lock(control.mu);
            // The wait comes first, so a stop made before the start publishes nothing.
            if (control.cv.wait_for(lock, tickInterval, [&] { return control.stopped; })) return;
        }
        for (const bus::Event& event : tickEvents(n)) publish(bus, event.Topic, event.Payload);
    }
}

void stopTestFeed(FeedControl& control)
{
    {
        std::lock_guard lock(control.mu);
        // Set under the lock, so that it cannot fall between the feed's check and its sleep and be
        // missed.
        control.stopped = true;
    }
    control.cv.notify_all();
}

} // namespace tidelark::testfeed
